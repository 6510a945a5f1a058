#pragma once

#include "devicesource.h"
#include "transportkit/deviceobservers.h"
#include "platform/win32.h"
#include "driverinterface/usbbulkport.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

class BulkPort;
class IntervalThread;

// What every driver behind the generic service, device and port shares: the lock, the worker
// threads, the queue of finished writes, the port objects handed out, the notices of devices
// coming and going, and the shutdown after which objects the updater still holds fail. A driver
// supplies its device list and how bytes go out and come in; everything it overrides runs under
// the lock.
class DriverCore : public DeviceSource, public std::enable_shared_from_this<DriverCore>
{
public:
    virtual ~DriverCore();

    DriverCore(const DriverCore &) = delete;
    DriverCore &operator=(const DriverCore &) = delete;

    void startWorkers();
    // Stops the workers and lets go of every object; from then on everything fails. Not from a
    // worker. Drivers call it from their own destructor, while their state is still whole.
    void shutdown();

    using Listed = DeviceEntry;
    // The device list as it stands; empty once shut down.
    HRESULT list(std::vector<Listed> *devices) override;
    // Indexes the list as it stands now.
    HRESULT device(const std::vector<Listed> &listed, ULONG index, IUsbBulkDevice **device) override;
    std::shared_ptr<DeviceObservers> deviceObservers() override;

    // For the objects; each fails for an attachment that has ended.
    HRESULT portCount(const Attachment &a, ULONG *count);
    HRESULT port(const Attachment &a, ULONG index, IUsbBulkPort **port);
    HRESULT write(BulkPort *port, ULONG length, void *block, void *context);
    // A port's receive observer came.
    void receiverRegistered();
    void countMisusedWrite();

    // Writes refused because their context was not their block.
    int misusedWriteCount();

protected:
    struct Worker
    {
        int intervalMs; // -1: woken only
        const char *name;
        std::function<void()> step;
    };

    struct Completion
    {
        BulkPort *port; // referenced
        void *block;
        void *context;
        ULONG length;
    };

    // hotplug: services offer the notices of devices coming and going. notConnected: what an
    // object of an attachment that has ended answers.
    DriverCore(bool hotplug, HRESULT notConnected);

    virtual std::vector<Worker> workers() = 0;
    virtual void listLocked(std::vector<Listed> *list) = 0;
    // Whether the attachment is still in the list; the core has checked for shutdown.
    virtual bool isCurrentLocked(const Attachment &a) const = 0;
    virtual ULONG portCountLocked(const Attachment &a) const = 0;
    // Takes the block for good (queueing its completion) or refuses it.
    virtual HRESULT writeLocked(BulkPort *port, ULONG length, void *block, void *context) = 0;
    virtual void receiverRegisteredLocked() {}
    // At shutdown, the driver drops its own state; writes it held back go to *unheard.
    virtual void shutdownLocked(std::deque<Completion> *unheard) = 0;

    bool isShutdownLocked() const { return m_shutdown; }
    void wakeLocked(std::size_t worker);
    // The port handed out for the attachment, or null.
    BulkPort *heldPortLocked(const Attachment &a, ULONG index) const;
    // Lets go of the ports of a device that left, for release outside the lock.
    void dropPortsLocked(int slot, std::vector<IUnknown *> *release);
    // The completion's port is referenced by the caller; runCompletions() lets go of it.
    void queueCompletionLocked(const Completion &completion);
    bool hasCompletionsLocked() const { return !m_completions.empty() || m_busy > 0; }
    // A worker's step: hands each finished write to its port's observer, without the lock.
    void runCompletions();
    // Told in order by tellNotices(), without the lock.
    void noticeLocked(bool arrived, const DeviceIdentity &device);
    void tellNotices();

    static void releaseAll(std::vector<IUnknown *> &objects);

    mutable CRITICAL_SECTION m_lock;
    // Pieces or completions taken out and not yet handed over; drivers count their own too.
    int m_busy = 0;

private:
    struct Notice
    {
        bool arrived;
        DeviceIdentity device;
    };

    const bool m_hotplug;
    const HRESULT m_notConnected;
    bool m_shutdown = false;
    std::vector<std::unique_ptr<IntervalThread>> m_workers;
    // One port object per attachment and index: asking again gives the same one.
    std::map<std::tuple<int, int, ULONG>, BulkPort *> m_ports;
    std::deque<Completion> m_completions;
    std::vector<Notice> m_notices;
    DeviceObservers m_deviceObservers;
    int m_misusedWrites = 0;
};
