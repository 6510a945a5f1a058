/*
 * Carries bytes between a simulated device's port and the end the host sees, and brings that end
 * up and down as the device attaches and leaves. Call start() first; follow() then compares the
 * simulator's attachment number with the one last taken and detaches, attaches or does both. Host
 * bytes go straight from the end's signal to the port's Write. Replies arrive on the simulated
 * driver's thread, are appended to a mutex-guarded inbox, and an eventfd wakes the event loop to
 * send them.
 */
#include "devicebridge.h"

#include "ffsend.h"
#include "midiend.h"
#include "rawend.h"

#include "platform/com.h"
#include "driverinterface/usbbulkport.h"
#include "sim/replygaps.h"
#include "sim/simdriver.h"
#include "tools/simhost/deviceserial.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

// Takes the port's replies on the simulated driver's thread into the bridge's inbox.
class DeviceBridge::PortObserver final : public ComObject<IUsbBulkPortObserver, &IID_IUsbBulkPortObserver>
{
public:
    explicit PortObserver(DeviceBridge *bridge)
        : m_bridge(bridge)
    {
    }

    // queueReply() copies the bytes before it returns, so nothing here keeps the port's buffer.
    // Other kinds of notification, and ones without data, are answered with E_FAIL and leave the
    // inbox alone.
    HRESULT Notify(ULONG, ULONG kind, ULONG_PTR p1, ULONG_PTR) override
    {
        const auto *received = reinterpret_cast<const UsbBulkReceivedData *>(p1);
        if (kind != kNotifyDataReceived || !received || !received->data)
            return E_FAIL;
        m_bridge->queueReply(received->data, received->length);
        return S_OK;
    }

private:
    // Private, so the bridge cannot delete the observer directly and has to give up its reference
    // with Release().
    ~PortObserver() = default;

    DeviceBridge *const m_bridge;
};

DeviceBridge::DeviceBridge(SimDriver *simulator, int device, const DeviceShape &shape, DeviceTally *tally,
                           ReplyGaps *gaps, QObject *parent)
    : QObject(parent)
    , m_simulator(simulator)
    , m_device(device)
    , m_gaps(gaps)
{
    if (shape.descriptors) {
        auto raw = std::make_unique<RawEnd>(device, shape.descriptors, shape.protocol, simDeviceSerial(device),
                                            shape.faults, tally);
        // The plain pointer is taken before the move, because isUp() needs RawEnd's own
        // isConfigured().
        m_raw = raw.get();
        m_end = std::move(raw);
    } else {
        m_gadget = std::make_unique<Gadget>(device, shape.function);
        if (shape.function == Gadget::Function::Midi)
            m_end = std::make_unique<MidiEnd>(m_gadget->midiCardId());
        else
            m_end = std::make_unique<FfsEnd>(m_gadget->functionFsPath());
    }
    connect(m_end.get(), &HostEnd::received, this, &DeviceBridge::takeFromHost);
    connect(m_end.get(), &HostEnd::sent, this, [this] { m_gaps->replyReached(); });
}

DeviceBridge::~DeviceBridge()
{
    QString ignored;
    stop(&ignored);
    delete m_wakeNotifier;
    if (m_wake >= 0)
        close(m_wake);
}

// The order matters: create() mounts the FunctionFS instance whose files prepare() opens, and
// those must be open before follow() can bind. The first step that fails ends the chain and leaves
// its message in error.
bool DeviceBridge::start(QString *error)
{
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) {
        *error = QStringLiteral("cannot make an eventfd: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_wakeNotifier = new QSocketNotifier(m_wake, QSocketNotifier::Read, this);
    connect(m_wakeNotifier, &QSocketNotifier::activated, this, &DeviceBridge::sendReplies);
    return (!m_gadget || m_gadget->create(error)) && m_end->prepare(error) && follow(error);
}

// m_attachment keeps its number after a detach. Holding a port from attachment 3, a reading of 4
// detaches and attaches again, while -1 only detaches. A later 3 without a port does nothing, so
// an attachment once given up is not taken twice.
bool DeviceBridge::follow(QString *error)
{
    const int now = m_simulator->attachment(m_device);
    if (m_port && now != m_attachment && !detach(error))
        return false;
    if (!m_port && now >= 0 && now != m_attachment)
        return attach(error);
    return true;
}

bool DeviceBridge::isUp() const
{
    if (!m_gadget)
        return m_port && m_raw->isConfigured();
    return m_gadget->isBound() && m_gadget->isConfigured();
}

// Without a port there is nothing to undo, so a repeated call, such as the destructor's, succeeds
// at once.
bool DeviceBridge::stop(QString *error)
{
    return !m_port || detach(error);
}

bool DeviceBridge::attach(QString *error)
{
    // Gone again already: the next follow() looks once more.
    if (FAILED(m_simulator->attachedPort(m_device, &m_port, &m_attachment)))
        return true;
    // The observer is in place before the bind, so replies are already collected when the host
    // first sees the device.
    auto *observer = new PortObserver(this);
    if (FAILED(m_port->SetObserver(kObserverReceive, observer))) {
        observer->Release();
        m_port->Release();
        // Cleared by hand rather than through detach(), which also releases m_observer, and that
        // is not set yet.
        m_port = nullptr;
        *error = QStringLiteral("device %1: the simulated device's port takes no observer").arg(m_device + 1);
        return false;
    }
    m_observer = observer;
    if ((!m_gadget || m_gadget->bind(error)) && m_end->open(error))
        return true;
    *error = QStringLiteral("device %1: %2").arg(m_device + 1).arg(*error);
    // The undo gets its own string, so that a failing unbind does not overwrite the reason the
    // attach failed.
    QString ignored;
    detach(&ignored);
    return false;
}

// Needs m_port and m_observer set. The port is let go even if the unbind then fails; the gadget
// stays marked as bound in that case, and its destructor tries again.
bool DeviceBridge::detach(QString *error)
{
    // Waits for a notification in progress, which takes the inbox's lock: so outside it.
    m_port->SetObserver(kObserverWithdraw, nullptr);
    m_port->Release();
    m_port = nullptr;
    m_observer->Release();
    m_observer = nullptr;
    // What the attachment that has ended still said goes nowhere.
    {
        // Cleared only after the observer is withdrawn, or a late notification could fill the
        // inbox again for the next attachment.
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        m_inbox.clear();
    }
    m_end->close();
    if (!m_gadget || !m_gadget->isBound() || m_gadget->unbind(error))
        return true;
    *error = QStringLiteral("device %1: %2").arg(m_device + 1).arg(*error);
    return false;
}

void DeviceBridge::takeFromHost(const QByteArray &bytes)
{
    static_assert(HostEnd::kMaxReceivedLength <= int(kMaxWriteLength), "what the host sent goes in one write");
    // Away, the device takes nothing; the host's bytes are lost as on a device that left the bus.
    if (!m_port)
        return;
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    m_gaps->requestSubmitted(data, std::size_t(bytes.size()));
    // The signal's bytes are only borrowed, while a write answered with E_PENDING may outlast this
    // call, so the port gets a block of its own.
    void *block = CoTaskMemAlloc(std::size_t(bytes.size()));
    if (!block)
        return;
    std::memcpy(block, data, std::size_t(bytes.size()));
    // Both answers mean the port took the block; otherwise it is still ours.
    const HRESULT hr = m_port->Write(kWriteModeBulk, ULONG(bytes.size()), block, block);
    if (hr != S_OK && hr != E_PENDING)
        CoTaskMemFree(block);
}

void DeviceBridge::queueReply(const std::uint8_t *bytes, std::size_t length)
{
    {
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        m_inbox.append(reinterpret_cast<const char *>(bytes), qsizetype(length));
    }
    // Written after the append, so a woken reader finds the bytes. The eventfd adds up: three
    // replies before the loop runs give a count of 3, one wake, and one joined block in arrival
    // order.
    const std::uint64_t one = 1;
    (void)write(m_wake, &one, sizeof one);
}

void DeviceBridge::sendReplies()
{
    // The count is reset before the inbox is taken. A reply landing in between wakes the loop once
    // more, perhaps for an empty inbox; in the opposite order its wake could be swallowed and the
    // reply left lying.
    std::uint64_t count = 0;
    (void)read(m_wake, &count, sizeof count);
    QByteArray bytes;
    {
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        // The swap keeps the lock short, so the driver's thread does not wait while send() runs.
        bytes.swap(m_inbox);
    }
    if (!bytes.isEmpty())
        m_end->send(bytes);
}
