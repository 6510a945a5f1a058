#pragma once

#include "messages/bytevector.h"
#include "transportkit/serviceregistration.h"
#include "platform/com.h"
#include "simconfig.h"
#include "simdevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class DeviceLog;
class IUsbBulkPort;
class SimDriverCore;

// The simulated driver as a whole: a bulk-port service over simulated devices, created by the
// updater through the class registry exactly as the real driver would be. Owns the driver's
// threads; objects the updater still holds when it is destroyed fail from then on.
class SimDriver
{
public:
    explicit SimDriver(const SimConfig &config = SimConfig());
    ~SimDriver();

    SimDriver(const SimDriver &) = delete;
    SimDriver &operator=(const SimDriver &) = delete;

    // Registers the service's factory under CLSID_UsbBulkPortService; undone by uninstall()
    // and by destruction.
    void install();
    void uninstall();
    // A new service object queried for iid, as the registered factory makes it.
    HRESULT createService(const IID &iid, void **object);

    const SimConfig &config() const;
    DeviceLog &log();
    // False when a log file was asked for and could not be opened.
    bool logFileOpen() const;

    // Inspection, callable from any thread; device counts the simulated devices from 0.
    int deviceCount() const;
    bool isAttached(int device = 0) const;
    bool isGone(int device = 0) const;
    SimDevice::Mode mode(int device = 0) const;
    std::vector<SimAreaVersion> versions(int device = 0) const;
    std::map<std::uint16_t, ByteVector> flash(int device = 0) const;
    ByteVector flashSector(std::uint16_t number, int device = 0) const;
    int requestCount(int commandId, int device = 0) const;
    int refusedCount(int device = 0) const;
    std::size_t strayBytes(int device = 0) const;
    int writeCount() const;
    // Writes refused because their context was not the block itself: always 0 for a sound host.
    int misusedWriteCount() const;
    // Receive notifications made so far.
    int notificationCount() const;
    // Nothing written is waiting for the device, and no reply or completion is on its way.
    bool isIdle() const;

    // For a host of the simulated devices on another transport (the USB testbed): the number of
    // a simulated device's current attachment, -1 while it is away. Each return from a leave is
    // a new attachment with a new number.
    int attachment(int device = 0) const;
    // The current attachment's port, as GetDevice and GetPort give it, with the attachment's
    // number; E_FAIL while the device is away.
    HRESULT attachedPort(int device, IUsbBulkPort **port, int *attachment = nullptr);
    // Pulls a simulated device's cable (plugged false) or plugs it in, as the USB testbed's --plug
    // and --unplug do. Unplugged, it leaves the list and stays away, even from a restart it was
    // in; plugged in while away, it appears as back from a restart, a new attachment. A device
    // keeps its state either way.
    void setPlugged(int device, bool plugged);

private:
    std::shared_ptr<SimDriverCore> m_core;
    ServiceRegistration m_registration;
};
