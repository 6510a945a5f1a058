#pragma once

#include "platform/com.h"
#include "portconnection.h"
#include "driverinterface/devicerecord.h"

#include <QList>
#include <QString>

#include <vector>

// One device with the wanted ids in the driver's list.
struct ListedDevice
{
    ULONG index = 0; // in the driver's device list
    DeviceIdentity identity;
};

// The devices with these ids in the service's list, in its order; false when the service gave
// no list.
bool listDevices(IUsbBulkPortService *service, quint16 vendorId, quint16 productId, std::vector<ListedDevice> *devices);

// One device of the wanted model in the driver's list.
struct AttachedDevice
{
    ULONG index = 0;      // in the driver's device list
    QString place;        // DeviceIdentity::location(): a bus path, "1-1.4", for a USB device
    QString serialNumber; // empty when the device has none
    HRESULT openResult = S_OK; // S_OK when a port opened or none was tried, else the refusal
};

// Every attached device with these ids, in the driver's order. With tryOpening, each is opened
// and closed again, so that a person learns whether this user can use it before an update
// starts. False when the driver's service is missing.
bool listAttachedDevices(quint16 vendorId, quint16 productId, bool tryOpening, QList<AttachedDevice> *devices);
