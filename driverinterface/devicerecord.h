#pragma once

#include "driverinterface/usbbulkport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// What any driver tells of one attached device, whatever reaches it. The engine and the front
// ends read a device only through DeviceRecord::identity; a driver writes one only through
// DeviceRecord::fill.
struct DeviceIdentity
{
    quint16 vendorId = 0;
    quint16 productId = 0;
    // Where it is plugged in, in the kernel's naming: bus, then the port path, "1-1.4". It stays
    // when the device re-enumerates.
    quint8 bus = 0;
    std::vector<quint8> ports; // root hub down, at most DeviceRecord::kMaxPortDepth
    quint8 address = 0;        // changes each time the device re-enumerates
    quint8 speed = 0;          // as libusb numbers it (1 low, 2 full, 3 high, 4 super, 5 super plus)
    quint8 portCount = 0;      // ports the driver offers for the device
    quint16 release = 0;       // bcdDevice
    QByteArray serialNumber;   // empty when the device has none
    // Where it is, as a transport that does not reach it by a bus path names it; empty for a
    // device that has one.
    QString place;

    // The place, or else the bus path.
    QString location() const;
};

// The layout of a device record past the vendor and product ids. All multi-byte fields are
// little-endian; unused bytes are zero.
//
//   offset  size  field
//   0       1     record layout, kLayoutVersion
//   1       1     bus number
//   2       1     device address on that bus
//   3       1     port path depth, 0 to 7
//   4       7     port numbers from the root hub down
//   11      1     speed
//   12      1     number of ports the driver offers for the device
//   16      2     vendor id
//   18      2     product id
//   20      2     device release number (bcdDevice)
//   24      128   serial number, NUL-terminated; empty when the device has none
//   152     64    place, printable ASCII, NUL-terminated; empty for a device with a bus path
namespace DeviceRecord {

constexpr std::uint8_t kLayoutVersion = 1;
constexpr int kMaxPortDepth = 7;
constexpr int kSerialSize = 128;
constexpr int kPlaceSize = 64;

DeviceIdentity identity(const UsbBulkDeviceInfo &record);
// Replaces the whole record. A serial number is cut to kSerialSize - 1 bytes, a place to
// kPlaceSize - 1, a port path to kMaxPortDepth ports.
void fill(const DeviceIdentity &identity, UsbBulkDeviceInfo *record);

} // namespace DeviceRecord
