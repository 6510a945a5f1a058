#include "usbdriver.h"

#include "port/serviceregistration.h"
#include "port/usbbulkport.h"
#include "usbcontext.h"
#include "usbservice.h"

#include <libusb.h>

UsbDriver::UsbDriver(const QString &deviceLogPath)
    : m_usb(UsbContext::create(deviceLogPath, &m_initError))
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
    return !m_usb || m_usb->logFileOpen();
}

void UsbDriver::install()
{
    if (!m_usb || m_installed)
        return;
    registerBulkPortService<UsbService>(m_usb);
    m_installed = true;
}

void UsbDriver::uninstall()
{
    if (m_installed)
        CoRevokeClassFactory(CLSID_UsbBulkPortService);
    m_installed = false;
}
