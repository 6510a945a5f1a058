#pragma once

#include "port/devicerecord.h"

struct libusb_device;

namespace UsbDeviceRecord {

// The record of port/devicerecord.h for a libusb device. Reads nothing from the device itself:
// the serial number comes from sysfs, so that listing never waits on a device.
void fill(libusb_device *device, int portCount, UsbBulkDeviceInfo *record);

} // namespace UsbDeviceRecord
