/*
 * Finds the attached USB devices with a given vendor and product id through the driver's COM
 * service, and can try whether each one opens. The listing filters the driver's device list and
 * keeps each match's index, which the trial open then hands back to the same service.
 */
#include "attacheddevices.h"

#include "driverinterface/devicerecord.h"
#include "portconnection.h"
#include "driverinterface/usbbulkport.h"

namespace {

HRESULT tryOpen(IUsbBulkPortService *service, ULONG index)
{
    IUsbBulkDevice *device = nullptr;
    HRESULT result = service->GetDevice(index, &device);
    // A success code without a device becomes E_POINTER, so the caller never reads it as opened.
    if (FAILED(result) || !device)
        return FAILED(result) ? result : E_POINTER;
    IUsbBulkPort *port = nullptr;
    result = PortConnection::openFirstPort(device, &port);
    if (port)
        port->Release();
    device->Release();
    // No port at all is a device this program cannot speak to, not a failure to open one.
    return result == S_FALSE ? PortFailures::kNoUsableInterface : result;
}

} // namespace

bool listDevices(IUsbBulkPortService *service, quint16 vendorId, quint16 productId, std::vector<ListedDevice> *devices)
{
    devices->clear();
    UsbBulkDeviceList list{0, nullptr};
    // A null array passes only with a count of zero.
    const bool listed = SUCCEEDED(service->GetDeviceList(&list)) && (list.count == 0 || list.devices);
    // The index kept is the place in the unfiltered list: matches at 0 and 2 stay 0 and 2, as
    // GetDevice needs.
    for (ULONG i = 0; listed && i < list.count; ++i) {
        DeviceIdentity identity = DeviceRecord::identity(list.devices[i]);
        if (identity.vendorId == vendorId && identity.productId == productId)
            devices->push_back({i, std::move(identity)});
    }
    // Also reached when listing failed; CoTaskMemFree accepts null.
    CoTaskMemFree(list.devices);
    return listed;
}

bool listAttachedDevices(quint16 vendorId, quint16 productId, bool tryOpening, QList<AttachedDevice> *devices)
{
    devices->clear();
    CoInitialize(nullptr);
    IUsbBulkPortService *service = PortConnection::createService();
    const bool present = service != nullptr;
    if (present) {
        std::vector<ListedDevice> listed;
        listDevices(service, vendorId, productId, &listed);
        for (const ListedDevice &device : listed)
            devices->append({device.index, device.identity.location(), QString::fromLatin1(device.identity.serialNumber),
                             tryOpening ? tryOpen(service, device.index) : S_OK});
        // Must come before CoUninitialize, which may unload the service's code.
        service->Release();
    }
    CoUninitialize();
    return present;
}
