#pragma once

#include "usbkernelfiles.h"

#include <QString>

#include <map>

class UsbContext;
struct libusb_device_handle;

// The kernel drivers of an open device's interfaces: a claim takes its interface from its driver,
// and the device's close gives back every driver that the device had when it was opened.
//
// A driver may serve several interfaces as one: snd-usb-audio makes its sound card when it probes
// the audio control interface, and takes the MIDI interface along. Detached from the MIDI
// interface alone, its card would go on writing to the device through it; attached to it alone
// again, its probe fails and the interface stays without a driver until the device is replugged.
// So such a driver lets go of all the device's interfaces it holds, and is attached again through
// the first of them, which takes the others back. Detaching and attaching need only the device's
// handle, no root; the names come from sysfs, which any user may read.
class UsbKernelDrivers
{
public:
    // Takes note of the drivers bound at busPath now: open the device just before.
    UsbKernelDrivers(UsbContext *usb, libusb_device_handle *handle, const QString &busPath,
                     const QString &sysRoot = QLatin1String(UsbKernelFiles::kSysRoot));

    // Before interface is claimed.
    void detachFor(int interface);
    // Once every interface is released, before the handle is closed.
    void restore();

private:
    void detach(int interface, const QString &driver);
    // Attaches driver again to the interfaces it had at the opening, and says whether it took them.
    void reattach(const QString &driver);
    void note(const QString &text) const;

    UsbContext *const m_usb;
    libusb_device_handle *const m_handle;
    const QString m_busPath;
    const QString m_sysRoot;
    // Each interface that had a driver, with its name; empty where sysfs did not tell it.
    std::map<int, QString> m_opened;
};
