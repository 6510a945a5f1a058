#pragma once

#include "transportkit/serviceregistration.h"
#include "platform/com.h"
#include "usbportchoice.h"

#include <QString>

#include <memory>
#include <vector>

class UsbContext;
class UsbDeviceSource;

// One attached device's configuration, for a person to read.
struct UsbDeviceLayout
{
    QString busPath;
    bool read = false; // false when its descriptors could not be read
    UsbLayout::Configuration configuration;
};

// The USB driver of the product programs: a bulk-port service on libusb, registered under the
// service's class id so that the engine creates it as it would any driver.
class UsbDriver
{
public:
    // deviceLogPath: when not empty, every message to and from a device is logged there.
    explicit UsbDriver(const QString &deviceLogPath = QString());
    ~UsbDriver();

    UsbDriver(const UsbDriver &) = delete;
    UsbDriver &operator=(const UsbDriver &) = delete;

    // False when libusb could not start; the engine then finds no driver.
    bool isAvailable() const { return m_usb != nullptr; }
    // Why libusb could not start, for a person.
    QString failure() const;
    // False when a device log was asked for and its file could not be written.
    bool logFileOpen() const;

    // Only this interface gives ports, with this framing. Before install().
    void setInterfaceChoice(const UsbLayout::InterfaceChoice &choice);
    // Without hotplug the service tells nobody of devices coming and going, as on a platform
    // that has none. On by default; before install().
    void setHotplug(bool enabled) { m_hotplug = enabled; }
    // A device whose MIDI port another program has open is refused unless taken: that program then
    // loses the port. Off by default; before install().
    void setTakeMidiPort(bool take);
    // Every attached device with these ids; empty when libusb could not start.
    std::vector<UsbDeviceLayout> layouts(quint16 vendorId, quint16 productId) const;

    // Registers the service's factory under CLSID_UsbBulkPortService, when libusb started.
    void install();
    void uninstall();

private:
    int m_initError = 0;
    std::shared_ptr<UsbContext> m_usb;
    std::shared_ptr<UsbDeviceSource> m_source; // the registration's, when libusb started
    ServiceRegistration m_registration;
    bool m_hotplug = true;
};
