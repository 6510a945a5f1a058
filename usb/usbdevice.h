#pragma once

#include "driverinterface/usbbulkport.h"
#include "usbport.h"
#include "usbportchoice.h"

#include <memory>
#include <vector>

class UsbContext;
class UsbKernelDrivers;
struct libusb_device;
struct libusb_device_handle;

// One attached USB device and the ports the service offers on it, in the order
// UsbLayout::choosePorts gives them. The device is opened with its first port and closed with its
// last reference; the close gives the kernel drivers back what the claims took from them.
class UsbDevice final : public ComObject<IUsbBulkDevice>
{
public:
    // Takes a reference to device.
    UsbDevice(std::shared_ptr<UsbContext> usb, libusb_device *device);

    // Read from the descriptors alone: the device need not be opened. False when the active
    // configuration cannot be read.
    static bool layoutOf(libusb_device *device, UsbLayout::Configuration *layout);
    static std::vector<UsbPortInfo> portsOf(libusb_device *device, const UsbLayout::InterfaceChoice &choice);

    HRESULT GetPortCount(ULONG *count) override;
    // Opens the device and claims the port's interface: E_ACCESSDENIED when this user may not
    // open it, HRESULT_FROM_WIN32(ERROR_BUSY) when another program holds the interface. A device
    // with one interface held by another program gives none of its other ports either: two
    // programs would write to it, and its MIDI interface would be taken from the sound driver.
    // So is a device whose MIDI port another program has open through the sound driver
    // (PortFailures::kMidiPortInUse), unless the service takes it.
    HRESULT GetPort(ULONG index, IUsbBulkPort **port) override;

private:
    ~UsbDevice();
    bool midiPortFree() const;

    const std::shared_ptr<UsbContext> m_usb;
    libusb_device *const m_device;
    const std::vector<UsbPortInfo> m_ports;
    libusb_device_handle *m_handle = nullptr; // GUI thread only
    std::unique_ptr<UsbKernelDrivers> m_drivers; // while the handle is open
    HRESULT m_refusal = S_OK;                 // once in use by another program, for every port
};
