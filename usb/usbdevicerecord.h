#pragma once

#include "driverinterface/devicerecord.h"

struct libusb_device;

namespace UsbDeviceRecord {

// What a libusb device tells of itself. Reads nothing from the device itself: the serial number
// comes from sysfs, so that listing never waits on a device.
DeviceIdentity identityOf(libusb_device *device, int portCount);
// Only where it is: bus, port path and address. Asks nothing of the system.
DeviceIdentity placeOf(libusb_device *device);

} // namespace UsbDeviceRecord
