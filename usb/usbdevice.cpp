#include "usbdevice.h"

#include "usbcontext.h"

#include <libusb.h>

#include <new>

namespace {

constexpr std::uint8_t kClassAudio = 0x01;
constexpr std::uint8_t kSubclassMidiStreaming = 0x03;

// The interface's first alternate setting, when it has one bulk IN and one bulk OUT endpoint.
bool bulkPair(const libusb_interface &interface, UsbPortInfo *info)
{
    if (interface.num_altsetting < 1)
        return false;
    const libusb_interface_descriptor &setting = interface.altsetting[0];
    int in = 0;
    int out = 0;
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
            info->inEndpoint = endpoint.bEndpointAddress;
            ++in;
        } else {
            info->outEndpoint = endpoint.bEndpointAddress;
            ++out;
        }
    }
    info->interfaceNumber = setting.bInterfaceNumber;
    return in == 1 && out == 1;
}

} // namespace

UsbDevice::UsbDevice(std::shared_ptr<UsbContext> usb, libusb_device *device)
    : m_usb(std::move(usb))
    , m_device(libusb_ref_device(device))
    , m_ports(portsOf(device))
{
}

UsbDevice::~UsbDevice()
{
    if (m_handle)
        libusb_close(m_handle);
    libusb_unref_device(m_device);
}

std::vector<UsbPortInfo> UsbDevice::portsOf(libusb_device *device)
{
    std::vector<UsbPortInfo> vendor;
    std::vector<UsbPortInfo> midi;
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS)
        return vendor;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &interface = config->interface[i];
        UsbPortInfo info;
        if (interface.num_altsetting < 1 || !bulkPair(interface, &info))
            continue;
        const libusb_interface_descriptor &setting = interface.altsetting[0];
        if (setting.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC) {
            vendor.push_back(info);
        } else if (setting.bInterfaceClass == kClassAudio && setting.bInterfaceSubClass == kSubclassMidiStreaming) {
            info.midi = true;
            midi.push_back(info);
        }
    }
    libusb_free_config_descriptor(config);
    vendor.insert(vendor.end(), midi.begin(), midi.end());
    return vendor;
}

HRESULT UsbDevice::QueryInterface(const IID &iid, void **object)
{
    return QueryUnknownOr(this, nullptr, iid, object);
}

ULONG UsbDevice::AddRef()
{
    return m_refCount.addRef();
}

ULONG UsbDevice::Release()
{
    ULONG left = 0;
    if (m_refCount.release(&left))
        delete this;
    return left;
}

HRESULT UsbDevice::GetPortCount(ULONG *count)
{
    if (!count)
        return E_POINTER;
    *count = ULONG(m_ports.size());
    return S_OK;
}

HRESULT UsbDevice::GetPort(ULONG index, IUsbBulkPort **port)
{
    if (!port)
        return E_POINTER;
    *port = nullptr;
    if (index >= m_ports.size())
        return E_INVALIDARG;
    if (FAILED(m_refusal))
        return m_refusal;
    if (!m_handle) {
        const int result = libusb_open(m_device, &m_handle);
        if (result != LIBUSB_SUCCESS) {
            m_handle = nullptr;
            return hresultFromLibusb(result);
        }
    }
    auto *opened = new (std::nothrow) UsbPort(m_usb, this, m_handle, m_ports[index]);
    if (!opened)
        return E_OUTOFMEMORY;
    const HRESULT result = opened->claim();
    if (FAILED(result)) {
        if (result == HRESULT_FROM_WIN32(ERROR_BUSY))
            m_refusal = result;
        opened->Release();
        return result;
    }
    *port = opened;
    return S_OK;
}
