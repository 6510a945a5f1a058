#pragma once

#include "messages/bytevector.h"
#include "nodefifo.h"
#include "usb/usbmidiframing.h"
#include "usbdescriptors.h"

#include <umockdev.h>

#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <sys/types.h>

class IUsbBulkPort;
class ReplyGaps;

// What one attachment of a device shows the host.
struct DeviceIdentity
{
    UsbInterfaceKind kind = UsbInterfaceKind::Vendor;
    std::string serial;
    // Another program holds the device: every claim is refused as busy.
    bool held = false;
};

// One attachment of an emulated device behind its usbfs node. Answers the node's ioctls on
// umockdev's worker thread and carries bulk transfers to and from a simulated device's port:
// OUT transfers are written to the port, bytes the port delivers fill the IN transfers.
class EmulatedDevice
{
public:
    // gaps, when given, is told of every reply reaped and every request submitted.
    explicit EmulatedDevice(const DeviceIdentity &identity, ReplyGaps *gaps = nullptr);
    ~EmulatedDevice();

    EmulatedDevice(const EmulatedDevice &) = delete;
    EmulatedDevice &operator=(const EmulatedDevice &) = delete;

    // Makes the node at nodePath and takes the port's notifications; the port is referenced.
    bool start(const std::string &nodePath, mode_t nodeMode, IUsbBulkPort *port, QString *error);
    UMockdevIoctlBase *handler() const { return m_handler; }
    // The device left the bus: held transfers end with ENODEV, later requests fail with ENODEV,
    // and the port is let go.
    void disconnect();

private:
    class PortObserver;
    struct HeldUrb;
    struct CallbackLink;
    // What each umockdev callback is given as its data.
    using LinkShare = std::shared_ptr<CallbackLink>;

    static void dropLinkShare(gpointer share, GClosure *closure);
    static gboolean onIoctl(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer share);
    static void onClientConnected(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer share);
    static void onClientGone(gpointer share, GObject *client);

    void handleIoctl(UMockdevIoctlClient *client);
    void trackClient(UMockdevIoctlClient *client);
    void forgetClient(UMockdevIoctlClient *client);
    // From the port's receive notification, on the simulated driver's thread.
    void received(const std::uint8_t *bytes, std::size_t length);

    // Each returns the ioctl's result, or -errno.
    long claim(UMockdevIoctlClient *client, unsigned interface);
    long release(UMockdevIoctlClient *client, unsigned interface);
    long submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    long discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    long control(UMockdevIoctlData *arg);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);

    long completeControl(HeldUrb *urb);
    void completeBulkOut(HeldUrb *urb);
    void fillBulkIn(HeldUrb *urb);
    // Answers a standard request the device takes: the reply, or -EPIPE for a stall.
    long answerRequest(const std::uint8_t *setup, ByteVector *reply) const;
    bool writeToPort(const ByteVector &bytes);
    unsigned interfaceCount() const;
    std::deque<std::unique_ptr<HeldUrb>>::iterator nextToReap(UMockdevIoctlClient *client);
    // Drains the node when something is ready to reap, else keeps it full.
    void updateNodeLocked();

    const DeviceIdentity m_identity;
    ReplyGaps *const m_gaps;
    UMockdevIoctlBase *m_handler = nullptr;
    std::shared_ptr<CallbackLink> m_link;
    NodeFifo m_fifo;

    // Guards everything below: the worker thread, the simulated driver's thread and the testbed's
    // main thread all come here. URB memory itself is touched on the worker thread only.
    std::mutex m_mutex;
    bool m_gone = false;
    IUsbBulkPort *m_port = nullptr;
    PortObserver *m_observer = nullptr;
    std::set<UMockdevIoctlClient *> m_clients; // watched, not referenced
    std::map<unsigned, UMockdevIoctlClient *> m_claims;
    std::deque<std::unique_ptr<HeldUrb>> m_urbs; // in submission order
    ByteVector m_inBytes;                        // for IN transfers; whole packets on MIDI
    UsbMidi::PacketEncoder m_encoder;
};
