#include "usbdevicesource.h"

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

UsbDeviceSource::UsbDeviceSource(std::shared_ptr<UsbContext> usb)
    : m_usb(std::move(usb))
{
}

std::shared_ptr<DeviceObservers> UsbDeviceSource::deviceObservers()
{
    return UsbContext::deviceObservers(m_usb);
}

HRESULT UsbDeviceSource::list(std::vector<DeviceEntry> *listed)
{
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
    std::vector<DeviceIdentity> identities;
    for (libusb_device *device : sorted) {
        identities.push_back(
                UsbDeviceRecord::identityOf(device, int(UsbDevice::portsOf(device, m_usb->interfaceChoice()).size())));
        // Keeps the list's reference until the service lists again.
        listed->push_back({{}, identities.back(), std::shared_ptr<void>(device, [](void *d) {
                               libusb_unref_device(static_cast<libusb_device *>(d));
                           })});
    }
    libusb_free_device_list(devices, 0);
    m_usb->listed(identities);
    return S_OK;
}

HRESULT UsbDeviceSource::device(const std::vector<DeviceEntry> &listed, ULONG index, IUsbBulkDevice **device)
{
    if (index >= listed.size())
        return E_INVALIDARG;
    auto *made = new (std::nothrow) UsbDevice(m_usb, static_cast<libusb_device *>(listed[index].held.get()));
    if (!made)
        return E_OUTOFMEMORY;
    *device = made;
    return S_OK;
}
