#pragma once

#include "gadget.h"

#include "sim/simconfig.h"
#include "tools/simhost/sysfsdescriptors.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DeviceTally;
class HostEnd;
class RawEnd;
class IUsbBulkPort;
class QSocketNotifier;
class ReplyGaps;
class SimDriver;

// How a device shows itself to the host: as a configfs gadget with one function, or, given
// descriptors, as the whole device on raw_gadget with its messages on the protocol's interface.
struct DeviceShape
{
    Gadget::Function function = Gadget::Function::Midi;
    std::shared_ptr<const SysfsDescriptors> descriptors;
    ProtocolPlace protocol;
    std::vector<UsbTransferFault> faults;
};

// One simulated device behind its gadget: the gadget is bound while the device is attached, and
// bytes pass between the host's end and the port of the device's current attachment. follow()
// keeps it in step with the simulated driver: a device that leaves (restarts, or is unplugged)
// is unbound, one that comes back takes its new port and is bound again, for the host a device
// that left the bus and came back.
class DeviceBridge : public QObject
{
    Q_OBJECT

public:
    // device counts from 0. gaps is told of every reply handed towards the host and every
    // request that came from it; tally, of what a raw_gadget device's endpoints carried.
    DeviceBridge(SimDriver *simulator, int device, const DeviceShape &shape, DeviceTally *tally, ReplyGaps *gaps,
                 QObject *parent = nullptr);
    ~DeviceBridge() override;

    // Makes the gadget and its function's end; binds it if the device is attached.
    bool start(QString *error);
    // False when a device that came back could not be bound.
    bool follow(QString *error);
    // The gadget is bound and the host has configured the device.
    bool isUp() const;
    // Unbinds the gadget and lets go of the port.
    bool stop(QString *error);

private:
    class PortObserver;

    bool attach(QString *error);
    bool detach(QString *error);
    void takeFromHost(const QByteArray &bytes);
    // On the simulated driver's thread.
    void queueReply(const std::uint8_t *bytes, std::size_t length);
    void sendReplies();

    SimDriver *const m_simulator;
    const int m_device;
    ReplyGaps *const m_gaps;
    std::unique_ptr<Gadget> m_gadget; // none on raw_gadget, where the end is the whole device
    // Destroyed before the gadget: its files must be closed before the gadget is taken apart.
    std::unique_ptr<HostEnd> m_end;
    RawEnd *m_raw = nullptr; // m_end, on raw_gadget
    int m_attachment = -1; // the simulated device's attachment this bridge follows
    IUsbBulkPort *m_port = nullptr;
    PortObserver *m_observer = nullptr;

    // The port's replies reach this thread through the inbox, and an eventfd wakes the event loop
    // for them: handed over in Qt's queue, they would cross threads under locks inside the
    // uninstrumented QtCore, which the thread sanitizer cannot see.
    std::mutex m_inboxMutex;
    QByteArray m_inbox;
    int m_wake = -1;
    QSocketNotifier *m_wakeNotifier = nullptr;
};
