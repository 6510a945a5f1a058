/*
 * Lists the attached devices whose vendor and product ids match, taking bus path and serial number
 * from each record the service returns. On request each match is also opened and released again,
 * and the outcome goes into its entry. The return value tells only whether the service could be
 * created: true with an empty list also covers a failed list call.
 */
#include "attacheddevices.h"

#include "devicerecord.h"
#include "portconnection.h"
#include "usbbulkport.h"

namespace {

HRESULT tryOpen(IUsbBulkPortService *service, ULONG index)
{
    IUsbBulkDevice *device = nullptr;
    HRESULT result = service->GetDevice(index, &device);
    // Success without a device becomes E_POINTER, so that it does not pass for an opened one.
    if (FAILED(result) || !device)
        return FAILED(result) ? result : E_POINTER;
    IUsbBulkPort *port = nullptr;
    result = PortConnection::openFirstPort(device, &port);
    if (port)
        port->Release();
    device->Release();
    // No port at all is a device this program cannot speak to, not a failure to open one.
    return result == S_FALSE ? kNoUsableInterface : result;
}

} // namespace

bool listAttachedDevices(quint16 vendorId, quint16 productId, bool tryOpening, QList<AttachedDevice> *devices)
{
    devices->clear();
    CoInitialize(nullptr);
    IUsbBulkPortService *service = PortConnection::createService();
    const bool present = service != nullptr;
    if (present) {
        UsbBulkDeviceList list{0, nullptr};
        if (SUCCEEDED(service->GetDeviceList(&list)) && (list.count == 0 || list.devices)) {
            for (ULONG i = 0; i < list.count; ++i) {
                const UsbBulkDeviceInfo &record = list.devices[i];
                if (DeviceRecord::vendorId(record) != vendorId || DeviceRecord::productId(record) != productId)
                    continue;
                // The index counts all devices, not just matches, because GetDevice takes it:
                // matches at 0 and 2 keep those numbers.
                devices->append({i, DeviceRecord::busPath(record), DeviceRecord::serialNumber(record),
                                 tryOpening ? tryOpen(service, i) : S_OK});
            }
        }
        CoTaskMemFree(list.devices);
        service->Release();
    }
    CoUninitialize();
    return present;
}
