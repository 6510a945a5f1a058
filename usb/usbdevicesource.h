#pragma once

#include "transportkit/devicesource.h"

#include <memory>

class UsbContext;

// The USB driver's devices on libusb: every USB device on the system, as driverinterface/devicerecord.h's
// records, in the order of where they are plugged in (bus, then port path). A device is opened
// from the listing its service handed out last. With hotplug the services are told of every
// device that comes or goes.
class UsbDeviceSource final : public DeviceSource
{
public:
    explicit UsbDeviceSource(std::shared_ptr<UsbContext> usb);

    std::shared_ptr<DeviceObservers> deviceObservers() override;
    HRESULT list(std::vector<DeviceEntry> *devices) override;
    HRESULT device(const std::vector<DeviceEntry> &listed, ULONG index, IUsbBulkDevice **device) override;

private:
    const std::shared_ptr<UsbContext> m_usb;
};
