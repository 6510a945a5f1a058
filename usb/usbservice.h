#pragma once

#include "driver/notifyingservice.h"

#include <memory>
#include <vector>

class UsbContext;
struct libusb_device;

// The bulk-port service on libusb: every USB device on the system, as port/devicerecord.h's
// records, in the order of where they are plugged in (bus, then port path). GetDevice
// indexes the list that the last GetDeviceList handed out. With hotplug it tells of every device
// that comes or goes.
class UsbService final : public NotifyingService
{
public:
    explicit UsbService(std::shared_ptr<UsbContext> usb);

    HRESULT GetDeviceList(UsbBulkDeviceList *list) override;
    HRESULT GetDevice(ULONG index, IUsbBulkDevice **device) override;

private:
    ~UsbService();
    void dropListed();

    const std::shared_ptr<UsbContext> m_usb;
    std::vector<libusb_device *> m_listed; // referenced; GUI thread only
};
