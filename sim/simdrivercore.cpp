#include "simdrivercore.h"

#include "port/devicerecord.h"
#include "port/intervalthread.h"
#include "replygaps.h"
#include "simusbobjects.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// One of the driver's threads: runs one step of the core each time it wakes.
class SimWorker : public IntervalThread
{
public:
    SimWorker(int interval, const char *name, SimDriverCore *core, void (SimDriverCore::*step)())
        : IntervalThread(interval, name)
        , m_core(core)
        , m_step(step)
    {
        start();
    }
    ~SimWorker() override { stop(); }

protected:
    void process() override { (m_core->*m_step)(); }

private:
    SimDriverCore *const m_core;
    void (SimDriverCore::*const m_step)();
};

// Timed events are looked at this often; far below every delay the updater cares about.
constexpr int kDeviceTickMs = 5;
// Deliveries are woken by the device worker; the interval only catches a wake in between.
constexpr int kRxTickMs = 50;
// A seeded cut keeps a piece this short in 2 of 5 cases, else it joins what is queued.
constexpr int kShortPieceMax = 16;

void releaseAll(std::vector<IUnknown *> &objects)
{
    for (IUnknown *o : objects) {
        if (o)
            o->Release();
    }
    objects.clear();
}

} // namespace

SimDriverCore::SimDriverCore(const SimConfig &config)
    : m_config(config)
    , m_random(config.chunkSeed)
{
    InitializeCriticalSection(&m_lock);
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
    m_otherPorts.resize(m_config.otherDevices.size());
    saveStateLocked();
}

SimDriverCore::~SimDriverCore()
{
    shutdown();
    DeleteCriticalSection(&m_lock);
}

void SimDriverCore::startWorkers()
{
    CriticalSectionLocker lock(&m_lock);
    if (m_shutdown || m_deviceWorker)
        return;
    m_deviceWorker.reset(new SimWorker(kDeviceTickMs, "SimDevice", this, &SimDriverCore::runDevices));
    m_rxWorker.reset(new SimWorker(kRxTickMs, "SimRx", this, &SimDriverCore::runDeliveries));
    m_doneWorker.reset(new SimWorker(-1, "SimDone", this, &SimDriverCore::runCompletions));
}

void SimDriverCore::shutdown()
{
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        m_shutdown = true;
    }
    // Workers take the lock in their steps; they are stopped outside it. From here on nobody
    // wakes them, so the pointers may go.
    m_deviceWorker.reset();
    m_rxWorker.reset();
    m_doneWorker.reset();

    std::vector<IUnknown *> release;
    std::deque<Completion> completions;
    {
        CriticalSectionLocker lock(&m_lock);
        for (Slot &s : m_slots) {
            if (s.port) {
                s.port->outgoing.clear();
                release.push_back(s.port);
                s.port = nullptr;
            }
        }
        for (auto &ports : m_otherPorts) {
            release.insert(release.end(), ports.begin(), ports.end());
            ports.clear();
        }
        completions.swap(m_completions);
        completions.insert(completions.end(), m_lateCompletions.begin(), m_lateCompletions.end());
        m_lateCompletions.clear();
        m_schedule.clear();
        m_inbox.clear();
    }
    // Nobody will hear of these writes any more; their blocks are the driver's to free.
    for (const Completion &c : completions) {
        CoTaskMemFree(c.block);
        release.push_back(c.port);
    }
    releaseAll(release);
}

std::vector<SimAttachment> SimDriverCore::attachments()
{
    CriticalSectionLocker lock(&m_lock);
    std::vector<SimAttachment> list;
    for (std::size_t i = 0; i < m_config.otherDevices.size(); ++i)
        list.push_back({ false, int(i), 0 });
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].present)
            list.push_back({ true, int(i), m_slots[i].generation });
    }
    return list;
}

DeviceIdentity SimDriverCore::identityOf(const SimAttachment &a, std::uint16_t vendorId, std::uint16_t productId)
{
    DeviceIdentity identity;
    identity.vendorId = vendorId;
    identity.productId = productId;
    // Plugged in side by side on bus 1, other devices after ours; like a real device, a simulated
    // one keeps its port and gets a new address each time it comes back.
    identity.bus = 1;
    identity.ports = {static_cast<quint8>(a.slot + (a.simulated ? 1 : 101))};
    identity.address = static_cast<quint8>(a.generation + 1);
    if (a.simulated)
        identity.serialNumber = QByteArray("SIM") + QByteArray::number(a.slot + 1).rightJustified(4, '0');
    return identity;
}

void SimDriverCore::fillRecord(const SimAttachment &a, std::uint16_t vendorId, std::uint16_t productId,
                               UsbBulkDeviceInfo *record)
{
    DeviceRecord::fill(identityOf(a, vendorId, productId), record);
}

std::shared_ptr<DeviceObservers> SimDriverCore::deviceObservers()
{
    if (!m_config.hotplug)
        return nullptr;
    return std::shared_ptr<DeviceObservers>(shared_from_this(), &m_deviceObservers);
}

void SimDriverCore::noticeLocked(bool arrived, int slot)
{
    const SimAttachment a{ true, slot, m_slots.at(std::size_t(slot)).generation };
    m_notices.push_back({ arrived, identityOf(a, vendorId(a), productId(a)) });
}

std::uint16_t SimDriverCore::vendorId(const SimAttachment &a) const
{
    return a.simulated ? SimConfig::kVendorId : m_config.otherDevices.at(std::size_t(a.slot)).vendorId;
}

std::uint16_t SimDriverCore::productId(const SimAttachment &a) const
{
    return a.simulated ? SimConfig::kProductId : m_config.otherDevices.at(std::size_t(a.slot)).productId;
}

bool SimDriverCore::isCurrent(const SimAttachment &a) const
{
    if (m_shutdown)
        return false;
    if (!a.simulated)
        return true;
    const Slot &s = m_slots.at(std::size_t(a.slot));
    return s.present && s.generation == a.generation;
}

HRESULT SimDriverCore::portCount(const SimAttachment &a, ULONG *count)
{
    CriticalSectionLocker lock(&m_lock);
    *count = 0;
    if (!isCurrent(a))
        return E_FAIL;
    *count = a.simulated ? 1 : ULONG(std::max(0, m_config.otherDevices.at(std::size_t(a.slot)).portCount));
    return S_OK;
}

HRESULT SimDriverCore::port(const SimAttachment &a, ULONG index, IUsbBulkPort **port)
{
    *port = nullptr;
    CriticalSectionLocker lock(&m_lock);
    if (!isCurrent(a))
        return E_FAIL;
    SimUsbPort **held = nullptr;
    if (a.simulated) {
        if (index != 0)
            return E_FAIL;
        held = &m_slots.at(std::size_t(a.slot)).port;
    } else {
        std::vector<SimUsbPort *> &ports = m_otherPorts.at(std::size_t(a.slot));
        const int count = m_config.otherDevices.at(std::size_t(a.slot)).portCount;
        if (int(index) >= count)
            return E_FAIL;
        if (ports.size() <= index)
            ports.resize(index + 1, nullptr);
        held = &ports[index];
    }
    // One port object per attachment: asking again gives the same one.
    if (!*held) {
        *held = new (std::nothrow) SimUsbPort(shared_from_this(), a);
        if (!*held)
            return E_OUTOFMEMORY;
    }
    (*held)->AddRef();
    *port = *held;
    return S_OK;
}

HRESULT SimDriverCore::write(SimUsbPort *port, const SimAttachment &a, ULONG length, const void *block,
                             void *context)
{
    CriticalSectionLocker lock(&m_lock);
    // Once shut down, the driver that held the measurement may be gone.
    if (m_config.replyGaps && !m_shutdown)
        m_config.replyGaps->requestSubmitted(static_cast<const std::uint8_t *>(block), length);
    const int ordinal = ++m_writes;
    bool late = false;
    for (const SimFault &f : m_config.faults) {
        if (f.kind == SimFaultKind::WriteFail && f.hitsOrdinal(ordinal))
            return E_FAIL;
        late = late || (f.kind == SimFaultKind::LateCompletion && f.hitsOrdinal(ordinal));
    }
    if (!isCurrent(a))
        return E_FAIL;
    // The bytes are copied now, so the block is only held for its completion.
    if (a.simulated) {
        const auto *bytes = static_cast<const std::uint8_t *>(block);
        m_inbox.push_back({ a.slot, a.generation, ByteVector(bytes, bytes + length) });
        wakeLocked(m_deviceWorker);
    }
    port->AddRef();
    const Completion completion{ port, const_cast<void *>(block), context, length };
    if (late) {
        m_lateCompletions.push_back(completion);
    } else {
        m_completions.push_back(completion);
        wakeLocked(m_doneWorker);
    }
    // Both answers mean the block was taken; the driver uses both.
    return ordinal % 2 ? S_OK : E_PENDING;
}

void SimDriverCore::releaseLateCompletionsLocked(const SimUsbPort *port)
{
    const auto held = std::stable_partition(m_lateCompletions.begin(), m_lateCompletions.end(),
                                            [port](const Completion &c) { return c.port != port; });
    if (held == m_lateCompletions.end())
        return;
    m_completions.insert(m_completions.end(), held, m_lateCompletions.end());
    m_lateCompletions.erase(held, m_lateCompletions.end());
    wakeLocked(m_doneWorker);
}

void SimDriverCore::wakeLocked(std::unique_ptr<IntervalThread> &worker)
{
    // Once shut down the workers are being stopped and reset outside the lock.
    if (!m_shutdown && worker)
        worker->wake();
}

void SimDriverCore::leave(int slot, int delayMs, qint64 now, std::vector<IUnknown *> *release)
{
    Slot &s = m_slots.at(std::size_t(slot));
    noticeLocked(false, slot);
    s.present = false;
    ++s.generation;
    m_log.deviceLeft();
    if (s.port) {
        s.port->outgoing.clear();
        // Like a driver failing what is pending on a device that left, held writes complete now.
        releaseLateCompletionsLocked(s.port);
        release->push_back(s.port);
        s.port = nullptr;
    }
    if (delayMs >= 0) {
        Scheduled back;
        back.isReturn = true;
        back.slot = slot;
        back.generation = s.generation;
        m_schedule.emplace(now + delayMs, std::move(back));
    }
}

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
        if (m_shutdown)
            return;
        Slot &s = m_slots.at(std::size_t(device));
        const qint64 now = m_clock.elapsed();
        if (s.present && !plugged) {
            leave(device, -1, now, &release);
        } else if (!s.present) {
            // The cable decides from now on: the return a restart has pending is called off.
            ++s.generation;
            if (plugged && !s.device->isGone())
                appearLocked(device, now);
        }
        // The notices go out on the device worker.
        wakeLocked(m_deviceWorker);
    }
    releaseAll(release);
}

void SimDriverCore::saveStateLocked()
{
    if (m_config.statePath.isEmpty() || m_slots.empty())
        return;
    const SimDevice &device = *m_slots.front().device;
    if (device.stateRevision() == m_savedStateRevision)
        return;
    QString error;
    const bool saved = SimStateFile::save(m_config.statePath, device.state(), &error);
    // A full disk fails every save after the first: one warning says it.
    if (!saved && !m_lastSaveFailed)
        qWarning("%s", qPrintable(error));
    m_lastSaveFailed = !saved;
    m_savedStateRevision = device.stateRevision();
}

void SimDriverCore::runDevices()
{
    std::vector<IUnknown *> release;
    std::vector<DeviceNotice> notices;
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        std::vector<Written> inbox;
        inbox.swap(m_inbox);
        const qint64 now = m_clock.elapsed();
        for (const Written &w : inbox) {
            Slot &s = m_slots.at(std::size_t(w.slot));
            if (!s.present || s.generation != w.generation)
                continue;
            s.device->setListening(now >= s.readyAt);
            std::vector<SimEvent> events = s.device->receiveBytes(w.bytes.data(), w.bytes.size());
            if (w.slot == 0)
                saveStateLocked();
            for (SimEvent &e : events) {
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
                if (s.generation == item.generation && !s.device->isGone())
                    appearLocked(item.slot, now);
                continue;
            }
            // A reply for an attachment that ended, or that nobody opened a port for, is lost.
            if (!s.present || s.generation != item.generation || !s.port)
                continue;
            m_log.deviceToHost(item.message);
            s.port->outgoing.push_back(std::move(item.message));
            delivered = true;
        }
        if (delivered)
            wakeLocked(m_rxWorker);
        notices.swap(m_notices);
    }
    releaseAll(release);
    // Observers are called without the driver's lock; without hotplug no service registers one.
    for (const DeviceNotice &n : notices)
        m_deviceObservers.notify(n.arrived, n.device);
}

std::vector<ByteVector> SimDriverCore::cut(std::deque<ByteVector> *messages)
{
    std::vector<ByteVector> pieces;
    if (!m_config.chunking) {
        const std::size_t k = m_config.splitAt;
        for (ByteVector &m : *messages) {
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
        if (m_random() % 5 < 2)
            n = std::min<std::size_t>(left, 1 + m_random() % kShortPieceMax);
        pieces.emplace_back(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n));
        at += n;
    }
    return pieces;
}

void SimDriverCore::runDeliveries()
{
    std::vector<std::pair<SimUsbPort *, std::vector<ByteVector>>> work;
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        for (Slot &s : m_slots) {
            if (s.port && !s.port->outgoing.empty()) {
                s.port->AddRef();
                work.emplace_back(s.port, cut(&s.port->outgoing));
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

void SimDriverCore::runCompletions()
{
    std::deque<Completion> completions;
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        completions.swap(m_completions);
        m_busy += int(completions.size());
    }
    for (const Completion &c : completions) {
        // Without an observer to hand it to, the block is ours.
        if (!c.port->complete(c.context, c.length))
            CoTaskMemFree(c.block);
        c.port->Release();
        CriticalSectionLocker lock(&m_lock);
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
    if (device < 0 || std::size_t(device) >= m_slots.size() || m_shutdown)
        return -1;
    const Slot &s = m_slots[std::size_t(device)];
    return s.present ? s.generation : -1;
}

HRESULT SimDriverCore::currentPort(int device, IUsbBulkPort **port, int *generation)
{
    *port = nullptr;
    const int current = currentGeneration(device);
    if (current < 0)
        return E_FAIL;
    // Fails by itself when the device left in between.
    const HRESULT hr = this->port({ true, device, current }, 0, port);
    if (SUCCEEDED(hr) && generation)
        *generation = current;
    return hr;
}

void SimDriverCore::countMisusedWrite()
{
    CriticalSectionLocker lock(&m_lock);
    ++m_misusedWrites;
}

int SimDriverCore::misusedWriteCount()
{
    CriticalSectionLocker lock(&m_lock);
    return m_misusedWrites;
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
    if (!m_inbox.empty() || !m_completions.empty() || !m_lateCompletions.empty() || m_busy > 0)
        return false;
    for (const auto &[due, item] : m_schedule) {
        if (!item.isReturn)
            return false;
    }
    for (const Slot &s : m_slots) {
        if (s.port && !s.port->outgoing.empty())
            return false;
    }
    return true;
}
