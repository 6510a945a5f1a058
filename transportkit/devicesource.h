#pragma once

#include "driverinterface/devicerecord.h"
#include "driverinterface/usbbulkport.h"

#include <memory>
#include <vector>

class DeviceObservers;

// One stay of one device in a driver's list. A device that leaves and comes back is a new
// attachment; the objects handed out for the old one fail from then on.
struct Attachment
{
    int slot = 0;       // the driver's own numbering of its devices
    int generation = 0; // counts the device's returns
};

// One device of a listing, as a service hands it out.
struct DeviceEntry
{
    Attachment attachment;
    DeviceIdentity identity;
    // What the driver keeps of the device until its service lists again; may be null.
    std::shared_ptr<void> held;
};

// Where the generic service (BulkService) finds a driver's devices: a driver supplies its list
// and the device objects, the service does the rest of the interface.
class DeviceSource
{
public:
    virtual ~DeviceSource() = default;

    // Where the services register their observers of devices coming and going; null without
    // hotplug. Keeps what they need alive.
    virtual std::shared_ptr<DeviceObservers> deviceObservers() = 0;
    // The list as it stands.
    virtual HRESULT list(std::vector<DeviceEntry> *devices) = 0;
    // The device at index; listed is what this service's last listing handed out.
    virtual HRESULT device(const std::vector<DeviceEntry> &listed, ULONG index, IUsbBulkDevice **device) = 0;
};
