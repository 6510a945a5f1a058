/*
 * Plays a whole USB device on raw_gadget from a set of descriptors and carries the protocol's
 * bytes over one of its interfaces. An ep0 thread answers the control requests; when the host
 * picks a configuration or an alternate setting, it enables the endpoints and starts a thread for
 * each one that needs serving. Those threads share an outgoing buffer, an incoming buffer and a
 * write count with the main thread, all under one mutex. An eventfd calls the main thread, which
 * alone emits the signals. prepare() has to succeed once before any open(), and close() ends every
 * thread before the device file is closed, so the object can be opened again for the next bind.
 */
#include "rawend.h"

#include "tools/simhost/devicetally.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/raw_gadget.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kSetupLength = 8;
constexpr int kMaxRawWriteLength = 16 * 1024;
constexpr char kSysExStart = char(0xF0);
constexpr int kHighSpeedBulkPacket = 512;
// How often a thread that is to stop is interrupted until it has.
constexpr useconds_t kStopRetryUs = 1000;
// Interrupts a thread's blocking raw_gadget call, which then fails with EINTR.
constexpr int kStopSignal = SIGUSR1;

// Empty, but it has to exist: an ignored signal would not interrupt a blocking call, and the
// default action of SIGUSR1 would end the process.
void onStopSignal(int) {}

// A raw_gadget transfer's header and its data.
struct Io
{
    // One block holds the header with the data right behind it, as the ioctls expect. For a read,
    // length is the room offered; for a write, the bytes to send. It is 0 for an empty transfer.
    explicit Io(int handle, int length, std::uint32_t flags = 0)
        : memory(sizeof(usb_raw_ep_io) + std::size_t(length))
    {
        header()->ep = std::uint16_t(handle);
        header()->flags = flags;
        header()->length = std::uint32_t(length);
    }
    // Worked out from the vector on each call rather than stored, so a copied or moved Io never
    // points into another one's memory.
    usb_raw_ep_io *header() { return reinterpret_cast<usb_raw_ep_io *>(memory.data()); }
    char *data() { return memory.data() + sizeof(usb_raw_ep_io); }

    std::vector<char> memory;
};

// The settings of one interface share its number, so the first one's is enough; an interface in
// the layout must therefore have at least one setting. Gives null for a number the device does not
// have.
const UsbLayout::Interface *interfaceNumbered(const UsbLayout::Configuration &layout, int number)
{
    for (const UsbLayout::Interface &interface : layout) {
        if (interface.front().interfaceNumber == number)
            return &interface;
    }
    return nullptr;
}

// High speed when a bulk endpoint says so; otherwise the descriptors are a full-speed device's.
usb_device_speed speedOf(const UsbLayout::Configuration &layout)
{
    // A bulk packet of 512 bytes exists at high speed but not at full speed, where 64 is the most.
    // One such endpoint in any setting decides it, even in a setting the host never selects.
    for (const UsbLayout::Interface &interface : layout) {
        for (const UsbLayout::Setting &setting : interface) {
            for (const UsbLayout::Endpoint &endpoint : setting.endpoints) {
                if ((endpoint.attributes & UsbLayout::kTransferTypeMask) == UsbLayout::kBulk
                    && endpoint.maxPacketSize == kHighSpeedBulkPacket)
                    return USB_SPEED_HIGH;
            }
        }
    }
    return USB_SPEED_FULL;
}

} // namespace

// Nothing is opened here. The tally is not owned and has to outlive this object, since the
// endpoint threads count into it.
RawEnd::RawEnd(int index, std::shared_ptr<const SysfsDescriptors> descriptors, ProtocolPlace protocol,
               std::string serial, std::vector<UsbTransferFault> faults, DeviceTally *tally, QObject *parent)
    : HostEnd(parent)
    , m_index(index)
    , m_descriptors(std::move(descriptors))
    , m_protocol(protocol)
    , m_serial(std::move(serial))
    , m_faults(std::move(faults))
    , m_tally(tally)
{
}

// close() comes first because its threads write to the eventfd, and the notifier goes before the
// descriptor it watches. The eventfd itself lasts across binds, so prepare() is needed only once.
RawEnd::~RawEnd()
{
    close();
    delete m_wakeNotifier;
    if (m_wake >= 0)
        ::close(m_wake);
}

bool RawEnd::supports(const UsbTransferFault &fault)
{
    return fault.kind == UsbFaultKind::Stall && fault.count == 1;
}

bool RawEnd::prepare(QString *error)
{
    struct sigaction action = {};
    // The handler is the process's, shared by all devices, and has to be in place before the first
    // thread that may be sent the signal.
    action.sa_handler = onStopSignal; // without SA_RESTART: the blocking call returns
    sigemptyset(&action.sa_mask);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sigaction(kStopSignal, &action, nullptr) != 0 || m_wake < 0) {
        *error = QStringLiteral("cannot set up the threads' wake-ups: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_wakeNotifier = new QSocketNotifier(m_wake, QSocketNotifier::Read, this);
    // The endpoint threads only write to the eventfd; this notifier turns that into a call of
    // deliver() on the thread this object lives on.
    connect(m_wakeNotifier, &QSocketNotifier::activated, this, &RawEnd::deliver);
    return true;
}

bool RawEnd::open(QString *error)
{
    m_fd = ::open("/dev/raw-gadget", O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot open /dev/raw-gadget (raw_gadget loaded, running as root?): %1")
                         .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    usb_raw_init init = {};
    // Names the UDC to take: index 0 takes dummy_udc.0, the device that messages call device 1.
    std::snprintf(reinterpret_cast<char *>(init.driver_name), sizeof init.driver_name, "dummy_udc");
    std::snprintf(reinterpret_cast<char *>(init.device_name), sizeof init.device_name, "dummy_udc.%d", m_index);
    // The speed has to be told before the device runs, and it must agree with the packet sizes in
    // the descriptors the host will read.
    init.speed = std::uint8_t(speedOf(m_descriptors->layout));
    if (ioctl(m_fd, USB_RAW_IOCTL_INIT, &init) != 0 || ioctl(m_fd, USB_RAW_IOCTL_RUN, 0) != 0) {
        *error = QStringLiteral("raw_gadget refused dummy_udc.%1: %2").arg(m_index).arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_ep0 = std::make_unique<Worker>();
    // The thread keeps the Worker's own address, not m_ep0: close() moves the pointer out of m_ep0
    // while the thread still runs, and the Worker stays where it is on the heap.
    Worker *worker = m_ep0.get();
    worker->thread = std::thread([this, worker] {
        runEp0(worker);
        // Set after runEp0() has returned for whatever reason, an error included, so stopWorkers()
        // does not go on waiting for a thread that ended by itself.
        worker->done = true;
    });
    return true;
}

void RawEnd::close()
{
    if (m_fd < 0)
        return;
    // The ep0 thread is stopped first, because it alone changes m_workers and m_enabled while it
    // runs. With it gone, no new endpoint thread can appear and the main thread may walk both
    // maps.
    std::vector<std::unique_ptr<Worker>> ep0;
    ep0.push_back(std::move(m_ep0));
    stopWorkers(&ep0);
    for (auto &interface : m_workers)
        stopWorkers(&interface.second);
    m_workers.clear();
    m_enabled.clear();
    // Closed, raw_gadget unregisters the device, which leaves the host's bus.
    ::close(m_fd);
    m_fd = -1;
    m_configured = false;
    // What the old bind left must not reach the next one: unsent bytes, the encoder's state and
    // received bytes not yet delivered are all dropped. A wake-up still waiting in the eventfd
    // then finds nothing to emit.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear();
    m_encoder.reset();
    m_inbox.clear();
    m_sentCount = 0;
}

void RawEnd::send(const QByteArray &bytes)
{
    // With no protocol interface there is no thread to take the bytes, and m_pending would only
    // grow.
    if (m_protocol.interfaceNumber < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_protocol.midi) {
            // The host's MIDI driver expects USB-MIDI packets, so the bytes are packed before they
            // are queued. m_pending thus holds exactly what goes over the wire in either mode.
            ByteVector packets;
            m_encoder.encode(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()), &packets);
            m_pending.append(reinterpret_cast<const char *>(packets.data()), qsizetype(packets.size()));
        } else {
            m_pending += bytes;
        }
    }
    m_forHost.notify_all();
}

void RawEnd::runEp0(Worker *worker)
{
    // The event header and the 8 setup bytes behind it share one buffer, aligned for the header;
    // setup points at those bytes and is filled anew by each fetch.
    alignas(usb_raw_event) char memory[sizeof(usb_raw_event) + kSetupLength];
    auto *event = reinterpret_cast<usb_raw_event *>(memory);
    const auto *setup = reinterpret_cast<const std::uint8_t *>(memory + sizeof(usb_raw_event));
    while (!worker->stop) {
        *event = {};
        // Going in, the length is the room behind the header; coming back, it is what the event
        // carries. So it has to be set again before each fetch.
        event->length = kSetupLength;
        if (ioctl(m_fd, USB_RAW_IOCTL_EVENT_FETCH, event) != 0) {
            // The stop signal ends the call this way, and the loop condition then sees the stop
            // flag. An interruption without it just fetches again.
            if (errno == EINTR)
                continue;
            say(QStringLiteral("ep0 events: %1").arg(QString::fromLocal8Bit(strerror(errno))));
            return;
        }
        // Events other than control requests are taken and ignored. A failed answer is reported
        // with errno, except while stopping, when the failure is only the interrupted call.
        if (event->type == USB_RAW_EVENT_CONTROL && event->length >= kSetupLength && !answerControl(setup)
            && !worker->stop)
            say(QStringLiteral("control request %1 %2: %3")
                        .arg(setup[0], 2, 16, QLatin1Char('0'))
                        .arg(setup[1], 2, 16, QLatin1Char('0'))
                        .arg(QString::fromLocal8Bit(strerror(errno))));
    }
}

// Every request must end in exactly one of three ways: data written, an empty read as
// acknowledgement, or a stall. False means that this last step failed, not that the request was
// refused; a refusal that reached the host returns true.
bool RawEnd::answerControl(const std::uint8_t *setup)
{
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    // The setup fields are little-endian. Bytes 00 01 give 0x0100, which for GET_DESCRIPTOR means
    // type 1, the device descriptor, and index 0.
    const int value = setup[2] | setup[3] << 8;
    const int index = setup[4] | setup[5] << 8;
    const int wanted = setup[6] | setup[7] << 8;
    if ((requestType & USB_TYPE_MASK) != USB_TYPE_STANDARD)
        return stall();

    ByteVector reply;
    if (request == USB_REQ_GET_DESCRIPTOR && requestType == USB_DIR_IN) {
        if (!m_descriptors->describe(value >> 8, value & 0xFF, m_serial, &reply))
            return stall();
    } else if (request == USB_REQ_GET_STATUS && (requestType & USB_DIR_IN)) {
        reply = {0, 0};
    } else if (request == USB_REQ_SET_CONFIGURATION && requestType == USB_RECIP_DEVICE) {
        if (value != m_descriptors->configurationValue())
            return stall();
        // Each interface starts in alternate setting 0, or in its first one if it has no 0. The
        // endpoints are enabled and their threads started before the acknowledgement, so the host
        // finds them ready when its request completes.
        for (const UsbLayout::Interface &interface : m_descriptors->layout) {
            const auto zero = std::find_if(interface.begin(), interface.end(),
                                           [](const UsbLayout::Setting &s) { return s.alternateSetting == 0; });
            if (!selectSetting(interface, (zero != interface.end() ? *zero : interface.front()).alternateSetting))
                return stall();
        }
        // Byte 8 of the configuration descriptor gives the current in units of 2 mA: a value of 50
        // stands for 100 mA.
        const std::uint32_t milliamps = 2u * m_descriptors->configurations.front()[8];
        if (ioctl(m_fd, USB_RAW_IOCTL_VBUS_DRAW, milliamps) != 0 || ioctl(m_fd, USB_RAW_IOCTL_CONFIGURE, 0) != 0
            || !acknowledge())
            return false;
        // Set last, so the device counts as configured only after the host's request has been
        // completed.
        m_configured = true;
        return true;
    } else if (request == USB_REQ_SET_INTERFACE && requestType == USB_RECIP_INTERFACE) {
        const UsbLayout::Interface *interface = interfaceNumbered(m_descriptors->layout, index);
        if (!interface || !selectSetting(*interface, value))
            return stall();
        return acknowledge();
    } else if (request == USB_REQ_CLEAR_FEATURE && requestType == USB_RECIP_ENDPOINT && value == USB_ENDPOINT_HALT) {
        // dummy_hcd answers this one itself; another UDC hands it on.
        for (const auto &interface : m_enabled) {
            for (const Enabled &endpoint : interface.second) {
                if (endpoint.address == (index & 0xFF))
                    return ioctl(m_fd, USB_RAW_IOCTL_EP_CLEAR_HALT, endpoint.handle) == 0 ? acknowledge() : stall();
            }
        }
        return stall();
    } else {
        return stall();
    }
    // The host may ask for more or less than there is. Asked for 64 bytes of an 18-byte
    // descriptor, 18 are sent; asked for the first 9 of a longer configuration, 9.
    Io io(0, std::min(wanted, int(reply.size())));
    std::memcpy(io.data(), reply.data(), io.header()->length);
    return ioctl(m_fd, USB_RAW_IOCTL_EP0_WRITE, io.header()) >= 0;
}

// For a request without a data stage, an empty ep0 read completes it.
bool RawEnd::acknowledge()
{
    Io io(0, 0);
    return ioctl(m_fd, USB_RAW_IOCTL_EP0_READ, io.header()) >= 0;
}

bool RawEnd::stall()
{
    return ioctl(m_fd, USB_RAW_IOCTL_EP0_STALL, 0) == 0;
}

bool RawEnd::selectSetting(const UsbLayout::Interface &interface, int alternate)
{
    const auto setting = std::find_if(interface.begin(), interface.end(),
                                      [alternate](const UsbLayout::Setting &s) { return s.alternateSetting == alternate; });
    // Checked before anything is stopped, so a request for a setting that does not exist leaves
    // the current one running.
    if (setting == interface.end())
        return false;
    const int number = setting->interfaceNumber;
    // The old setting's threads and endpoints go first, also when the same setting is selected
    // again, since the new one may use the same endpoint addresses.
    stopInterface(number);
    std::uint8_t protocolIn = 0;
    // Both stay 0 on an interface without the protocol. No data endpoint has address 0, so none
    // matches below and its OUT endpoints are read as stray.
    std::uint8_t protocolOut = 0;
    if (number == m_protocol.interfaceNumber)
        protocolPair(*setting, m_protocol.midi, &protocolIn, &protocolOut);
    for (const UsbLayout::Endpoint &endpoint : setting->endpoints) {
        // dummy_hcd carries no isochronous transfers; nothing here streams.
        if ((endpoint.attributes & UsbLayout::kTransferTypeMask) == UsbLayout::kIsochronous)
            continue;
        // The UDC's own copy; the host has the file's. dummy_hcd does not time interrupt transfers.
        usb_endpoint_descriptor descriptor = {};
        descriptor.bLength = USB_DT_ENDPOINT_SIZE;
        descriptor.bDescriptorType = USB_DT_ENDPOINT;
        descriptor.bEndpointAddress = endpoint.address;
        descriptor.bmAttributes = endpoint.attributes;
        descriptor.wMaxPacketSize = endpoint.maxPacketSize;
        descriptor.bInterval = 1;
        const int handle = ioctl(m_fd, USB_RAW_IOCTL_EP_ENABLE, &descriptor);
        if (handle < 0) {
            say(QStringLiteral("cannot enable endpoint 0x%1 of interface %2: %3")
                        .arg(endpoint.address, 2, 16, QLatin1Char('0'))
                        .arg(number)
                        .arg(QString::fromLocal8Bit(strerror(errno))));
            return false;
        }
        const Enabled enabled{endpoint.address, endpoint.attributes, endpoint.maxPacketSize, handle, number};
        // Recorded before its thread starts, so that stopInterface() can disable it later even if
        // a following endpoint of this setting fails to enable.
        m_enabled[number].push_back(enabled);
        // A stray IN endpoint has nothing to say: the host's transfers there stay pending.
        if (endpoint.address == protocolIn)
            startWorker(&RawEnd::transmitProtocol, enabled);
        else if (endpoint.address == protocolOut)
            startWorker(&RawEnd::receiveProtocol, enabled);
        else if (!(endpoint.address & USB_DIR_IN))
            startWorker(&RawEnd::receiveStray, enabled);
    }
    return true;
}

void RawEnd::stopInterface(int interfaceNumber)
{
    // The threads are joined before their endpoints are disabled, so none is still using a handle
    // when it is given up.
    stopWorkers(&m_workers[interfaceNumber]);
    for (const Enabled &endpoint : m_enabled[interfaceNumber])
        ioctl(m_fd, USB_RAW_IOCTL_EP_DISABLE, endpoint.handle);
    m_enabled[interfaceNumber].clear();
}

void RawEnd::startWorker(void (RawEnd::*body)(Enabled, Worker *), Enabled endpoint)
{
    auto worker = std::make_unique<Worker>();
    // The thread is given the Worker's heap address, which stays the same when the owning pointer
    // moves into the vector.
    Worker *running = worker.get();
    running->thread = std::thread([this, body, endpoint, running] {
        (this->*body)(endpoint, running);
        running->done = true;
    });
    m_workers[endpoint.interfaceNumber].push_back(std::move(worker));
}

// Ends the workers one after the other and returns when all are joined. It runs on the main thread
// from close() and on the ep0 thread when a setting changes, so a worker must never be given a
// list that holds itself.
void RawEnd::stopWorkers(std::vector<std::unique_ptr<Worker>> *workers)
{
    for (const std::unique_ptr<Worker> &worker : *workers) {
        if (!worker)
            continue;
        worker->stop = true;
        // The signal may come just before the thread blocks: so again until it has ended.
        while (!worker->done) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // A transmitter with nothing to send waits on the condition variable, where the
                // signal alone would not bring it back; the notification makes it look at the stop
                // flag.
                m_forHost.notify_all();
            }
            // The thread may end between the check of done and this call; its handle remains valid
            // until the join below.
            pthread_kill(worker->thread.native_handle(), kStopSignal);
            usleep(kStopRetryUs);
        }
        worker->thread.join();
    }
    workers->clear();
}

void RawEnd::receiveProtocol(Enabled endpoint, Worker *worker)
{
    // The host ends a bulk transfer of raw bytes with a short or zero-length packet, but a USB-MIDI
    // or interrupt one may end on a full packet: those are read a packet at a time, and a transfer
    // taken as ended at a short packet or one that ends a message.
    const bool byPacket = m_protocol.midi
                          || (endpoint.attributes & UsbLayout::kTransferTypeMask) == UsbLayout::kInterrupt;
    // With 64-byte packets a USB-MIDI read asks for 64 bytes. Asking for 16 KiB would leave a
    // 128-byte transfer waiting, as no short packet follows to end it. The lower bound keeps a
    // packet size of 0 from giving an empty read.
    const int readLength = byPacket ? std::clamp(int(endpoint.maxPacketSize), 1, kMaxReceivedLength) : kMaxReceivedLength;
    QByteArray buffer;
    bool inTransfer = false;
    while (!worker->stop) {
        // The host's next transfer stalls, and the one after the clear comes in.
        const UsbTransferFault *fault = inTransfer ? nullptr : m_tally->nextOutFault(m_faults);
        // Faults are looked up only between transfers, so a stall never cuts into one whose first
        // packets have already been taken.
        if (fault && fault->kind == UsbFaultKind::Stall) {
            if (!halt(endpoint))
                return;
            // The refused transfer counts as one of the host's too, although no bytes of it
            // arrive.
            m_tally->countOut();
        }
        const int length = readEndpoint(endpoint.handle, readLength, &buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0) {
            say(QStringLiteral("reading endpoint 0x%1: %2")
                        .arg(endpoint.address, 2, 16, QLatin1Char('0'))
                        .arg(QString::fromLocal8Bit(strerror(errno))));
            return;
        }
        // A 100-byte transfer in 64-byte packets reads 64, which leaves it open unless a message
        // ends there, then 36, which is short and closes it. It is counted once. Raw bulk reads
        // return whole transfers, so each one counts.
        inTransfer = byPacket && length == readLength && !endsMessage(buffer);
        if (!inTransfer)
            m_tally->countOut();
        ByteVector bytes;
        if (m_protocol.midi)
            UsbMidi::decodePackets(reinterpret_cast<const std::uint8_t *>(buffer.constData()), std::size_t(length), &bytes);
        else
            bytes.assign(buffer.constData(), buffer.constData() + length);
        {
            // The lock covers only the append; the decoding is done before it, so the main thread
            // is not held up.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inbox.append(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
        }
        wake();
    }
}

void RawEnd::transmitProtocol(Enabled endpoint, Worker *worker)
{
    for (;;) {
        QByteArray chunk;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_forHost.wait(lock, [this, worker] { return worker->stop || !m_pending.isEmpty(); });
            if (worker->stop)
                return;
            // Copied, not taken out: the bytes stay at the front of m_pending until the write
            // succeeds, so a stall or an interrupted write sends them again.
            chunk = m_pending.left(kMaxRawWriteLength);
        }
        // The second argument is the number of 0xF0 bytes in the chunk, that is, of SysEx messages
        // that start in it.
        const UsbTransferFault *fault = m_tally->nextInFault(m_faults, int(chunk.count(kSysExStart)));
        // The host's waiting transfer stalls; the bytes go to the one after the clear.
        if (fault && fault->kind == UsbFaultKind::Stall) {
            if (!halt(endpoint))
                return;
            continue;
        }
        // The zero flag ends the host's transfer with each write, a whole number of packets or not.
        Io io(endpoint.handle, int(chunk.size()), USB_RAW_IO_FLAGS_ZERO);
        std::memcpy(io.data(), chunk.constData(), std::size_t(chunk.size()));
        if (ioctl(m_fd, USB_RAW_IOCTL_EP_WRITE, io.header()) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Only the first chunk.size() bytes go. send() may have added more during the write,
            // but it appends at the end, so the front is still the chunk just written.
            m_pending.remove(0, chunk.size());
            ++m_sentCount;
        }
        wake();
    }
}

void RawEnd::receiveStray(Enabled endpoint, Worker *worker)
{
    QByteArray buffer;
    // Reads and throws away, so that the host's transfers complete instead of hanging. Only the
    // length is kept, for the report; an empty transfer adds nothing.
    while (!worker->stop) {
        const int length = readEndpoint(endpoint.handle, kMaxReceivedLength, &buffer);
        if (length < 0 && errno != EINTR)
            return;
        if (length > 0)
            m_tally->misdirectedBytes += std::uint64_t(length);
    }
}

// Returns the ioctl's result with errno left for the caller, who must tell EINTR from a real
// error. On failure the buffer keeps its old contents.
int RawEnd::readEndpoint(int handle, int length, QByteArray *buffer)
{
    Io io(handle, length);
    const int read = ioctl(m_fd, USB_RAW_IOCTL_EP_READ, io.header());
    if (read >= 0)
        *buffer = QByteArray(io.data(), std::min(read, length));
    return read;
}

bool RawEnd::endsMessage(const QByteArray &bytes) const
{
    if (!m_protocol.midi)
        return bytes.endsWith(char(0xF7));
    if (bytes.size() < qsizetype(UsbMidi::kPacketSize))
        return false;
    // The first byte of a 4-byte USB-MIDI packet holds the cable number in its high half and the
    // code index in its low half. Only the last packet is looked at: one that begins with 0x05 has
    // index 5, a SysEx that ends with one byte.
    const std::uint8_t codeIndex = std::uint8_t(bytes[bytes.size() - qsizetype(UsbMidi::kPacketSize)]) & 0x0F;
    return codeIndex >= UsbMidi::kCinSysExEnd1 && codeIndex <= UsbMidi::kCinSysExEnd3;
}

// False tells the calling thread to end, as the fault asked for cannot be made on this endpoint.
bool RawEnd::halt(const Enabled &endpoint) const
{
    if (ioctl(m_fd, USB_RAW_IOCTL_EP_SET_HALT, endpoint.handle) == 0)
        return true;
    say(QStringLiteral("cannot stall endpoint 0x%1: %2")
                .arg(endpoint.address, 2, 16, QLatin1Char('0'))
                .arg(QString::fromLocal8Bit(strerror(errno))));
    return false;
}

void RawEnd::say(const QString &message) const
{
    // From any thread: one write a line.
    const QByteArray line = QStringLiteral("kt48xvlq-gadget: device %1: %2\n").arg(m_index + 1).arg(message).toLocal8Bit();
    (void)write(STDERR_FILENO, line.constData(), std::size_t(line.size()));
}

// The eventfd adds up the writes, so several wake-ups before the main thread gets round to them
// become one call of deliver().
void RawEnd::wake()
{
    const std::uint64_t one = 1;
    (void)write(m_wake, &one, sizeof one);
}

void RawEnd::deliver()
{
    // Reading sets the counter back to 0; without it the notifier would fire again and again. The
    // count itself does not matter, as the buffers say what there is to do.
    std::uint64_t count = 0;
    (void)read(m_wake, &count, sizeof count);
    QByteArray bytes;
    int transfers = 0;
    {
        // Both are taken in one step and the lock is let go before the signals are emitted: a
        // receiver may answer with send(), which locks the same mutex and would otherwise wait for
        // itself.
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes.swap(m_inbox);
        std::swap(transfers, m_sentCount);
    }
    // Keeps to the limit that HostEnd promises: 40000 bytes come out as 16384, 16384 and 7232.
    for (qsizetype at = 0; at < bytes.size(); at += kMaxReceivedLength)
        Q_EMIT received(bytes.mid(at, kMaxReceivedLength));
    // One signal stands for all writes since the last call: three finished writes give a single
    // sent().
    if (transfers > 0)
        Q_EMIT sent();
}
