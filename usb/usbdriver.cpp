/*
 * Owns the libusb session and the device source, and registers the bulk service that hands out the
 * source's devices. When libusb could not start, m_usb is null: the setters and install() then do
 * nothing, layouts() is empty and failure() gives the reason.
 */
#include "usbdriver.h"

#include "transportkit/serviceregistration.h"
#include "transportkit/bulkobjects.h"
#include "driverinterface/usbbulkport.h"
#include "usbcontext.h"
#include "usbdevice.h"
#include "usbdevicerecord.h"
#include "usbdevicesource.h"

#include <libusb.h>

// create() writes m_initError while m_usb is being initialised, so m_initError must stay declared
// before m_usb; otherwise its own initialiser would set the error back to 0.
UsbDriver::UsbDriver(const QString &deviceLogPath)
    : m_usb(UsbContext::create(deviceLogPath, &m_initError))
    , m_source(m_usb ? std::make_shared<UsbDeviceSource>(m_usb) : nullptr)
{
}

UsbDriver::~UsbDriver()
{
    uninstall();
}

QString UsbDriver::failure() const
{
    if (m_usb)
        return QString();
    return QStringLiteral("USB access could not start: %1.").arg(QString::fromUtf8(libusb_strerror(m_initError)));
}

bool UsbDriver::logFileOpen() const
{
    // Without a session this is true, so that only failure() reports that case.
    return !m_usb || m_usb->logFileOpen();
}

void UsbDriver::setInterfaceChoice(const UsbLayout::InterfaceChoice &choice)
{
    if (m_usb)
        m_usb->setInterfaceChoice(choice);
}

void UsbDriver::setTakeMidiPort(bool take)
{
    if (m_usb)
        m_usb->setTakeMidiPort(take);
}

std::vector<UsbDeviceLayout> UsbDriver::layouts(quint16 vendorId, quint16 productId) const
{
    std::vector<UsbDeviceLayout> found;
    libusb_device **devices = nullptr;
    // The count is 0 without a session and negative on a libusb error; either way the loop and the
    // free are skipped.
    const ssize_t count = m_usb ? libusb_get_device_list(m_usb->context(), &devices) : 0;
    for (ssize_t i = 0; i < count; ++i) {
        const DeviceIdentity identity = UsbDeviceRecord::identityOf(devices[i], 0);
        if (identity.vendorId != vendorId || identity.productId != productId)
            continue;
        UsbDeviceLayout layout;
        layout.busPath = identity.location();
        layout.read = UsbDevice::layoutOf(devices[i], &layout.configuration);
        found.push_back(std::move(layout));
    }
    if (count > 0)
        libusb_free_device_list(devices, 1);
    return found;
}

void UsbDriver::install()
{
    if (!m_usb || m_registration.isInstalled())
        return;
    // Comes before the registration, as startHotplug() must run before the service is installed.
    // The service is registered whether or not hotplug starts.
    if (m_hotplug)
        m_usb->startHotplug();
    m_registration.install<BulkService>(m_source);
}

void UsbDriver::uninstall()
{
    m_registration.uninstall();
}
