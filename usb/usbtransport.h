#pragma once

#include "transportkit/transport.h"
#include "usbdriver.h"

// The product's transport: the USB driver on libusb. Takes --usb-interface N[:midi|:raw], for a
// device on which the port choice is wrong, --usb-no-hotplug and --usb-take-midi-port.
class UsbTransport : public Transport
{
public:
    explicit UsbTransport(const QString &deviceLogPath);

    static TransportKind kind();

    bool logFileOpen() const override { return m_driver.logFileOpen(); }
    QString failure() const override { return m_driver.failure(); }
    void install() override { m_driver.install(); }
    bool sharesDevice() const override { return true; }
    bool keepsDevices() const override { return true; }
    // The device's interfaces, as its descriptors give them, and what the port choice made of each.
    std::vector<DeviceDetails> deviceDetails() const override;

private:
    UsbDriver m_driver;
    UsbLayout::InterfaceChoice m_choice;
};
