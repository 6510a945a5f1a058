/*
 * Offers the ports of one libusb device and hands each out as a claimed UsbPort. The ports are
 * chosen at construction from the active configuration, without opening the device; the first
 * GetPort to get past the checks opens the handle that later calls share. Once the device is found
 * in use by another program, that answer stays in m_refusal for every port, so another try needs a
 * new object.
 */
#include "usbdevice.h"

#include "usbcontext.h"
#include "usbdevicerecord.h"
#include "usbkerneldrivers.h"

#include "driverinterface/portfailure.h"

#include <QCoreApplication>

#include <libusb.h>

#include <new>

namespace {

// Copies the bytes, because they belong to the config descriptor that layoutOf frees once the
// layout is built.
ByteVector extraOf(const unsigned char *extra, int length)
{
    return length > 0 && extra ? ByteVector(extra, extra + length) : ByteVector();
}

UsbLayout::Configuration layoutFrom(const libusb_config_descriptor &config)
{
    UsbLayout::Configuration layout;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface &interface = config.interface[i];
        UsbLayout::Interface settings;
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor &d = interface.altsetting[a];
            // Filled by position, so the values must keep the order of Setting's fields; the
            // endpoints start empty and are added below.
            UsbLayout::Setting setting{d.bInterfaceNumber, d.bAlternateSetting, d.bInterfaceClass,
                                       d.bInterfaceSubClass, extraOf(d.extra, d.extra_length), {}};
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &endpoint = d.endpoint[e];
                setting.endpoints.push_back({endpoint.bEndpointAddress, endpoint.bmAttributes,
                                             extraOf(endpoint.extra, endpoint.extra_length), endpoint.wMaxPacketSize});
            }
            settings.push_back(std::move(setting));
        }
        layout.push_back(std::move(settings));
    }
    return layout;
}

} // namespace

// The ports are chosen through m_usb, as usb has been moved from by then; this needs m_usb to stay
// declared before m_ports.
UsbDevice::UsbDevice(std::shared_ptr<UsbContext> usb, libusb_device *device)
    : m_usb(std::move(usb))
    , m_device(libusb_ref_device(device))
    , m_ports(portsOf(device, m_usb->interfaceChoice()))
{
    m_usb->deviceTaken();
}

// The order matters: the drivers object works with m_handle, so it restores before the close, and
// the device reference goes only after its handle. A device that was never opened has neither
// drivers nor handle.
UsbDevice::~UsbDevice()
{
    // Every port, and so every claim, has gone before the last reference.
    if (m_drivers)
        m_drivers->restore();
    if (m_handle)
        libusb_close(m_handle);
    libusb_unref_device(m_device);
    m_usb->deviceDropped();
}

bool UsbDevice::layoutOf(libusb_device *device, UsbLayout::Configuration *layout)
{
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS)
        return false;
    *layout = layoutFrom(*config);
    libusb_free_config_descriptor(config);
    return true;
}

// A configuration that cannot be read counts as no ports, so such a device is still listed, with a
// port count of 0.
std::vector<UsbPortInfo> UsbDevice::portsOf(libusb_device *device, const UsbLayout::InterfaceChoice &choice)
{
    UsbLayout::Configuration layout;
    return layoutOf(device, &layout) ? UsbLayout::choosePorts(layout, choice) : std::vector<UsbPortInfo>();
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
        // Asked before the open, so that a refused device is never opened, and not again while the
        // handle is open.
        if (!midiPortFree()) {
            m_refusal = PortFailures::kMidiPortInUse;
            return m_refusal;
        }
        const int result = libusb_open(m_device, &m_handle);
        if (result != LIBUSB_SUCCESS) {
            // A failed open is not kept in m_refusal: with the handle null again, the next call
            // tries afresh.
            m_handle = nullptr;
            return hresultFromLibusb(result);
        }
        m_drivers = std::make_unique<UsbKernelDrivers>(m_usb.get(), m_handle, UsbDeviceRecord::placeOf(m_device).location());
    }
    auto *opened = new (std::nothrow) UsbPort(m_usb, this, m_handle, m_ports[index]);
    if (!opened)
        return E_OUTOFMEMORY;
    // libusb reports an interface bound to a kernel driver as busy, so this has to come before
    // claim().
    m_drivers->detachFor(m_ports[index].interfaceNumber);
    const HRESULT result = opened->claim();
    if (FAILED(result)) {
        // Only kInUse bars the other ports; after another failure the handle stays open and the
        // next port can still be tried.
        if (result == PortFailures::kInUse)
            m_refusal = result;
        opened->Release();
        return result;
    }
    m_usb->portOpened(UsbDeviceRecord::placeOf(m_device));
    *port = opened;
    return S_OK;
}

// The option is looked at before the restart, so when both apply the note names the option.
bool UsbDevice::midiPortFree() const
{
    const DeviceIdentity place = UsbDeviceRecord::placeOf(m_device);
    const QList<UsbKernelFiles::MidiPortUser> users = UsbKernelFiles::midiPortUsers(
            QLatin1String(UsbKernelFiles::kProcRoot), place.bus, place.address, QCoreApplication::applicationPid());
    if (users.isEmpty())
        return true;
    const QString text = QStringLiteral("the MIDI port of the device at %1 is open in %2; ")
                                 .arg(place.location(), UsbKernelFiles::describe(users));
    if (m_usb->takesMidiPort()) {
        m_usb->note((text + QStringLiteral("it is taken, as --usb-take-midi-port asks")).toStdString());
        return true;
    }
    // A program may open the port of a device that is back from the restart this run asked of it,
    // as sound servers do with every new port; refusing it then would leave the update half done.
    if (m_usb->isBackFromRestart(place)) {
        m_usb->note((text + QStringLiteral("it is taken, since this run restarted the device")).toStdString());
        return true;
    }
    m_usb->note((text + QStringLiteral("the device is left alone (--usb-take-midi-port takes it all the same)")).toStdString());
    return false;
}
