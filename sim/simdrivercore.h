#pragma once

#include "messages/bytevector.h"
#include "platform/win32.h"
#include "port/usbbulkport.h"
#include "simconfig.h"
#include "simdevice.h"
#include "driver/devicelog.h"
#include "driver/deviceobservers.h"

#include <QElapsedTimer>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

class IntervalThread;
class SimUsbPort;

// One stay of one device in the device list. A simulated device that restarts comes back as a
// new attachment; the objects handed out for the old one fail from then on.
struct SimAttachment
{
    bool simulated = false;
    int slot = 0;       // simulated device or other device, by kind
    int generation = 0; // simulated devices only
};

// The simulated driver's state and its three worker threads: "SimDevice" runs the devices and
// their timed events, "SimRx" reports received bytes, "SimDone" reports finished writes.
// Shared by the driver's objects, which may outlive the driver itself and then fail.
class SimDriverCore : public std::enable_shared_from_this<SimDriverCore>
{
public:
    explicit SimDriverCore(const SimConfig &config);
    ~SimDriverCore();

    SimDriverCore(const SimDriverCore &) = delete;
    SimDriverCore &operator=(const SimDriverCore &) = delete;

    void startWorkers();
    // Stops the workers and lets go of every object; from then on writes fail. Not from a worker.
    void shutdown();

    const SimConfig &config() const { return m_config; }
    DeviceLog &log() { return m_log; }
    bool logFileOpen() const { return m_logFileOpen; }

    // The device list as it stands: other devices first, then the simulated ones present.
    std::vector<SimAttachment> attachments();
    static DeviceIdentity identityOf(const SimAttachment &a, std::uint16_t vendorId, std::uint16_t productId);
    static void fillRecord(const SimAttachment &a, std::uint16_t vendorId, std::uint16_t productId,
                           UsbBulkDeviceInfo *record);
    // Where the services register the observers of simulated devices leaving and coming back; null
    // without hotplug. Keeps the core alive.
    std::shared_ptr<DeviceObservers> deviceObservers();
    std::uint16_t vendorId(const SimAttachment &a) const;
    std::uint16_t productId(const SimAttachment &a) const;

    // Fails for an attachment that has ended.
    HRESULT portCount(const SimAttachment &a, ULONG *count);
    HRESULT port(const SimAttachment &a, ULONG index, IUsbBulkPort **port);

    // The port's Write: copies the bytes for the device, queues the completion.
    HRESULT write(SimUsbPort *port, const SimAttachment &a, ULONG length, const void *block, void *context);

    // Pulls a simulated device's cable or plugs it in; see SimDriver::setPlugged.
    void setPlugged(int device, bool plugged);

    // Worker steps.
    void runDevices();
    void runDeliveries();
    void runCompletions();

    // Inspection for tests and tools; each under the lock.
    int simulatedDeviceCount() const { return int(m_slots.size()); }
    bool isAttached(int device);
    // The generation of a simulated device's attachment while it is in the list, else -1.
    int currentGeneration(int device);
    // The port of a simulated device's current attachment; E_FAIL while it is away.
    HRESULT currentPort(int device, IUsbBulkPort **port, int *generation);
    template<typename Fn>
    auto withDevice(int device, Fn fn)
    {
        CriticalSectionLocker lock(&m_lock);
        return fn(static_cast<const SimDevice &>(*m_slots.at(std::size_t(device)).device));
    }
    int writeCount();
    void countMisusedWrite();
    int misusedWriteCount();
    int notificationCount();
    // Nothing waits in the driver: no bytes for a device, no timed event, no reply or completion.
    bool isIdle();

private:
    struct Slot
    {
        std::unique_ptr<SimDevice> device;
        bool present = true;
        int generation = 0;
        SimUsbPort *port = nullptr; // the driver's reference to the current attachment's port
        qint64 lastReplyDue = 0;    // with jitter, no reply is scheduled before the one before it
        qint64 readyAt = 0;         // the device ignores requests until then, on m_clock
    };

    struct Written
    {
        int slot;
        int generation;
        ByteVector bytes;
    };

    struct Scheduled
    {
        bool isReturn = false;
        int slot = 0;
        int generation = 0;
        ByteVector message;
    };

    struct Completion
    {
        SimUsbPort *port; // referenced
        void *block;
        void *context;
        ULONG length;
    };

    struct DeviceNotice
    {
        bool arrived;
        DeviceIdentity device;
    };

    bool isCurrent(const SimAttachment &a) const;
    void noticeLocked(bool arrived, int slot);
    void leave(int slot, int delayMs, qint64 now, std::vector<IUnknown *> *release);
    void appearLocked(int slot, qint64 now);
    std::vector<ByteVector> cut(std::deque<ByteVector> *messages);
    void wakeLocked(std::unique_ptr<IntervalThread> &worker);
    void releaseLateCompletionsLocked(const SimUsbPort *port);
    // Writes the first device's state to its file when it changed since the last write.
    void saveStateLocked();

    const SimConfig m_config;
    DeviceLog m_log;
    QElapsedTimer m_clock;

    CRITICAL_SECTION m_lock;
    bool m_shutdown = false;
    std::vector<Slot> m_slots;
    std::vector<std::vector<SimUsbPort *>> m_otherPorts; // per other device, created on demand
    std::vector<Written> m_inbox;
    std::multimap<qint64, Scheduled> m_schedule;
    std::deque<Completion> m_completions;
    // Held back by the latecompletion fault until the device's next reply reaches their port.
    std::vector<Completion> m_lateCompletions;
    // Told on the device worker, outside the lock, in the order they happened.
    std::vector<DeviceNotice> m_notices;
    DeviceObservers m_deviceObservers;
    std::mt19937 m_random;
    int m_writes = 0;
    int m_misusedWrites = 0; // writes refused because their context was not their block
    int m_notifications = 0;
    int m_busy = 0; // pieces or completions taken out and not yet handed over
    bool m_logFileOpen = false;
    int m_savedStateRevision = -1;
    bool m_lastSaveFailed = false;

    std::unique_ptr<IntervalThread> m_deviceWorker;
    std::unique_ptr<IntervalThread> m_rxWorker;
    std::unique_ptr<IntervalThread> m_doneWorker;
};
