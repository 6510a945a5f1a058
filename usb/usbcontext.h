#pragma once

#include "transportkit/devicelog.h"
#include "transportkit/deviceobservers.h"
#include "platform/com.h"
#include "driverinterface/devicerecord.h"
#include "workers/intervalthread.h"
#include "usbportchoice.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct libusb_context;

// The libusb session the service's objects share, and the one worker, "UsbEvents", that runs
// libusb's event handling: every transfer callback and hotplug callback, and so every
// notification, comes from it.
// Objects hold it by shared pointer; it goes when the last of them does, never on that worker.
class UsbContext
{
public:
    // Null with *libusbError set when libusb cannot start (no USB support at all).
    static std::shared_ptr<UsbContext> create(const QString &deviceLogPath, int *libusbError);
    ~UsbContext();

    UsbContext(const UsbContext &) = delete;
    UsbContext &operator=(const UsbContext &) = delete;

    libusb_context *context() const { return m_context; }
    // Starts libusb afresh, so that its device list is the kernel's again: Debian's libusb learns
    // of devices coming and going from udevd alone, and without it a session's list never changes.
    // Only while no device of the session is in use; hotplug goes on in the new session. False
    // when it could not be done. GUI thread.
    bool renew();
    // A UsbDevice holds one of the session's devices from its creation to its end.
    void deviceTaken() { ++m_devicesInUse; }
    void deviceDropped() { --m_devicesInUse; }
    // Null unless a device log was asked for.
    DeviceLog *log() const { return m_log.get(); }
    // False when a device log was asked for and its file could not be written.
    bool logFileOpen() const { return m_logFileOpen; }
    // Which interfaces may give ports. Set before the service is installed; GUI thread only.
    const UsbLayout::InterfaceChoice &interfaceChoice() const { return m_interfaceChoice; }
    void setInterfaceChoice(const UsbLayout::InterfaceChoice &choice) { m_interfaceChoice = choice; }
    // Whether a device whose MIDI port another program has open is opened all the same. Set before
    // the service is installed; GUI thread only.
    bool takesMidiPort() const { return m_takeMidiPort; }
    void setTakeMidiPort(bool take) { m_takeMidiPort = take; }

    // From now on the device observers hear of every USB device that comes or goes, from libusb's
    // hotplug. False when the platform has no hotplug (or it could not start): then they hear of
    // nothing. GUI thread, before the service is installed.
    bool startHotplug();
    // Where the services register the observers of devices coming and going; null without hotplug.
    // Keeps the session alive.
    static std::shared_ptr<DeviceObservers> deviceObservers(const std::shared_ptr<UsbContext> &usb);

    // The device log's departures and arrivals of the device a port was last opened on: it leaves
    // when its port finds it gone or a device list lacks it, and arrives when a list shows it at
    // its place with a new address.
    void portOpened(const DeviceIdentity &device);
    // The device is at the place of the one a port was last opened on, with a new address: back
    // from a restart in this run, or replugged.
    bool isBackFromRestart(const DeviceIdentity &device);
    void listed(const std::vector<DeviceIdentity> &devices);
    void deviceGone(const DeviceIdentity &device);
    // Something a developer or a person reading the device log should know: a trace line and a
    // device-log note.
    void note(const std::string &text);

private:
    class EventThread;

    friend class HotplugEvents;

    explicit UsbContext(libusb_context *context);
    bool registerHotplug();

    libusb_context *m_context = nullptr;
    std::unique_ptr<DeviceLog> m_log;
    bool m_logFileOpen = true;
    UsbLayout::InterfaceChoice m_interfaceChoice;
    bool m_takeMidiPort = false;
    std::mutex m_watchMutex; // the port's worker finds a device gone
    QString m_watchedLocation; // empty until a port opened
    quint8 m_watchedAddress = 0;
    bool m_watchedAway = false;
    DeviceObservers m_deviceObservers;
    std::atomic<int> m_devicesInUse{0};
    bool m_hotplug = false;
    int m_hotplugHandle = 0;
    std::unique_ptr<EventThread> m_events;
};

// The driver-boundary result for a libusb error: one of driverinterface/portfailure.h's where there is one.
HRESULT hresultFromLibusb(int error);
