#pragma once

#include "port/usbbulkport.h"

#include <QString>

#include <cstdint>

// The layout of a device record past the vendor and product ids, as our USB service fills it and
// the updater reads it to tell two attached devices apart. All multi-byte fields are
// little-endian; unused bytes are zero.
//
//   offset  size  field
//   0       1     record layout, kLayoutVersion
//   1       1     bus number
//   2       1     device address on that bus (changes when the device re-enumerates)
//   3       1     port path depth, 0 to 7
//   4       7     port numbers from the root hub down
//   11      1     speed as libusb numbers it (1 low, 2 full, 3 high, 4 super, 5 super plus)
//   12      1     number of ports the service offers for the device
//   16      2     USB vendor id
//   18      2     USB product id
//   20      2     device release number (bcdDevice)
//   24      128   serial number, NUL-terminated, as the kernel read it at enumeration; empty
//                 when the device has none
namespace DeviceRecord {

constexpr std::uint8_t kLayoutVersion = 1;
constexpr int kBusOffset = 1;
constexpr int kAddressOffset = 2;
constexpr int kPortDepthOffset = 3;
constexpr int kPortNumbersOffset = 4;
constexpr int kMaxPortDepth = 7;
constexpr int kSpeedOffset = 11;
constexpr int kPortCountOffset = 12;
constexpr int kReleaseOffset = 20;
constexpr int kSerialOffset = 24;
constexpr int kSerialSize = 128;

quint16 vendorId(const UsbBulkDeviceInfo &record);
quint16 productId(const UsbBulkDeviceInfo &record);
// "1-1.4" in the kernel's naming: bus, then the port path. It stays when the device re-enumerates.
QString busPath(const UsbBulkDeviceInfo &record);
QString serialNumber(const UsbBulkDeviceInfo &record);

} // namespace DeviceRecord
