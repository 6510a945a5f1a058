#include "ffsend.h"

#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ctime>

#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kMaxTransmitLength = 16 * 1024;
// At most one transfer each way is under way.
constexpr int kTransfers = 2;
// Every bulk packet size below SuperSpeed, 64 at full speed and 512 at high speed, divides it.
constexpr int kPacketMultiple = 64;

void appendBytes(QByteArray *out, std::initializer_list<std::uint8_t> bytes)
{
    for (const std::uint8_t byte : bytes)
        out->append(char(byte));
}

void append16(QByteArray *out, std::uint16_t value)
{
    out->append(char(value & 0xFF));
    out->append(char(value >> 8));
}

void append32(QByteArray *out, std::uint32_t value)
{
    append16(out, std::uint16_t(value & 0xFFFF));
    append16(out, std::uint16_t(value >> 16));
}

void appendBulkEndpoint(QByteArray *out, std::uint8_t address, std::uint16_t packetSize)
{
    appendBytes(out, {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
    append16(out, packetSize);
    out->append(char(0));
}

// The port kt48xvlq-usbtestbed --interface vendor shows: interface 0, vendor-specific, with a bulk
// IN and a bulk OUT endpoint, here at full and at high speed. The endpoint numbers only order the
// files (ep1 IN, ep2 OUT); the UDC gives the addresses.
QByteArray functionDescriptors()
{
    constexpr int kDescriptorsPerSpeed = 3;
    QByteArray speeds;
    for (const std::uint16_t packetSize : {64, 512}) {
        appendBytes(&speeds, {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0 /* number */, 0 /* alternate */,
                              2 /* endpoints */, USB_CLASS_VENDOR_SPEC, 0, 0, 0 /* no string */});
        appendBulkEndpoint(&speeds, USB_DIR_IN | 1, packetSize);
        appendBulkEndpoint(&speeds, USB_DIR_OUT | 2, packetSize);
    }
    QByteArray out;
    constexpr int kHeaderLength = 5 * 4;
    append32(&out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    append32(&out, std::uint32_t(kHeaderLength + speeds.size()));
    append32(&out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    append32(&out, kDescriptorsPerSpeed);
    append32(&out, kDescriptorsPerSpeed);
    return out + speeds;
}

// No strings and no languages: the interface names none.
QByteArray functionStrings()
{
    QByteArray out;
    append32(&out, FUNCTIONFS_STRINGS_MAGIC);
    append32(&out, 16);
    append32(&out, 0);
    append32(&out, 0);
    return out;
}

} // namespace

FfsEnd::FfsEnd(const QString &path, QObject *parent)
    : HostEnd(parent)
    , m_path(path)
{
}

FfsEnd::~FfsEnd()
{
    delete m_events;
    delete m_completions;
    // Cancels the transfers under way and waits for them.
    if (m_aio)
        syscall(SYS_io_destroy, m_aio);
    for (const int fd : {m_in, m_out, m_done, m_ep0}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool FfsEnd::prepare(QString *error)
{
    // The endpoint files appear once ep0 has the descriptors and strings, and must be open before the bind.
    if (!openFile(QStringLiteral("ep0"), &m_ep0, error)
        || !writeToEp0(functionDescriptors(), QStringLiteral("descriptors"), error)
        || !writeToEp0(functionStrings(), QStringLiteral("strings"), error)
        || !openFile(QStringLiteral("ep1"), &m_in, error) || !openFile(QStringLiteral("ep2"), &m_out, error))
        return false;
    m_done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_done < 0 || syscall(SYS_io_setup, kTransfers, &m_aio) != 0) {
        *error = QStringLiteral("cannot set up asynchronous I/O for %1: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_events = new QSocketNotifier(m_ep0, QSocketNotifier::Read, this);
    connect(m_events, &QSocketNotifier::activated, this, &FfsEnd::readEvents);
    m_completions = new QSocketNotifier(m_done, QSocketNotifier::Read, this);
    connect(m_completions, &QSocketNotifier::activated, this, &FfsEnd::reapCompletions);
    return true;
}

bool FfsEnd::open(QString *)
{
    // The endpoints start with the host's configuration, which ep0's events tell.
    return true;
}

void FfsEnd::close()
{
    // A transfer under way ends with an error at the unbind.
    m_pending.clear();
}

void FfsEnd::send(const QByteArray &bytes)
{
    m_pending += bytes;
    startTransmit();
}

bool FfsEnd::openFile(const QString &name, int *fd, QString *error)
{
    const QString path = m_path + QLatin1Char('/') + name;
    // Non-blocking: a transfer submitted while the endpoints are disabled is refused, not waited for.
    *fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

bool FfsEnd::writeToEp0(const QByteArray &bytes, const QString &what, QString *error)
{
    if (write(m_ep0, bytes.constData(), std::size_t(bytes.size())) == bytes.size())
        return true;
    *error = QStringLiteral("%1/ep0 refused the %2: %3").arg(m_path, what, QString::fromLocal8Bit(strerror(errno)));
    return false;
}

void FfsEnd::readEvents()
{
    usb_functionfs_event events[8];
    for (;;) {
        const ssize_t length = read(m_ep0, events, sizeof events);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return;
        for (std::size_t i = 0; i < std::size_t(length) / sizeof events[0]; ++i) {
            const usb_functionfs_event &event = events[i];
            if (event.type == FUNCTIONFS_ENABLE) {
                m_enabled = true;
                startReceive();
                startTransmit();
            } else if (event.type == FUNCTIONFS_DISABLE || event.type == FUNCTIONFS_UNBIND) {
                m_enabled = false;
            } else if (event.type == FUNCTIONFS_SETUP) {
                // The function takes no control requests of its own: moving data against the
                // request's direction stalls it.
                if (event.u.setup.bRequestType & USB_DIR_IN)
                    (void)read(m_ep0, nullptr, 0);
                else
                    (void)write(m_ep0, nullptr, 0);
            }
        }
    }
}

void FfsEnd::reapCompletions()
{
    std::uint64_t count = 0;
    (void)read(m_done, &count, sizeof count);
    io_event events[kTransfers];
    timespec noWait = {0, 0};
    for (;;) {
        const long reaped = syscall(SYS_io_getevents, m_aio, 0, kTransfers, events, &noWait);
        if (reaped <= 0)
            break;
        for (long i = 0; i < reaped; ++i) {
            auto *transfer = reinterpret_cast<Transfer *>(std::uintptr_t(events[i].data));
            const std::int64_t result = events[i].res;
            transfer->busy = false;
            // Failed, the transfer's bytes are lost: the endpoints were disabled or the device unbound.
            if (result > 0 && transfer == &m_receive)
                Q_EMIT received(m_receive.buffer.left(qsizetype(std::min<std::int64_t>(result, kMaxReceivedLength))));
            else if (result > 0)
                Q_EMIT sent();
        }
    }
    startReceive();
    startTransmit();
}

void FfsEnd::startReceive()
{
    if (!m_enabled || m_receive.busy)
        return;
    m_receive.buffer.resize(kMaxReceivedLength);
    submit(&m_receive, m_out, IOCB_CMD_PREAD);
}

void FfsEnd::startTransmit()
{
    if (!m_enabled || m_transmit.busy || m_pending.isEmpty())
        return;
    // The host's transfer ends at a short packet only: one that ends on a packet boundary would
    // wait for the next reply. FunctionFS sends no zero-length packet, so the last byte waits for
    // a transfer of its own.
    int length = int(std::min<qsizetype>(m_pending.size(), kMaxTransmitLength));
    if (length % kPacketMultiple == 0)
        --length;
    m_transmit.buffer = m_pending.left(length);
    if (submit(&m_transmit, m_in, IOCB_CMD_PWRITE))
        m_pending.remove(0, length);
}

bool FfsEnd::submit(Transfer *transfer, int fd, int opcode)
{
    transfer->control = {};
    transfer->control.aio_data = std::uint64_t(reinterpret_cast<std::uintptr_t>(transfer));
    transfer->control.aio_lio_opcode = std::uint16_t(opcode);
    transfer->control.aio_fildes = std::uint32_t(fd);
    transfer->control.aio_buf = std::uint64_t(reinterpret_cast<std::uintptr_t>(transfer->buffer.data()));
    transfer->control.aio_nbytes = std::uint64_t(transfer->buffer.size());
    transfer->control.aio_flags = IOCB_FLAG_RESFD;
    transfer->control.aio_resfd = std::uint32_t(m_done);
    iocb *list[] = {&transfer->control};
    // Refused (the endpoints were disabled meanwhile), the next ENABLE starts it again.
    transfer->busy = syscall(SYS_io_submit, m_aio, 1, list) == 1;
    return transfer->busy;
}
