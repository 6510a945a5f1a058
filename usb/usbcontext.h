#pragma once

#include "driver/devicelog.h"
#include "driver/deviceobservers.h"
#include "platform/com.h"
#include "port/devicerecord.h"
#include "port/intervalthread.h"
#include "usbportchoice.h"

#include <QString>

#include <memory>
#include <mutex>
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
    // A line of the trace, "--- USB: text", and a note in the device log.
    void note(const std::string &text) const;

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
    void listed(const std::vector<DeviceIdentity> &devices);
    void deviceGone(const DeviceIdentity &device);

private:
    class EventThread;

    friend class HotplugEvents;

    explicit UsbContext(libusb_context *context);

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
    bool m_hotplug = false;
    int m_hotplugHandle = 0;
    std::unique_ptr<EventThread> m_events;
};

// The driver-boundary result for a libusb error: one of port/portfailure.h's where there is one.
HRESULT hresultFromLibusb(int error);
