#pragma once

#include "messages/bytevector.h"
#include "sim/simconfig.h"
#include "nodefifo.h"
#include "tools/simhost/devicetally.h"
#include "tools/simhost/sysfsdescriptors.h"
#include "usb/usbmidiframing.h"

#include <umockdev.h>

#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

class IUsbBulkPort;
class ReplyGaps;

// What one attachment of a device shows the host.
struct EmulatedIdentity
{
    std::shared_ptr<const SysfsDescriptors> descriptors;
    ProtocolPlace protocol;
    // Transfers beside the protocol's endpoints stall. Otherwise OUT ones complete and count as
    // misdirected, and IN ones stay pending, as on a device with nothing to say there.
    bool strayTransfersStall = false;
    std::string serial;
    // Another program holds the device: every claim is refused as busy.
    bool held = false;
    // Protocol transfers that fail, addressed by the counts in the device's DeviceTally.
    std::vector<UsbTransferFault> transferFaults;
};

// One attachment of an emulated device behind its usbfs node. Answers the node's ioctls on
// umockdev's worker thread and carries bulk transfers to and from a simulated device's port:
// OUT transfers are written to the port, bytes the port delivers fill the IN transfers.
class EmulatedDevice
{
public:
    // tally is the device's over all its attachments. gaps, when given, is told of every reply
    // reaped and every request submitted.
    EmulatedDevice(const EmulatedIdentity &identity, DeviceTally *tally, ReplyGaps *gaps = nullptr);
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
    long selectSetting(UMockdevIoctlClient *client, unsigned interface, unsigned alternate);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);

    long completeControl(HeldUrb *urb);
    void completeProtocolOut(HeldUrb *urb);
    // Hands the first length bytes of an OUT transfer to the port; false when it refused them.
    bool takeFromHost(const HeldUrb &urb, int length);
    void fillProtocolIn(HeldUrb *urb);
    // How much of length bytes a transfer hit by fault carries, and the status it ends with.
    int carriedLength(const UsbTransferFault *fault, int length) const;
    static int transferStatus(const UsbTransferFault *fault);
    // The endpoint stalls until the host clears the halt; the URBs waiting there end at once.
    void halt(std::uint8_t endpoint);
    // Answers a standard request the device takes: the reply, or -EPIPE for a stall.
    long answerRequest(const std::uint8_t *setup, ByteVector *reply) const;
    bool writeToPort(const ByteVector &bytes);
    const UsbLayout::Interface *interfaceNumbered(unsigned number) const;
    const UsbLayout::Setting *selectedSetting(const UsbLayout::Interface &interface) const;
    // The endpoint of a selected setting at address, and its interface; null when there is none.
    const UsbLayout::Endpoint *endpointAt(std::uint8_t address, int *interfaceNumber) const;
    void followProtocolSetting();
    std::deque<std::unique_ptr<HeldUrb>>::iterator nextToReap(UMockdevIoctlClient *client);
    // Drains the node when something is ready to reap, else keeps it full.
    void updateNodeLocked();

    const EmulatedIdentity m_identity;
    DeviceTally *const m_tally;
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
    std::map<int, int> m_selected; // alternate setting by interface number
    // The protocol's endpoints in its interface's selected setting; 0 while it has none there.
    std::uint8_t m_protocolIn = 0;
    std::uint8_t m_protocolOut = 0;
    std::set<std::uint8_t> m_halted; // endpoint addresses
    std::deque<std::unique_ptr<HeldUrb>> m_urbs; // in submission order
    ByteVector m_inBytes;                        // for IN transfers; whole packets on MIDI
    UsbMidi::PacketEncoder m_encoder;
};
