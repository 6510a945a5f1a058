#pragma once

#include "messages/bytevector.h"
#include "platform/com.h"
#include "driverinterface/portfailure.h"

class DeviceChangeObserver;
class DeviceChangeTarget;
class IUsbBulkDevice;
class IUsbBulkPort;
class IUsbBulkPortService;
class IUsbDeviceNotifier;
class MessageTarget;
class OutThread;
class UsbBulkPortObserver;

// The driver objects the update engine holds: the service, the device and port that are open,
// the receive observer and the out thread of the open port, and the observer of devices coming
// and going, with the order in which they are opened, registered, withdrawn and released. Used on
// the GUI thread only.
class PortConnection
{
public:
    enum class OpenResult {
        Opened,   // device and port held, observer registered, out thread made
        NoPort,   // the device gave no port and was released; a search goes on
        NoDevice, // no service, or GetDevice failed or gave nothing; a search ends
    };

    // Creates the receive observer.
    PortConnection();
    // teardown(), then the receive observer's own reference is released.
    ~PortConnection();

    PortConnection(const PortConnection &) = delete;
    PortConnection &operator=(const PortConnection &) = delete;

    // CoInitialize, the driver's service, and only with a service the receive worker for owner.
    // True when the service exists.
    bool setup(MessageTarget *owner);
    // When the service tells of devices coming and going, target hears of each from now until
    // teardown. False when it does not: devices are then found by searching alone.
    bool watchDevices(DeviceChangeTarget *target);
    // closePort; the device observer withdrawn; the receive worker stopped and destroyed; the
    // service released; CoUninitialize.
    void teardown();

    bool isDriverPresent() const { return m_service != nullptr; }
    IUsbBulkPortService *service() const { return m_service; }
    bool isPortOpen() const { return m_port != nullptr; }
    UsbBulkPortObserver *receiveObserver() const { return m_receiveObserver; }

    // The driver's service as registered, or null when there is none; COM must be initialised.
    static IUsbBulkPortService *createService();
    // The first of the device's ports that opens: S_OK with *port held, the driver's last refusal,
    // or S_FALSE when the device offers no port.
    static HRESULT openFirstPort(IUsbBulkDevice *device, IUsbBulkPort **port);

    // Closes what is open, then opens the first port of the device at index of the device list.
    // *failure becomes S_OK when a port opened, else what the driver last refused with (access
    // denied, busy, ...), or PortFailures::kNoUsableInterface when the device offers no port.
    OpenResult openDevice(ULONG index, HRESULT *failure = nullptr);
    // Out thread first, then the observer's withdrawal and the port, then the device.
    void closePort();
    // False without an out thread.
    bool sendMessage(const ByteVector &message);

private:
    // Withdraws the device observer: no notice reaches its target once this has returned.
    void stopWatchingDevices();

    IUsbBulkPortService *m_service = nullptr;
    IUsbBulkDevice *m_device = nullptr;
    IUsbBulkPort *m_port = nullptr;
    UsbBulkPortObserver *m_receiveObserver = nullptr;
    OutThread *m_outThread = nullptr;
    IUsbDeviceNotifier *m_notifier = nullptr;
    DeviceChangeObserver *m_deviceObserver = nullptr;
    bool m_comInitialized = false;
};
