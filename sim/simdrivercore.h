#pragma once

#include "messages/bytevector.h"
#include "platform/win32.h"
#include "driverinterface/usbbulkport.h"
#include "simconfig.h"
#include "simdevice.h"
#include "transportkit/devicelog.h"
#include "transportkit/drivercore.h"

#include <QElapsedTimer>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

// The simulated driver on the driver kit, with three worker threads: "SimDevice" runs the devices
// and their timed events, "SimRx" reports received bytes, "SimDone" reports finished writes. Its
// list's slots are the simulated devices first, then the other devices; a simulated device that
// restarts comes back as a new attachment.
class SimDriverCore final : public DriverCore
{
public:
    explicit SimDriverCore(const SimConfig &config);
    ~SimDriverCore() override;

    const SimConfig &config() const { return m_config; }
    DeviceLog &log() { return m_log; }
    bool logFileOpen() const { return m_logFileOpen; }

    // Pulls a simulated device's cable or plugs it in; see SimDriver::setPlugged.
    void setPlugged(int device, bool plugged);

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
    int notificationCount();
    // Nothing waits in the driver: no bytes for a device, no timed event, no reply or completion.
    bool isIdle();

protected:
    std::vector<Worker> workers() override;
    void listLocked(std::vector<Listed> *list) override;
    bool isCurrentLocked(const Attachment &a) const override;
    ULONG portCountLocked(const Attachment &a) const override;
    HRESULT writeLocked(BulkPort *port, ULONG length, void *block, void *context) override;
    void shutdownLocked(std::deque<Completion> *unheard) override;

private:
    enum WorkerIndex { DeviceWorker, RxWorker, DoneWorker };

    struct Slot
    {
        std::unique_ptr<SimDevice> device;
        bool present = true;
        int generation = 0;
        std::deque<ByteVector> outgoing; // replies waiting for delivery to the current attachment
        qint64 lastReplyDue = 0;         // with jitter, no reply is scheduled before the one before it
        qint64 readyAt = 0;              // the device ignores requests until then, on m_clock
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

    void runDevices();
    void runDeliveries();
    bool isSimulated(const Attachment &a) const { return std::size_t(a.slot) < m_slots.size(); }
    const SimOtherDevice &otherDevice(const Attachment &a) const;
    DeviceIdentity identityOf(const Attachment &a) const;
    void noticeLocked(bool arrived, int slot);
    void leave(int slot, int delayMs, qint64 now, std::vector<IUnknown *> *release);
    void appearLocked(int slot, qint64 now);
    std::vector<ByteVector> cut(std::deque<ByteVector> *messages);
    void releaseLateCompletionsLocked(const BulkPort *port);
    // Writes the first device's state to its file when it changed since the last write.
    void saveStateLocked();

    const SimConfig m_config;
    DeviceLog m_log;
    QElapsedTimer m_clock;

    std::vector<Slot> m_slots;
    std::vector<Written> m_inbox;
    std::multimap<qint64, Scheduled> m_schedule;
    // Held back by the latecompletion fault until the device's next reply reaches their port.
    std::vector<Completion> m_lateCompletions;
    std::mt19937 m_random;
    int m_writes = 0;
    int m_notifications = 0;
    bool m_logFileOpen = false;
    int m_savedStateRevision = -1;
    bool m_lastSaveFailed = false;
};
