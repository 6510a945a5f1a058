/*
 * Reads single fields out of a device record's raw bytes at fixed offsets, independent of the
 * host's byte order.
 */
#include "devicerecord.h"

#include <QtEndian>

#include <cstring>

namespace DeviceRecord {

quint16 vendorId(const UsbBulkDeviceInfo &record)
{
    return qFromLittleEndian<quint16>(record.bytes + UsbBulkDeviceInfo::kVendorIdOffset);
}

quint16 productId(const UsbBulkDeviceInfo &record)
{
    return qFromLittleEndian<quint16>(record.bytes + UsbBulkDeviceInfo::kProductIdOffset);
}

QString busPath(const UsbBulkDeviceInfo &record)
{
    const std::uint8_t *bytes = record.bytes;
    QString path = QString::number(bytes[kBusOffset]);
    // The cap keeps the loop inside the seven port bytes whatever the depth byte says. Bus 1,
    // depth 2, ports 1 and 4 give "1-1.4"; depth 0 gives "1".
    const int depth = qMin<int>(bytes[kPortDepthOffset], kMaxPortDepth);
    for (int i = 0; i < depth; ++i)
        path += (i == 0 ? QLatin1Char('-') : QLatin1Char('.')) + QString::number(bytes[kPortNumbersOffset + i]);
    return path;
}

QString serialNumber(const UsbBulkDeviceInfo &record)
{
    const char *serial = reinterpret_cast<const char *>(record.bytes + kSerialOffset);
    // A serial that fills all 128 bytes has no NUL, so the length is bounded.
    return QString::fromLatin1(serial, qsizetype(strnlen(serial, kSerialSize)));
}

} // namespace DeviceRecord
