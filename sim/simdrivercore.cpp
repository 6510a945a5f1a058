/*
 * Simulates USB devices behind the driver kit. A written block is copied into the inbox, the
 * device worker feeds it to its device, and the replies wait in a schedule ordered by due time,
 * then in their slot's outgoing queue until the delivery worker cuts them into pieces for the
 * port. Completions of writes go to the completion worker, unless a fault holds them until a reply
 * is delivered or the device leaves. A slot's generation ties queued work to one attachment:
 * raising it makes bytes, replies and returns queued earlier stale. Queues and slots are shared
 * under m_lock.
 */
#include "simdrivercore.h"

#include "driverinterface/devicerecord.h"
#include "replygaps.h"
#include "transportkit/bulkobjects.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Timed events are looked at this often; far below every delay the updater cares about.
constexpr int kDeviceTickMs = 5;
// Deliveries are woken by the device worker; the interval only catches a wake in between.
constexpr int kRxTickMs = 50;
// A seeded cut keeps a piece this short in 2 of 5 cases, else it joins what is queued.
constexpr int kShortPieceMax = 16;

} // namespace

SimDriverCore::SimDriverCore(const SimConfig &config)
    : DriverCore(config.hotplug, E_FAIL)
    , m_config(config)
    , m_random(config.chunkSeed)
{
    m_clock.start();
    if (!m_config.deviceLogPath.isEmpty())
        m_logFileOpen = m_log.openFile(m_config.deviceLogPath);
    for (int i = 0; i < m_config.deviceCount; ++i) {
        Slot s;
        // Only the first device has a state file; the others start as the settings say.
        SimConfig config = m_config;
        if (i > 0) {
            config.state.reset();
            config.powerCycle = false;
        }
        s.device = std::make_unique<SimDevice>(config, &m_log);
        s.present = m_config.unpluggedAtStart.count(i) == 0;
        m_slots.push_back(std::move(s));
    }
    // m_savedStateRevision starts at -1, so a first device with any other revision has its state
    // written once here, before it gets a request.
    saveStateLocked();
}

SimDriverCore::~SimDriverCore()
{
    // When the base destructor runs, this class's members are gone and its overrides are no longer
    // reached, so the shutdown has to happen here.
    shutdown();
}

std::vector<DriverCore::Worker> SimDriverCore::workers()
{
    // The order must match WorkerIndex, whose values wakeLocked() is given.
    return {{kDeviceTickMs, "SimDevice", [this] { runDevices(); }},
            {kRxTickMs, "SimRx", [this] { runDeliveries(); }},
            {-1, "SimDone", [this] { runCompletions(); }}};
}

void SimDriverCore::shutdownLocked(std::deque<Completion> *unheard)
{
    for (Slot &s : m_slots)
        s.outgoing.clear();
    // Each held completion carries the port reference taken in writeLocked(), so it is handed over
    // rather than dropped like the replies and the inbox.
    unheard->insert(unheard->end(), m_lateCompletions.begin(), m_lateCompletions.end());
    m_lateCompletions.clear();
    m_schedule.clear();
    m_inbox.clear();
}

void SimDriverCore::listLocked(std::vector<Listed> *list)
{
    // Other devices first, then the simulated ones present.
    for (std::size_t i = 0; i < m_config.otherDevices.size(); ++i) {
        // Other devices are numbered after the simulated ones although they are listed first: with
        // two simulated devices, the first other device is slot 2, and otherDevice() gets back to
        // index 0 with 2 - 2. Their generation stays 0.
        const Attachment a{int(m_slots.size() + i), 0};
        list->push_back({a, identityOf(a), nullptr});
    }
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].present) {
            const Attachment a{int(i), m_slots[i].generation};
            list->push_back({a, identityOf(a), nullptr});
        }
    }
}

const SimOtherDevice &SimDriverCore::otherDevice(const Attachment &a) const
{
    return m_config.otherDevices.at(std::size_t(a.slot) - m_slots.size());
}

DeviceIdentity SimDriverCore::identityOf(const Attachment &a) const
{
    const bool simulated = isSimulated(a);
    DeviceIdentity identity;
    identity.vendorId = simulated ? SimConfig::kVendorId : otherDevice(a).vendorId;
    identity.productId = simulated ? SimConfig::kProductId : otherDevice(a).productId;
    // Plugged in side by side on bus 1, other devices after ours; like a real device, a simulated
    // one keeps its port and gets a new address each time it comes back.
    identity.bus = 1;
    // With two simulated devices, slot 0 is on port 1 and slot 2, the first other device, on port
    // 2 - 2 + 101 = 101.
    identity.ports = {static_cast<quint8>(simulated ? a.slot + 1 : a.slot - int(m_slots.size()) + 101)};
    identity.address = static_cast<quint8>(a.generation + 1);
    if (simulated)
        identity.serialNumber = QByteArray("SIM") + QByteArray::number(a.slot + 1).rightJustified(4, '0');
    return identity;
}

// The identity is built from the slot's generation at the time of the call, so a departure has to
// be noted before the generation is raised.
void SimDriverCore::noticeLocked(bool arrived, int slot)
{
    DriverCore::noticeLocked(arrived, identityOf({slot, m_slots.at(std::size_t(slot)).generation}));
}

bool SimDriverCore::isCurrentLocked(const Attachment &a) const
{
    // Other devices do not come and go here, so an attachment to one stays current.
    if (!isSimulated(a))
        return true;
    const Slot &s = m_slots.at(std::size_t(a.slot));
    return s.present && s.generation == a.generation;
}

ULONG SimDriverCore::portCountLocked(const Attachment &a) const
{
    return isSimulated(a) ? 1 : ULONG(std::max(0, otherDevice(a).portCount));
}

HRESULT SimDriverCore::writeLocked(BulkPort *port, ULONG length, void *block, void *context)
{
    const Attachment &a = port->attachment;
    // Once shut down, the driver that held the measurement may be gone.
    if (m_config.replyGaps && !isShutdownLocked())
        m_config.replyGaps->requestSubmitted(static_cast<const std::uint8_t *>(block), length);
    // Counts from 1 and includes writes that fail below, so a fault's ordinal refers to attempts,
    // not to successes.
    const int ordinal = ++m_writes;
    bool late = false;
    // When both kinds hit the same write, WriteFail wins wherever it stands in the list, because
    // it returns at once while a late completion is only remembered. A failed write takes no port
    // reference and queues no completion.
    for (const SimFault &f : m_config.faults) {
        if (f.kind == SimFaultKind::WriteFail && f.hitsOrdinal(ordinal))
            return E_FAIL;
        late = late || (f.kind == SimFaultKind::LateCompletion && f.hitsOrdinal(ordinal));
    }
    if (isShutdownLocked() || !isCurrentLocked(a))
        return E_FAIL;
    // The bytes are copied now, so the block is only held for its completion.
    if (isSimulated(a)) {
        const auto *bytes = static_cast<const std::uint8_t *>(block);
        m_inbox.push_back({ a.slot, a.generation, ByteVector(bytes, bytes + length) });
        wakeLocked(DeviceWorker);
    }
    // The completion may outlive the caller's hold on the port, so it carries a reference of its
    // own.
    port->AddRef();
    const Completion completion{port, block, context, length};
    if (late) {
        m_lateCompletions.push_back(completion);
    } else {
        queueCompletionLocked(completion);
        wakeLocked(DoneWorker);
    }
    // Both answers mean the block was taken; the driver uses both.
    return ordinal % 2 ? S_OK : E_PENDING;
}

void SimDriverCore::releaseLateCompletionsLocked(const BulkPort *port)
{
    // Moves this port's completions to the back and keeps the order within both groups: held for
    // ports A, B, A, C, a release of A leaves B, C and queues the two of A in the order they were
    // written.
    const auto held = std::stable_partition(m_lateCompletions.begin(), m_lateCompletions.end(),
                                            [port](const Completion &c) { return c.port != port; });
    if (held == m_lateCompletions.end())
        return;
    for (auto it = held; it != m_lateCompletions.end(); ++it)
        queueCompletionLocked(*it);
    m_lateCompletions.erase(held, m_lateCompletions.end());
    wakeLocked(DoneWorker);
}

// Must be called with m_lock held, as both callers do. The objects put into release are let go by
// the caller once it has left the lock.
void SimDriverCore::leave(int slot, int delayMs, qint64 now, std::vector<IUnknown *> *release)
{
    Slot &s = m_slots.at(std::size_t(slot));
    // Comes before the generation is raised, so the notice names the address the device had until
    // now.
    noticeLocked(false, slot);
    s.present = false;
    ++s.generation;
    m_log.deviceLeft();
    // Outgoing replies carry no generation, so they are cleared here; otherwise the next
    // attachment's port would receive them.
    s.outgoing.clear();
    // Like a driver failing what is pending on a device that left, held writes complete now.
    if (const BulkPort *port = heldPortLocked({slot, s.generation - 1}, 0))
        releaseLateCompletionsLocked(port);
    // Has to follow the lookup above, which finds the port by the generation that just ended.
    dropPortsLocked(slot, release);
    // A negative delay means no return is planned. Otherwise the return carries the new
    // generation: a device leaving at generation 3 is due back as 4, and if setPlugged() makes
    // that 5 in the meantime, runDevices() ignores the return.
    if (delayMs >= 0) {
        Scheduled back;
        back.isReturn = true;
        back.slot = slot;
        back.generation = s.generation;
        m_schedule.emplace(now + delayMs, std::move(back));
    }
}

// Does not raise the generation: whoever ended or called off the previous attachment has done so
// already.
void SimDriverCore::appearLocked(int slot, qint64 now)
{
    Slot &s = m_slots.at(std::size_t(slot));
    s.present = true;
    s.readyAt = now + m_config.readyMs;
    m_log.deviceArrived();
    noticeLocked(true, slot);
}

void SimDriverCore::setPlugged(int device, bool plugged)
{
    std::vector<IUnknown *> release;
    {
        CriticalSectionLocker lock(&m_lock);
        if (isShutdownLocked())
            return;
        Slot &s = m_slots.at(std::size_t(device));
        const qint64 now = m_clock.elapsed();
        // Plugging in a device that is present does nothing. Unplugging one that is away only
        // cancels its return.
        if (s.present && !plugged) {
            leave(device, -1, now, &release);
        } else if (!s.present) {
            // The cable decides from now on: the return a restart has pending is called off.
            ++s.generation;
            if (plugged && !s.device->isGone())
                appearLocked(device, now);
        }
        // The notices go out on the device worker.
        wakeLocked(DeviceWorker);
    }
    releaseAll(release);
}

void SimDriverCore::saveStateLocked()
{
    if (m_config.statePath.isEmpty() || m_slots.empty())
        return;
    const SimDevice &device = *m_slots.front().device;
    // Saving is skipped while the revision is unchanged, which keeps the call after each handled
    // write cheap.
    if (device.stateRevision() == m_savedStateRevision)
        return;
    QString error;
    const bool saved = SimStateFile::save(m_config.statePath, device.state(), &error);
    // A full disk fails every save after the first: one warning says it.
    if (!saved && !m_lastSaveFailed)
        qWarning("%s", qPrintable(error));
    m_lastSaveFailed = !saved;
    // Noted after a failed save too, so the next attempt waits until the state changes again.
    m_savedStateRevision = device.stateRevision();
}

void SimDriverCore::runDevices()
{
    std::vector<IUnknown *> release;
    {
        CriticalSectionLocker lock(&m_lock);
        if (isShutdownLocked())
            return;
        std::vector<Written> inbox;
        inbox.swap(m_inbox);
        // One reading serves the whole pass, so a reply without delay or jitter is due at once and
        // leaves the schedule in the same pass.
        const qint64 now = m_clock.elapsed();
        for (const Written &w : inbox) {
            Slot &s = m_slots.at(std::size_t(w.slot));
            // Also drops blocks later in this batch when an earlier one made the device leave.
            if (!s.present || s.generation != w.generation)
                continue;
            s.device->setListening(now >= s.readyAt);
            std::vector<SimEvent> events = s.device->receiveBytes(w.bytes.data(), w.bytes.size());
            if (w.slot == 0)
                saveStateLocked();
            for (SimEvent &e : events) {
                // The schedule is only read after the whole inbox, so a reply listed before a
                // Leave is lost even with no delay: it carries the generation that leave() has
                // just ended.
                if (e.kind == SimEvent::Leave) {
                    leave(w.slot, e.delayMs, now, &release);
                    continue;
                }
                Scheduled reply;
                reply.slot = w.slot;
                reply.generation = s.generation;
                reply.message = std::move(e.message);
                qint64 due = now + e.delayMs;
                if (m_config.replyJitterMs > 0) {
                    // With a jitter of 10, 0 to 10 ms are added. If that gives 103 while the reply
                    // before is due at 105, this one moves to 105 too; entries with equal times
                    // keep their insertion order in the multimap, so replies are not reordered.
                    due = std::max(due + qint64(m_random() % unsigned(m_config.replyJitterMs + 1)), s.lastReplyDue);
                    s.lastReplyDue = due;
                }
                m_schedule.emplace(due, std::move(reply));
            }
        }

        bool delivered = false;
        while (!m_schedule.empty() && m_schedule.begin()->first <= now) {
            Scheduled item = std::move(m_schedule.begin()->second);
            m_schedule.erase(m_schedule.begin());
            Slot &s = m_slots.at(std::size_t(item.slot));
            if (item.isReturn) {
                // A different generation means the cable was pulled or plugged since the restart,
                // which called this return off.
                if (s.generation == item.generation && !s.device->isGone())
                    appearLocked(item.slot, now);
                continue;
            }
            // A reply for an attachment that ended, or that nobody opened a port for, is lost.
            if (!s.present || s.generation != item.generation || !heldPortLocked({item.slot, s.generation}, 0))
                continue;
            m_log.deviceToHost(item.message);
            s.outgoing.push_back(std::move(item.message));
            delivered = true;
        }
        if (delivered)
            wakeLocked(RxWorker);
    }
    // Done outside the lock, since a last Release() may run code of the object's owner.
    releaseAll(release);
    tellNotices();
}

// Needs the lock, as it empties a slot's queue and draws from m_random. Without chunking, messages
// stay apart and each is cut at most once; with chunking, message borders are ignored.
std::vector<ByteVector> SimDriverCore::cut(std::deque<ByteVector> *messages)
{
    std::vector<ByteVector> pieces;
    if (!m_config.chunking) {
        const std::size_t k = m_config.splitAt;
        for (ByteVector &m : *messages) {
            // With splitAt 64, a message of 100 bytes becomes 64 and 36, one of 200 becomes 64 and
            // 136, and one of 64 stays whole. 0 turns splitting off.
            if (k > 0 && m.size() > k) {
                pieces.emplace_back(m.begin(), m.begin() + std::ptrdiff_t(k));
                pieces.emplace_back(m.begin() + std::ptrdiff_t(k), m.end());
            } else {
                pieces.push_back(std::move(m));
            }
        }
        messages->clear();
        return pieces;
    }
    ByteVector all;
    for (const ByteVector &m : *messages)
        all.insert(all.end(), m.begin(), m.end());
    messages->clear();
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t left = all.size() - at;
        std::size_t n = left;
        // With 40 bytes left, draws of 6 and 20 give 6 % 5 = 1, so a short piece of 1 + 20 % 16 =
        // 5 bytes, and 35 remain. Draws of 2 to 4 modulo 5 take the whole rest. A piece has at
        // least one byte, so the loop ends.
        if (m_random() % 5 < 2)
            n = std::min<std::size_t>(left, 1 + m_random() % kShortPieceMax);
        pieces.emplace_back(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n));
        at += n;
    }
    return pieces;
}

void SimDriverCore::runDeliveries()
{
    std::vector<std::pair<BulkPort *, std::vector<ByteVector>>> work;
    {
        CriticalSectionLocker lock(&m_lock);
        if (isShutdownLocked())
            return;
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            Slot &s = m_slots[i];
            BulkPort *port = heldPortLocked({int(i), s.generation}, 0);
            if (port && !s.outgoing.empty()) {
                // The port may be dropped as soon as the lock is released; this reference keeps it
                // alive until its pieces are delivered.
                port->AddRef();
                work.emplace_back(port, cut(&s.outgoing));
            }
        }
        m_busy += int(work.size());
    }
    // Observers are called without the driver's lock, one piece at a time.
    for (auto &[port, pieces] : work) {
        for (const ByteVector &piece : pieces) {
            if (m_config.replyGaps)
                m_config.replyGaps->replyReached();
            port->deliver(piece);
            // Counted after deliver() returns, so notificationCount() does not run ahead of what
            // has been delivered.
            CriticalSectionLocker lock(&m_lock);
            ++m_notifications;
        }
        CriticalSectionLocker lock(&m_lock);
        // The reply has reached the observer: now the writes held back may complete.
        releaseLateCompletionsLocked(port);
        port->Release();
        --m_busy;
    }
}

bool SimDriverCore::isAttached(int device)
{
    CriticalSectionLocker lock(&m_lock);
    return m_slots.at(std::size_t(device)).present;
}

int SimDriverCore::currentGeneration(int device)
{
    CriticalSectionLocker lock(&m_lock);
    // A device number out of range gives -1 here, whereas isAttached() throws from at().
    if (device < 0 || std::size_t(device) >= m_slots.size() || isShutdownLocked())
        return -1;
    const Slot &s = m_slots[std::size_t(device)];
    return s.present ? s.generation : -1;
}

HRESULT SimDriverCore::currentPort(int device, IUsbBulkPort **port, int *generation)
{
    *port = nullptr;
    // The lock is released again before the port is asked for, so the generation read here is
    // passed along to name exactly this attachment.
    const int current = currentGeneration(device);
    if (current < 0)
        return E_FAIL;
    // Fails by itself when the device left in between.
    const HRESULT hr = this->port({device, current}, 0, port);
    if (SUCCEEDED(hr) && generation)
        *generation = current;
    return hr;
}

int SimDriverCore::writeCount()
{
    CriticalSectionLocker lock(&m_lock);
    return m_writes;
}

int SimDriverCore::notificationCount()
{
    CriticalSectionLocker lock(&m_lock);
    return m_notifications;
}

bool SimDriverCore::isIdle()
{
    CriticalSectionLocker lock(&m_lock);
    if (!m_inbox.empty() || hasCompletionsLocked() || !m_lateCompletions.empty())
        return false;
    for (const auto &[due, item] : m_schedule) {
        // A pending return does not count as work: a device that is away for a restart leaves the
        // driver idle, while a reply not yet due does not.
        if (!item.isReturn)
            return false;
    }
    for (const Slot &s : m_slots) {
        if (!s.outgoing.empty())
            return false;
    }
    return true;
}
