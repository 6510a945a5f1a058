/*
 * Translates between a DeviceIdentity and the flat byte record that crosses the driver interface.
 * fill() and identity() share one set of offsets, so a field added to one needs its counterpart in
 * the other. Both cap variable-length fields to their space in the record.
 */
#include "devicerecord.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// The vendor and product ids are missing here because UsbBulkDeviceInfo holds their offsets.
constexpr int kBusOffset = 1;
constexpr int kAddressOffset = 2;
constexpr int kPortDepthOffset = 3;
constexpr int kPortNumbersOffset = 4;
constexpr int kSpeedOffset = 11;
constexpr int kPortCountOffset = 12;
constexpr int kReleaseOffset = 20;
constexpr int kSerialOffset = 24;
constexpr int kPlaceOffset = 152;
// The place is the last field: it ends at 152 + 64 = 216, well inside the 1564 bytes.
static_assert(kPlaceOffset + DeviceRecord::kPlaceSize <= int(sizeof(UsbBulkDeviceInfo::bytes)));

// A place is shown to people and compared with --device: one with any other byte is none.
QString placeIn(const std::uint8_t *bytes)
{
    const char *text = reinterpret_cast<const char *>(bytes);
    const std::size_t length = strnlen(text, DeviceRecord::kPlaceSize - 1);
    // Accepts 0x21 to 0x7e, so a space fails too. Bytes from 0x80 up fail whether char is signed
    // (negative) or unsigned (too large).
    const bool printable = std::all_of(text, text + length, [](char c) { return c > ' ' && c < 0x7f; });
    return printable ? QString::fromLatin1(text, qsizetype(length)) : QString();
}

} // namespace

QString DeviceIdentity::location() const
{
    if (!place.isEmpty())
        return place;
    QString path = QString::number(bus);
    // Bus 1 with ports 1 and 4 gives "1-1.4"; without ports the path is just "1".
    for (std::size_t i = 0; i < ports.size(); ++i)
        path += (i == 0 ? QLatin1Char('-') : QLatin1Char('.')) + QString::number(ports[i]);
    return path;
}

namespace DeviceRecord {

DeviceIdentity identity(const UsbBulkDeviceInfo &record)
{
    const std::uint8_t *bytes = record.bytes;
    DeviceIdentity device;
    device.vendorId = qFromLittleEndian<quint16>(bytes + UsbBulkDeviceInfo::kVendorIdOffset);
    device.productId = qFromLittleEndian<quint16>(bytes + UsbBulkDeviceInfo::kProductIdOffset);
    device.bus = bytes[kBusOffset];
    // The depth byte is not taken on trust: 200 is read as 7, which keeps the ports within bytes 4
    // to 10, short of the speed at 11.
    const int depth = std::min<int>(bytes[kPortDepthOffset], kMaxPortDepth);
    device.ports.assign(bytes + kPortNumbersOffset, bytes + kPortNumbersOffset + depth);
    device.address = bytes[kAddressOffset];
    device.speed = bytes[kSpeedOffset];
    device.portCount = bytes[kPortCountOffset];
    device.release = qFromLittleEndian<quint16>(bytes + kReleaseOffset);
    const char *serial = reinterpret_cast<const char *>(bytes + kSerialOffset);
    // Reading stops after 128 bytes even when no NUL is found.
    device.serialNumber = QByteArray(serial, qsizetype(strnlen(serial, kSerialSize)));
    device.place = placeIn(bytes + kPlaceOffset);
    return device;
}

void fill(const DeviceIdentity &identity, UsbBulkDeviceInfo *record)
{
    std::uint8_t *bytes = record->bytes;
    // Clearing first also supplies the NUL after the serial number and the place, which are copied
    // without one.
    std::memset(bytes, 0, sizeof record->bytes);
    bytes[0] = kLayoutVersion;
    bytes[kBusOffset] = identity.bus;
    bytes[kAddressOffset] = identity.address;
    const std::size_t depth = std::min<std::size_t>(identity.ports.size(), kMaxPortDepth);
    bytes[kPortDepthOffset] = static_cast<std::uint8_t>(depth);
    std::copy_n(identity.ports.begin(), depth, bytes + kPortNumbersOffset);
    bytes[kSpeedOffset] = identity.speed;
    bytes[kPortCountOffset] = identity.portCount;
    qToLittleEndian<quint16>(identity.vendorId, bytes + UsbBulkDeviceInfo::kVendorIdOffset);
    qToLittleEndian<quint16>(identity.productId, bytes + UsbBulkDeviceInfo::kProductIdOffset);
    qToLittleEndian<quint16>(identity.release, bytes + kReleaseOffset);
    // A serial number of 200 bytes keeps 127, and the 128th stays zero.
    const std::size_t serial = std::min<std::size_t>(std::size_t(identity.serialNumber.size()), kSerialSize - 1);
    std::memcpy(bytes + kSerialOffset, identity.serialNumber.constData(), serial);
    const QByteArray place = identity.place.toLatin1().left(kPlaceSize - 1);
    std::memcpy(bytes + kPlaceOffset, place.constData(), std::size_t(place.size()));
}

} // namespace DeviceRecord
