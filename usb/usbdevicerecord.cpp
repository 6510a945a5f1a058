#include "usbdevicerecord.h"

#include <QFile>
#include <QtEndian>

#include <libusb.h>

#include <cstring>

namespace UsbDeviceRecord {

using namespace DeviceRecord;

namespace {

void fillSerial(const UsbBulkDeviceInfo &record, std::uint8_t *serial)
{
    QFile file(QStringLiteral("/sys/bus/usb/devices/%1/serial").arg(DeviceRecord::busPath(record)));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // One byte is kept for the terminating NUL.
    const QByteArray text = file.read(kSerialSize - 1).trimmed();
    std::memcpy(serial, text.constData(), std::size_t(text.size()));
}

} // namespace

void fill(libusb_device *device, int portCount, UsbBulkDeviceInfo *record)
{
    std::uint8_t *bytes = record->bytes;
    std::memset(bytes, 0, sizeof record->bytes);
    bytes[0] = kLayoutVersion;
    bytes[kBusOffset] = libusb_get_bus_number(device);
    bytes[kAddressOffset] = libusb_get_device_address(device);
    const int depth = libusb_get_port_numbers(device, bytes + kPortNumbersOffset, kMaxPortDepth);
    bytes[kPortDepthOffset] = static_cast<std::uint8_t>(depth > 0 ? depth : 0);
    bytes[kSpeedOffset] = static_cast<std::uint8_t>(libusb_get_device_speed(device));
    bytes[kPortCountOffset] = static_cast<std::uint8_t>(portCount);

    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return;
    qToLittleEndian<quint16>(descriptor.idVendor, bytes + UsbBulkDeviceInfo::kVendorIdOffset);
    qToLittleEndian<quint16>(descriptor.idProduct, bytes + UsbBulkDeviceInfo::kProductIdOffset);
    qToLittleEndian<quint16>(descriptor.bcdDevice, bytes + kReleaseOffset);
    if (depth > 0 && descriptor.iSerialNumber != 0)
        fillSerial(*record, bytes + kSerialOffset);
}

} // namespace UsbDeviceRecord
