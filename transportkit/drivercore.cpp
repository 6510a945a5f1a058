/*
 * Shares out what drivers have in common: ports, queued completions, hotplug notices and worker
 * threads. Methods ending in Locked expect m_lock to be held and leave the device's own details to
 * the driver. Work that calls observers or releases objects is first collected under the lock and
 * then done outside it. The ports it holds refer back to the core, so shutdown must be called to
 * break that circle before the core can be destroyed.
 */
#include "drivercore.h"

#include "bulkobjects.h"
#include "workers/intervalthread.h"

#include <new>

namespace {

// One of the driver's threads: runs its step each time it wakes.
class CoreWorker : public IntervalThread
{
public:
    CoreWorker(int interval, const char *name, std::function<void()> step)
        : IntervalThread(interval, name)
        , m_step(std::move(step))
    {
        // Started here and not in the base, since the thread calls process, which needs this class
        // and m_step complete.
        start();
    }
    // Stopped before m_step is destroyed, as a step may still be running.
    ~CoreWorker() override { stop(); }

protected:
    void process() override { m_step(); }

private:
    const std::function<void()> m_step;
};

} // namespace

DriverCore::DriverCore(bool hotplug, HRESULT notConnected)
    : m_hotplug(hotplug)
    , m_notConnected(notConnected)
{
    InitializeCriticalSection(&m_lock);
}

DriverCore::~DriverCore()
{
    DeleteCriticalSection(&m_lock);
}

void DriverCore::startWorkers()
{
    CriticalSectionLocker lock(&m_lock);
    // A second call does nothing, and neither does one after shutdown.
    if (m_shutdown || !m_workers.empty())
        return;
    // Each thread starts as it is created; a step that takes the lock waits until the whole list
    // is filled.
    for (Worker &w : workers())
        m_workers.push_back(std::make_unique<CoreWorker>(w.intervalMs, w.name, std::move(w.step)));
}

void DriverCore::shutdown()
{
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        // Set before the workers stop, so that calls arriving meanwhile are turned away and a
        // second shutdown returns at once.
        m_shutdown = true;
    }
    // Workers take the lock in their steps; they are stopped outside it. From here on nobody
    // wakes them, so they may go.
    m_workers.clear();

    std::vector<IUnknown *> release;
    std::deque<Completion> completions;
    {
        CriticalSectionLocker lock(&m_lock);
        for (const auto &[key, port] : m_ports)
            release.push_back(port);
        m_ports.clear();
        completions.swap(m_completions);
        // Receives the completions already queued, so the driver can add blocks it still holds and
        // have them freed below with the rest.
        shutdownLocked(&completions);
        m_notices.clear();
    }
    // Nobody will hear of these writes any more; their blocks are the driver's to free.
    for (const Completion &c : completions) {
        CoTaskMemFree(c.block);
        // Each queued completion owns a reference to its port, given back here or in
        // runCompletions.
        release.push_back(c.port);
    }
    releaseAll(release);
}

HRESULT DriverCore::list(std::vector<Listed> *devices)
{
    CriticalSectionLocker lock(&m_lock);
    devices->clear();
    // After shutdown the list is empty, yet the call succeeds.
    if (!m_shutdown)
        listLocked(devices);
    return S_OK;
}

HRESULT DriverCore::device(const std::vector<Listed> &listed, ULONG index, IUsbBulkDevice **device)
{
    Q_UNUSED(listed);
    // A device that left since the listing is not handed out.
    std::vector<Listed> current;
    // index is looked up in a list taken now, so one past its present end fails.
    list(&current);
    if (index >= current.size())
        return E_FAIL;
    *device = new (std::nothrow) BulkDevice(shared_from_this(), current[index].attachment);
    return *device ? S_OK : E_OUTOFMEMORY;
}

std::shared_ptr<DeviceObservers> DriverCore::deviceObservers()
{
    if (!m_hotplug)
        return nullptr;
    // Points at the member but shares ownership of the whole core, so whoever holds the observers
    // keeps the core alive.
    return std::shared_ptr<DeviceObservers>(shared_from_this(), &m_deviceObservers);
}

HRESULT DriverCore::portCount(const Attachment &a, ULONG *count)
{
    CriticalSectionLocker lock(&m_lock);
    *count = 0;
    // Slot and generation must both match: an object for slot 0, generation 0 fails once that
    // device is back as generation 1.
    if (m_shutdown || !isCurrentLocked(a))
        return m_notConnected;
    *count = portCountLocked(a);
    return S_OK;
}

HRESULT DriverCore::port(const Attachment &a, ULONG index, IUsbBulkPort **port)
{
    *port = nullptr;
    CriticalSectionLocker lock(&m_lock);
    if (m_shutdown || !isCurrentLocked(a))
        return m_notConnected;
    if (index >= portCountLocked(a))
        return E_FAIL;
    // Asking again for the same port of the same attachment gives the same object. The lookup
    // inserts a null entry when there is none, which is why a failed allocation erases it again.
    BulkPort *&held = m_ports[{a.slot, a.generation, index}];
    if (!held) {
        held = new (std::nothrow) BulkPort(shared_from_this(), a);
        if (!held) {
            m_ports.erase({a.slot, a.generation, index});
            return E_OUTOFMEMORY;
        }
    }
    // This reference is the caller's; the one from creation stays with the map until
    // dropPortsLocked or shutdown.
    held->AddRef();
    *port = held;
    return S_OK;
}

HRESULT DriverCore::write(BulkPort *port, ULONG length, void *block, void *context)
{
    CriticalSectionLocker lock(&m_lock);
    return writeLocked(port, length, block, context);
}

void DriverCore::receiverRegistered()
{
    CriticalSectionLocker lock(&m_lock);
    if (!m_shutdown)
        receiverRegisteredLocked();
}

void DriverCore::countMisusedWrite()
{
    CriticalSectionLocker lock(&m_lock);
    ++m_misusedWrites;
}

int DriverCore::misusedWriteCount()
{
    CriticalSectionLocker lock(&m_lock);
    return m_misusedWrites;
}

void DriverCore::wakeLocked(std::size_t worker)
{
    // Once shut down the workers are being stopped and cleared outside the lock.
    if (!m_shutdown && worker < m_workers.size())
        m_workers[worker]->wake();
}

BulkPort *DriverCore::heldPortLocked(const Attachment &a, ULONG index) const
{
    // find, unlike the lookup in port, adds no empty entry. The result carries no reference of its
    // own, so take one before giving up the lock if it is needed longer.
    const auto found = m_ports.find({a.slot, a.generation, index});
    return found == m_ports.end() ? nullptr : found->second;
}

// Moves the map's references for every generation of the slot into release. The caller gives them
// up after unlocking, because a port's last Release also drops its share of the core.
void DriverCore::dropPortsLocked(int slot, std::vector<IUnknown *> *release)
{
    for (auto it = m_ports.begin(); it != m_ports.end();) {
        if (std::get<0>(it->first) == slot) {
            release->push_back(it->second);
            it = m_ports.erase(it);
        } else {
            ++it;
        }
    }
}

void DriverCore::queueCompletionLocked(const Completion &completion)
{
    m_completions.push_back(completion);
}

void DriverCore::runCompletions()
{
    std::deque<Completion> completions;
    {
        CriticalSectionLocker lock(&m_lock);
        if (m_shutdown)
            return;
        completions.swap(m_completions);
        // Counted in the same hold of the lock that empties the queue, so a completion is at all
        // times either queued or in m_busy. Three taken raise it by 3, and each lowers it by 1
        // when done.
        m_busy += int(completions.size());
    }
    for (const Completion &c : completions) {
        // Without an observer to hand it to, the block is ours.
        if (!c.port->complete(c.context, c.length))
            CoTaskMemFree(c.block);
        // Comes before the lock is taken, and m_busy falls last, when observer, block and port are
        // finished with.
        c.port->Release();
        CriticalSectionLocker lock(&m_lock);
        --m_busy;
    }
}

void DriverCore::noticeLocked(bool arrived, const DeviceIdentity &device)
{
    if (m_hotplug)
        m_notices.push_back({arrived, device});
}

void DriverCore::tellNotices()
{
    std::vector<Notice> notices;
    {
        CriticalSectionLocker lock(&m_lock);
        // Takes the notices in the order they were queued; ones added during the calls wait for
        // the next run.
        notices.swap(m_notices);
    }
    // Observers are called without the driver's lock.
    for (const Notice &n : notices)
        m_deviceObservers.notify(n.arrived, n.device);
}

void DriverCore::releaseAll(std::vector<IUnknown *> &objects)
{
    for (IUnknown *o : objects) {
        if (o)
            o->Release();
    }
    // Emptied so that a second pass over the same vector cannot release anything twice.
    objects.clear();
}
