#include "replaycore.h"

#include "driverinterface/model.h"
#include "driverinterface/devicerecord.h"
#include "replay/hostrequest.h"
#include "transportkit/bulkobjects.h"

#include <algorithm>
#include <new>
#include <utility>

namespace {

using Kind = DeviceLogEntry::Kind;

// With recorded timing, the steps' times are looked at this often; far below every delay the
// updater cares about. Played at once, every step waits for a write or an observer, which wake
// the worker themselves.
constexpr int kRecordedTickMs = 5;

// Far longer than any request; the host's message is cut there and differs from every recorded one.
constexpr std::size_t kMaxMessageLength = 1 << 17;

constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

} // namespace

ReplayCore::ReplayCore(ReplaySession session, ReplayTiming timing)
    : DriverCore(true, kNotConnected)
    , m_session(std::move(session))
    , m_timing(timing)
    , m_framer(kMaxMessageLength)
{
    m_clock.start();
    readNextStep();
    // The first step follows the start at once.
    if (m_step)
        m_playedMs = m_step->entry.ms;
}

ReplayCore::~ReplayCore()
{
    shutdown();
}

std::vector<DriverCore::Worker> ReplayCore::workers()
{
    return {{m_timing == ReplayTiming::Recorded ? kRecordedTickMs : -1, "Replay", [this] { run(); }}};
}

void ReplayCore::shutdownLocked(std::deque<Completion> *unheard)
{
    Q_UNUSED(unheard);
    m_written.clear();
}

void ReplayCore::listLocked(std::vector<Listed> *list)
{
    if (m_attached)
        list->push_back({{0, m_instance}, identityLocked(), nullptr});
}

DeviceIdentity ReplayCore::identityLocked() const
{
    DeviceIdentity identity;
    identity.vendorId = Model::kVendorId;
    identity.productId = Model::kProductId;
    // Like a real device, it keeps its place and gets a new address each time it arrives.
    identity.bus = 1;
    identity.ports = {1};
    identity.address = static_cast<quint8>(m_instance + 1);
    identity.portCount = 1;
    identity.serialNumber = QByteArrayLiteral("REPLAY");
    return identity;
}

bool ReplayCore::isCurrentLocked(const Attachment &a) const
{
    return m_attached && a.generation == m_instance;
}

ULONG ReplayCore::portCountLocked(const Attachment &a) const
{
    Q_UNUSED(a);
    return 1;
}

HRESULT ReplayCore::writeLocked(BulkPort *port, ULONG length, void *block, void *context)
{
    if (isShutdownLocked() || !isCurrentLocked(port->attachment))
        return kNotConnected;
    // The bytes are framed now, so the block is only held for its completion.
    std::vector<MessageFramer::Piece> pieces;
    m_framer.feed(static_cast<const std::uint8_t *>(block), length, &pieces);
    for (MessageFramer::Piece &piece : pieces)
        m_written.push_back(std::move(piece));
    port->AddRef();
    queueCompletionLocked({port, block, context, length});
    wakeLocked(0);
    return E_PENDING;
}

void ReplayCore::receiverRegisteredLocked()
{
    wakeLocked(0);
}

void ReplayCore::run()
{
    // Before the replies: the host learns that its write went out before it hears the answer.
    runCompletions();
    while (playNext()) {
    }
}

bool ReplayCore::playNext()
{
    std::vector<IUnknown *> released;
    BulkPort *receiver = nullptr;
    const ByteVector *message = nullptr; // in m_step, which only this worker moves on
    bool played = false;
    {
        CriticalSectionLocker lock(&m_lock);
        if (isShutdownLocked() || m_divergence)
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
                receiver = heldPortLocked({0, m_instance}, 0);
                if (receiver && isDueLocked(step)) {
                    receiver->AddRef();
                    message = &step.entry.bytes;
                } else {
                    receiver = nullptr;
                }
                break;
            case Kind::Left:
            case Kind::Arrived:
            case Kind::Note:
                if (isDueLocked(step)) {
                    if (step.entry.kind == Kind::Left) {
                        leaveLocked(&released);
                    } else if (step.entry.kind == Kind::Arrived && !m_attached) {
                        m_attached = true;
                        noticeLocked(true, identityLocked());
                    }
                    advanceLocked();
                    played = true;
                }
                break;
            }
        }
    }
    releaseAll(released);
    tellNotices();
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

bool ReplayCore::matchHostMessageLocked(const ReplayStep &step, std::vector<IUnknown *> *released)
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

void ReplayCore::divergeLocked(std::vector<IUnknown *> *released)
{
    m_divergence = Divergence{ m_hostMessages + 1, m_step, m_written.front().bytes, m_sectorInProgress };
    // The run ends as with a device that vanished for good.
    leaveLocked(released);
}

void ReplayCore::leaveLocked(std::vector<IUnknown *> *released)
{
    if (m_attached)
        noticeLocked(false, identityLocked());
    m_attached = false;
    dropPortsLocked(0, released);
    ++m_instance;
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
