#include "usbservice.h"

#include "usbcontext.h"
#include "usbdevice.h"
#include "usbdevicerecord.h"
#include "usbkernelfiles.h"

#include <libusb.h>

#include <algorithm>
#include <new>
#include <set>
#include <vector>

namespace {

// Bus number, then the port path from the root hub: where the device is plugged in, which stays
// when it re-enumerates after a restart.
std::vector<std::uint8_t> placeOf(libusb_device *device)
{
    std::uint8_t ports[DeviceRecord::kMaxPortDepth] = {};
    const int depth = libusb_get_port_numbers(device, ports, DeviceRecord::kMaxPortDepth);
    std::vector<std::uint8_t> place{libusb_get_bus_number(device)};
    for (int i = 0; i < depth; ++i)
        place.push_back(ports[i]);
    return place;
}

// Whether libusb lists what the kernel has enumerated; true when the kernel's list cannot be read.
bool agreesWithKernel(libusb_device **devices, ssize_t count)
{
    std::set<UsbKernelFiles::DeviceAddress> kernel;
    if (!UsbKernelFiles::deviceAddresses(QLatin1String(UsbKernelFiles::kSysRoot), &kernel))
        return true;
    std::set<UsbKernelFiles::DeviceAddress> listed;
    for (ssize_t i = 0; i < count; ++i)
        listed.insert({libusb_get_bus_number(devices[i]), libusb_get_device_address(devices[i])});
    return listed == kernel;
}

} // namespace

UsbService::UsbService(std::shared_ptr<UsbContext> usb)
    : NotifyingService(UsbContext::deviceObservers(usb))
    , m_usb(std::move(usb))
{
}

UsbService::~UsbService()
{
    dropListed();
}

void UsbService::dropListed()
{
    for (libusb_device *device : m_listed)
        libusb_unref_device(device);
    m_listed.clear();
}

HRESULT UsbService::GetDeviceList(UsbBulkDeviceList *list)
{
    if (!list)
        return E_POINTER;
    list->count = 0;
    list->devices = nullptr;
    dropListed();

    libusb_device **devices = nullptr;
    ssize_t count = libusb_get_device_list(m_usb->context(), &devices);
    if (count >= 0 && !agreesWithKernel(devices, count)) {
        libusb_free_device_list(devices, 1);
        if (m_usb->renew())
            m_usb->note("the device list was behind the kernel's, so USB access started afresh");
        count = libusb_get_device_list(m_usb->context(), &devices);
    }
    if (count < 0)
        return hresultFromLibusb(int(count));
    // libusb lists in no particular order; sorted by place, "the first device" is the same one
    // from search to search, also after it came back from a restart.
    std::vector<libusb_device *> sorted(devices, devices + count);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](libusb_device *a, libusb_device *b) { return placeOf(a) < placeOf(b); });
    auto *records = count > 0 ? static_cast<UsbBulkDeviceInfo *>(CoTaskMemAlloc(std::size_t(count) * sizeof(UsbBulkDeviceInfo)))
                              : nullptr;
    if (count > 0 && !records) {
        libusb_free_device_list(devices, 1);
        return E_OUTOFMEMORY;
    }
    std::vector<DeviceIdentity> identities;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = sorted[std::size_t(i)];
        identities.push_back(
                UsbDeviceRecord::identityOf(device, int(UsbDevice::portsOf(device, m_usb->interfaceChoice()).size())));
        DeviceRecord::fill(identities.back(), &records[i]);
        m_listed.push_back(device); // keeps the list's reference
    }
    libusb_free_device_list(devices, 0);
    m_usb->listed(identities);
    list->count = ULONG(count);
    list->devices = records;
    return S_OK;
}

HRESULT UsbService::GetDevice(ULONG index, IUsbBulkDevice **device)
{
    if (!device)
        return E_POINTER;
    *device = nullptr;
    if (index >= m_listed.size())
        return E_INVALIDARG;
    auto *made = new (std::nothrow) UsbDevice(m_usb, m_listed[index]);
    if (!made)
        return E_OUTOFMEMORY;
    *device = made;
    return S_OK;
}
