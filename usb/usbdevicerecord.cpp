/*
 * Builds a DeviceIdentity from what libusb already holds about a device, with the serial number
 * read from sysfs. identityOf starts from placeOf, because the sysfs path is made from the
 * location. When the device descriptor cannot be had, it returns what it has so far, without ids
 * or serial number.
 */
#include "usbdevicerecord.h"

#include <QFile>

#include <libusb.h>

namespace UsbDeviceRecord {

namespace {

QByteArray serialOf(const QString &location)
{
    QFile file(QStringLiteral("/sys/bus/usb/devices/%1/serial").arg(location));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // One byte is kept for the terminating NUL.
    return file.read(DeviceRecord::kSerialSize - 1).trimmed();
}

} // namespace

DeviceIdentity placeOf(libusb_device *device)
{
    DeviceIdentity identity;
    identity.bus = libusb_get_bus_number(device);
    identity.address = libusb_get_device_address(device);
    std::uint8_t ports[DeviceRecord::kMaxPortDepth] = {};
    const int depth = libusb_get_port_numbers(device, ports, DeviceRecord::kMaxPortDepth);
    // A root hub gives depth 0 and an error, such as a path too long for the array, a negative
    // one; both leave the port path empty.
    identity.ports.assign(ports, ports + (depth > 0 ? depth : 0));
    return identity;
}

DeviceIdentity identityOf(libusb_device *device, int portCount)
{
    DeviceIdentity identity = placeOf(device);
    identity.speed = static_cast<quint8>(libusb_get_device_speed(device));
    identity.portCount = static_cast<quint8>(portCount);

    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return identity;
    identity.vendorId = descriptor.idVendor;
    identity.productId = descriptor.idProduct;
    identity.release = descriptor.bcdDevice;
    // An iSerialNumber of 0 means the device has no serial string, so sysfs is not asked.
    if (!identity.ports.empty() && descriptor.iSerialNumber != 0)
        identity.serialNumber = serialOf(identity.location());
    return identity;
}

} // namespace UsbDeviceRecord
