#pragma once

#include "updaterapp.h"

#include "platform/devicelock.h"

#include <memory>

class UsbDriver;

// The product's surroundings: the USB driver on libusb, installed as the driver service the
// dialog's engine finds. Takes --device-log FILE, so that a person can attach a log of every
// message to a bug report, --usb-interface, for a device on which the port choice is wrong, and
// --image FILE, an update data file to write instead of the built-in image.
class UsbEnvironment : public UpdaterEnvironment
{
public:
    UsbEnvironment();
    ~UsbEnvironment() override;

    bool prepare(const QStringList &arguments, int *exitCode) override;
    QString helpText() const override;
    void dialogCreated(UpdaterDlg *dialog) override;

private:
    std::unique_ptr<UsbDriver> m_driver;
    DeviceLock m_deviceLock;
    QString m_imagePath; // empty: the built-in image
};
