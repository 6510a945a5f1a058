#include "replaycore.h"

#include "port/devicerecord.h"
#include "port/intervalthread.h"
#include "replay/hostrequest.h"
#include "replay/replayusbobjects.h"

#include <algorithm>
#include <new>
#include <utility>

namespace {

using Kind = DeviceLogEntry::Kind;

// The replay's thread: plays what it can each time it wakes.
class ReplayWorker : public IntervalThread
{
public:
    ReplayWorker(int interval, ReplayCore *core)
        : IntervalThread(interval, "Replay")
        , m_core(core)
    {
        start();
    }
    ~ReplayWorker() override { stop(); }

protected:
    void process() override { m_core->run(); }

private:
    ReplayCore *const m_core;
};

// With recorded timing, the steps' times are looked at this often; far below every delay the
// updater cares about. Played at once, every step waits for a write or an observer, which wake
// the worker themselves.
constexpr int kRecordedTickMs = 5;

// Far longer than any request; the host's message is cut there and differs from every recorded one.
constexpr std::size_t kMaxMessageLength = 1 << 17;

// The recorded device, as the updater looks for it.
constexpr quint16 kVendorId = 0x0499;
constexpr quint16 kProductId = 0x170F;

constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

} // namespace

ReplayCore::ReplayCore(ReplaySession session, ReplayTiming timing)
    : m_session(std::move(session))
    , m_timing(timing)
    , m_framer(kMaxMessageLength)
{
    InitializeCriticalSection(&m_lock);
    m_clock.start();
    readNextStep();
    // The first step follows the start at once.
    if (m_step)
        m_playedMs = m_step->entry.ms;
}

ReplayCore::~ReplayCore()
{
    shutdown();
    DeleteCriticalSection(&m_lock);
}

void ReplayCore::startWorker()
{
    CriticalSectionLocker lock(&m_lock);
    if (m_shutdown || m_worker)
        return;
    m_worker.reset(new ReplayWorker(m_timing == ReplayTiming::Recorded ? kRecordedTickMs : -1, this));
}

void ReplayCore::shutdown()
{
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        m_shutdown = true;
    }
    // The worker takes the lock in its steps; it is stopped outside it. From here on nobody wakes
    // it, so the pointer may go.
    m_worker.reset();

    IUnknown *port = nullptr;
    std::deque<Completion> completions;
    {
        CriticalSectionLocker lock(&m_lock);
        port = std::exchange(m_port, nullptr);
        completions.swap(m_completions);
        m_written.clear();
    }
    // Nobody will hear of these writes any more; their blocks are the driver's to free.
    for (const Completion &c : completions) {
        CoTaskMemFree(c.block);
        c.port->Release();
    }
    if (port)
        port->Release();
}

bool ReplayCore::currentInstance(int *instance)
{
    CriticalSectionLocker lock(&m_lock);
    *instance = m_instance;
    return !m_shutdown && m_attached;
}

void ReplayCore::fillRecord(int instance, UsbBulkDeviceInfo *record)
{
    DeviceIdentity identity;
    identity.vendorId = kVendorId;
    identity.productId = kProductId;
    // Like a real device, it keeps its place and gets a new address each time it arrives.
    identity.bus = 1;
    identity.ports = {1};
    identity.address = static_cast<quint8>(instance + 1);
    identity.portCount = 1;
    identity.serialNumber = QByteArrayLiteral("REPLAY");
    DeviceRecord::fill(identity, record);
}

HRESULT ReplayCore::portCount(int instance, ULONG *count)
{
    CriticalSectionLocker lock(&m_lock);
    *count = 0;
    if (m_shutdown || !m_attached || instance != m_instance)
        return kNotConnected;
    *count = 1;
    return S_OK;
}

HRESULT ReplayCore::port(int instance, ULONG index, IUsbBulkPort **port)
{
    *port = nullptr;
    CriticalSectionLocker lock(&m_lock);
    if (m_shutdown || !m_attached || instance != m_instance)
        return kNotConnected;
    if (index != 0)
        return E_FAIL;
    // One port object per attachment: asking again gives the same one.
    if (!m_port) {
        m_port = new (std::nothrow) ReplayPort(shared_from_this(), instance);
        if (!m_port)
            return E_OUTOFMEMORY;
    }
    m_port->AddRef();
    *port = m_port;
    return S_OK;
}

HRESULT ReplayCore::write(ReplayPort *port, ULONG length, void *block, void *context)
{
    CriticalSectionLocker lock(&m_lock);
    if (m_shutdown || !m_attached || port->instance != m_instance)
        return kNotConnected;
    // The bytes are framed now, so the block is only held for its completion.
    std::vector<MessageFramer::Piece> pieces;
    m_framer.feed(static_cast<const std::uint8_t *>(block), length, &pieces);
    for (MessageFramer::Piece &piece : pieces)
        m_written.push_back(std::move(piece));
    port->AddRef();
    m_completions.push_back({ port, block, context, length });
    if (m_worker)
        m_worker->wake();
    return E_PENDING;
}

void ReplayCore::wake()
{
    CriticalSectionLocker lock(&m_lock);
    // Once shut down the worker is being stopped and reset outside the lock.
    if (!m_shutdown && m_worker)
        m_worker->wake();
}

void ReplayCore::run()
{
    // Before the replies: the host learns that its write went out before it hears the answer.
    completeWrites();
    while (playNext()) {
    }
}

void ReplayCore::completeWrites()
{
    std::deque<Completion> completions;
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        completions.swap(m_completions);
    }
    for (const Completion &c : completions) {
        // Without an observer to hand it to, the block is ours.
        if (!c.port->complete(c.context, c.length))
            CoTaskMemFree(c.block);
        c.port->Release();
    }
}

bool ReplayCore::playNext()
{
    IUnknown *released = nullptr;
    ReplayPort *receiver = nullptr;
    const ByteVector *message = nullptr; // in m_step, which only this worker moves on
    bool played = false;
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown || m_divergence)
            return false;
        if (!m_step) {
            // The host says more than the recording holds.
            if (!m_written.empty())
                divergeLocked(&released);
        } else {
            const ReplayStep &step = *m_step;
            switch (step.entry.kind) {
            case Kind::HostToDevice:
                if (!m_written.empty())
                    played = matchHostMessageLocked(step, &released);
                break;
            case Kind::DeviceToHost:
                if (m_port && isDueLocked(step)) {
                    receiver = m_port;
                    receiver->AddRef();
                    message = &step.entry.bytes;
                }
                break;
            case Kind::Left:
            case Kind::Arrived:
            case Kind::Note:
                if (isDueLocked(step)) {
                    if (step.entry.kind == Kind::Left)
                        leaveLocked(&released);
                    else if (step.entry.kind == Kind::Arrived)
                        m_attached = true;
                    advanceLocked();
                    played = true;
                }
                break;
            }
        }
    }
    if (released)
        released->Release();
    if (!receiver)
        return played;
    // Delivered without the lock; only this worker moves through the steps, so the step is still
    // the next one afterwards. Without a receive observer yet it waits for one.
    const bool delivered = receiver->deliver(*message);
    receiver->Release();
    if (delivered) {
        CriticalSectionLocker lock(&m_lock);
        advanceLocked();
    }
    return delivered;
}

bool ReplayCore::isDueLocked(const ReplayStep &step) const
{
    if (m_timing == ReplayTiming::AtOnce)
        return true;
    return m_clock.elapsed() >= m_playedAt + std::max<qint64>(0, step.entry.ms - m_playedMs);
}

void ReplayCore::advanceLocked()
{
    m_playedMs = m_step->entry.ms;
    m_playedAt = m_clock.elapsed();
    readNextStep();
}

void ReplayCore::readNextStep()
{
    ReplayStep step;
    if (m_session.next(&step))
        m_step = std::move(step);
    else
        m_step.reset();
}

bool ReplayCore::matchHostMessageLocked(const ReplayStep &step, IUnknown **released)
{
    if (m_written.front().bytes != step.entry.bytes) {
        divergeLocked(released);
        return false;
    }
    m_written.pop_front();
    ++m_hostMessages;
    // A block's message does not name its sector: the area setting before it did.
    const HostRequest request = HostRequest::read(step.entry.bytes);
    if (request.command == eCmd_UpdateAreaSetting)
        m_sectorInProgress = request.sector;
    advanceLocked();
    return true;
}

void ReplayCore::divergeLocked(IUnknown **released)
{
    m_divergence = Divergence{ m_hostMessages + 1, m_step, m_written.front().bytes, m_sectorInProgress };
    // The run ends as with a device that vanished for good.
    leaveLocked(released);
}

void ReplayCore::leaveLocked(IUnknown **released)
{
    m_attached = false;
    ++m_instance;
    *released = std::exchange(m_port, nullptr);
    // What the host wrote to the attachment that ended is lost with it.
    m_framer.clear();
    m_written.clear();
}

bool ReplayCore::hasDiverged()
{
    CriticalSectionLocker lock(&m_lock);
    return m_divergence.has_value();
}

QString ReplayCore::divergence()
{
    std::optional<Divergence> divergence;
    {
        CriticalSectionLocker lock(&m_lock);
        divergence = m_divergence;
    }
    return divergence ? divergence->describe() : QString();
}

bool ReplayCore::isComplete()
{
    CriticalSectionLocker lock(&m_lock);
    return !m_step;
}
