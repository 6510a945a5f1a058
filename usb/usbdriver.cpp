#include "usbdriver.h"

#include "port/usbbulkport.h"
#include "usbcontext.h"
#include "usbservice.h"

#include <libusb.h>

#include <new>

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
    // The registry holds only a weak reference: a factory called after the driver is gone
    // behaves as for a driver that is not installed.
    std::weak_ptr<UsbContext> weak = m_usb;
    CoRegisterClassFactory(CLSID_UsbBulkPortService, [weak](const IID &iid, void **object) -> HRESULT {
        const std::shared_ptr<UsbContext> usb = weak.lock();
        if (!usb)
            return REGDB_E_CLASSNOTREG;
        auto *service = new (std::nothrow) UsbService(usb);
        if (!service)
            return E_OUTOFMEMORY;
        const HRESULT hr = service->QueryInterface(iid, object);
        service->Release();
        return hr;
    });
    m_installed = true;
}

void UsbDriver::uninstall()
{
    if (m_installed)
        CoRevokeClassFactory(CLSID_UsbBulkPortService);
    m_installed = false;
}
