// usbrecords: lists the USB driver's device records as the engine receives them, one line each:
// "<bus path> <serial or -> <vendor>:<product> ports <n>". Run under the testbed by the tests.
#include "platform/com.h"
#include "driverinterface/usbbulkport.h"
#include "driverinterface/devicerecord.h"
#include "usb/usbdriver.h"

#include <QtEndian>

#include <cstdio>

int main()
{
    UsbDriver driver;
    if (!driver.isAvailable())
        return 3;
    driver.install();
    IUsbBulkPortService *service = nullptr;
    if (FAILED(CoCreateInstance(CLSID_UsbBulkPortService, nullptr, CLSCTX_INPROC_SERVER, IID_IUsbBulkPortService,
                                reinterpret_cast<void **>(&service))))
        return 3;
    UsbBulkDeviceList list{0, nullptr};
    const HRESULT listed = service->GetDeviceList(&list);
    for (ULONG i = 0; SUCCEEDED(listed) && i < list.count; ++i) {
        const DeviceIdentity device = DeviceRecord::identity(list.devices[i]);
        std::printf("%s %s %04x:%04x ports %d\n", qPrintable(device.location()),
                    device.serialNumber.isEmpty() ? "-" : device.serialNumber.constData(), device.vendorId,
                    device.productId, device.portCount);
    }
    CoTaskMemFree(list.devices);
    service->Release();
    return SUCCEEDED(listed) ? 0 : 1;
}
