#include "emulateddevice.h"

#include "platform/com.h"
#include "platform/win32.h"
#include "driverinterface/usbbulkport.h"
#include "sim/replygaps.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace {

// usbfs's default limit on the memory of a client's transfers: a larger URB is a broken client.
constexpr int kMaxUrbLength = 16 * 1024 * 1024;
constexpr int kSetupLength = 8;
constexpr std::uint8_t kSysExStart = 0xF0;
// What a current kernel offers. NO_PACKET_SIZE_LIM lets libusb send each transfer as one URB.
constexpr __u32 kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION
                                | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The ioctl's argument as a T copied from the client; *data holds the copy, which the caller
// unrefs. Null when the client's memory cannot be read.
template<typename T>
T *resolveArgument(UMockdevIoctlData *arg, UMockdevIoctlData **data)
{
    *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    if (!*data || std::size_t((*data)->data_len) < sizeof(T))
        return nullptr;
    return reinterpret_cast<T *>((*data)->data);
}

} // namespace

// A URB from SUBMITURB to REAPURBNDELAY, with the copies of its fields and buffer that go back to
// the client when it is reaped.
struct EmulatedDevice::HeldUrb
{
    UMockdevIoctlClient *client = nullptr; // URBs of a client that goes are dropped with it
    UMockdevIoctlData *data = nullptr;     // struct usbdevfs_urb
    UMockdevIoctlData *buffer = nullptr;   // null for an empty buffer
    bool waiting = false;                  // an IN URB that has not completed
    bool fromPort = false;                 // filled by the simulated device's replies

    HeldUrb() = default;
    HeldUrb(const HeldUrb &) = delete;
    HeldUrb &operator=(const HeldUrb &) = delete;
    ~HeldUrb()
    {
        if (buffer)
            g_object_unref(buffer);
        if (data)
            g_object_unref(data);
    }

    usbdevfs_urb *fields() const { return reinterpret_cast<usbdevfs_urb *>(data->data); }
    std::uint8_t *bytes() const { return buffer ? buffer->data : nullptr; }
    int length() const { return buffer ? buffer->data_len : 0; }
    void finish(int status, int actualLength)
    {
        fields()->status = status;
        fields()->actual_length = actualLength;
        waiting = false;
    }
};

// Takes the simulated port's notifications: received bytes for the IN transfers, and the blocks
// of finished writes to free.
class EmulatedDevice::PortObserver final : public ComObject<IUsbBulkPortObserver, &IID_IUsbBulkPortObserver>
{
public:
    explicit PortObserver(EmulatedDevice *device)
        : m_device(device)
    {
    }

    HRESULT Notify(ULONG, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) override
    {
        if (kind == kNotifyWriteCompleted) {
            CoTaskMemFree(reinterpret_cast<void *>(p2));
            return S_OK;
        }
        const auto *received = reinterpret_cast<const UsbBulkReceivedData *>(p1);
        if (kind != kNotifyDataReceived || !received || !received->data)
            return E_FAIL;
        m_device->received(received->data, received->length);
        return S_OK;
    }

private:
    ~PortObserver() = default;

    EmulatedDevice *const m_device;
};

// umockdev calls back on its worker thread, which winds down on its own after the testbed is
// gone, so possibly after the device: callbacks reach the device through this link, which each
// callback holds a share of, and which leads nowhere once the device is destroyed.
struct EmulatedDevice::CallbackLink
{
    std::mutex mutex;
    EmulatedDevice *device = nullptr;
};

EmulatedDevice::EmulatedDevice(const EmulatedIdentity &identity, DeviceTally *tally, ReplyGaps *gaps)
    : m_identity(identity)
    , m_tally(tally)
    , m_gaps(gaps)
    , m_handler(umockdev_ioctl_base_new())
    , m_link(std::make_shared<CallbackLink>())
{
    m_link->device = this;
    // As after SET_CONFIGURATION: each interface in its setting 0, or its first when it has no 0.
    for (const UsbLayout::Interface &interface : m_identity.descriptors->layout) {
        const auto zero = std::find_if(interface.begin(), interface.end(),
                                       [](const UsbLayout::Setting &s) { return s.alternateSetting == 0; });
        m_selected[interface.front().interfaceNumber] = (zero != interface.end() ? *zero : interface.front()).alternateSetting;
    }
    followProtocolSetting();
    g_signal_connect_data(m_handler, "handle-ioctl", G_CALLBACK(onIoctl), new LinkShare(m_link), dropLinkShare,
                          GConnectFlags(0));
    g_signal_connect_data(m_handler, "client-connected", G_CALLBACK(onClientConnected), new LinkShare(m_link),
                          dropLinkShare, GConnectFlags(0));
}

EmulatedDevice::~EmulatedDevice()
{
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->device = nullptr;
    }
    disconnect();
    m_urbs.clear();
    g_object_unref(m_handler);
}

bool EmulatedDevice::start(const std::string &nodePath, mode_t nodeMode, IUsbBulkPort *port, QString *error)
{
    if (!m_fifo.create(nodePath, nodeMode, error))
        return false;
    auto *observer = new PortObserver(this);
    if (FAILED(port->SetObserver(kObserverReceive, observer))
        || FAILED(port->SetObserver(kObserverWriteCompletion, observer))) {
        port->SetObserver(kObserverWithdraw, observer);
        observer->Release();
        *error = QStringLiteral("the simulated device's port takes no observer");
        return false;
    }
    port->AddRef();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_port = port;
    m_observer = observer;
    return true;
}

void EmulatedDevice::disconnect()
{
    IUsbBulkPort *port = nullptr;
    PortObserver *observer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone = true;
        std::swap(port, m_port);
        std::swap(observer, m_observer);
        m_inBytes.clear();
        updateNodeLocked();
    }
    // A withdrawal waits for a notification in progress, which takes the lock: so outside it.
    if (port) {
        port->SetObserver(kObserverWithdraw, nullptr);
        port->Release();
    }
    if (observer)
        observer->Release();
}

void EmulatedDevice::received(const std::uint8_t *bytes, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone || m_identity.protocol.interfaceNumber < 0)
        return;
    // Encoded as they come: a message the driver delivers in pieces stays one packet stream.
    if (m_identity.protocol.midi)
        m_encoder.encode(bytes, length, &m_inBytes);
    else
        m_inBytes.insert(m_inBytes.end(), bytes, bytes + length);
    updateNodeLocked();
}

void EmulatedDevice::dropLinkShare(gpointer share, GClosure *)
{
    delete static_cast<LinkShare *>(share);
}

gboolean EmulatedDevice::onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer share)
{
    CallbackLink &link = **static_cast<LinkShare *>(share);
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.device)
        link.device->handleIoctl(client);
    else
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

void EmulatedDevice::onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer share)
{
    CallbackLink &link = **static_cast<LinkShare *>(share);
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.device) {
        std::lock_guard<std::mutex> deviceLock(link.device->m_mutex);
        link.device->trackClient(client);
    }
}

// umockdev declares a client-vanished signal but never emits it. A client object lives as long
// as its connection: it goes when the other end closes the node or exits.
void EmulatedDevice::onClientGone(gpointer share, GObject *client)
{
    auto *linkShare = static_cast<LinkShare *>(share);
    {
        std::lock_guard<std::mutex> lock((*linkShare)->mutex);
        if ((*linkShare)->device)
            (*linkShare)->device->forgetClient(reinterpret_cast<UMockdevIoctlClient *>(client));
    }
    delete linkShare;
}

void EmulatedDevice::trackClient(UMockdevIoctlClient *client)
{
    if (m_clients.insert(client).second)
        g_object_weak_ref(G_OBJECT(client), onClientGone, new LinkShare(m_link));
}

void EmulatedDevice::forgetClient(UMockdevIoctlClient *client)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clients.erase(client) == 0)
        return;
    m_urbs.erase(std::remove_if(m_urbs.begin(), m_urbs.end(),
                                [client](const std::unique_ptr<HeldUrb> &u) { return u->client == client; }),
                 m_urbs.end());
    for (auto it = m_claims.begin(); it != m_claims.end();) {
        if (it->second == client)
            it = m_claims.erase(it);
        else
            ++it;
    }
    updateNodeLocked();
}

void EmulatedDevice::handleIoctl(UMockdevIoctlClient *client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    trackClient(client);

    // As in usbfs, URBs can be reaped after a disconnect; everything else fails.
    if (request == USBDEVFS_REAPURBNDELAY) {
        reap(client, arg);
        updateNodeLocked();
        return;
    }
    g_autoptr(UMockdevIoctlData) data = nullptr;
    long result = -ENOTTY;
    if (m_gone) {
        result = -ENODEV;
    } else if (request == USBDEVFS_GET_CAPABILITIES) {
        auto *capabilities = resolveArgument<__u32>(arg, &data);
        if (capabilities)
            *capabilities = kCapabilities;
        result = capabilities ? 0 : -EFAULT;
    } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
        const auto *interface = resolveArgument<unsigned>(arg, &data);
        if (!interface)
            result = -EFAULT;
        else
            result = request == USBDEVFS_CLAIMINTERFACE ? claim(client, *interface) : release(client, *interface);
    } else if (request == USBDEVFS_DISCONNECT_CLAIM) {
        // With no kernel driver bound there is nothing to disconnect: a plain claim.
        const auto *claimRequest = resolveArgument<usbdevfs_disconnect_claim>(arg, &data);
        result = claimRequest ? claim(client, claimRequest->interface) : -EFAULT;
    } else if (request == USBDEVFS_SUBMITURB) {
        result = submit(client, arg);
    } else if (request == USBDEVFS_DISCARDURB) {
        result = discard(client, arg);
    } else if (request == USBDEVFS_CONTROL) {
        result = control(arg);
    } else if (request == USBDEVFS_GETDRIVER) {
        result = -ENODATA;
    } else if (request == USBDEVFS_IOCTL) {
        const auto *command = resolveArgument<usbdevfs_ioctl>(arg, &data);
        result = !command ? -EFAULT : command->ioctl_code == int(USBDEVFS_DISCONNECT) ? -ENODATA : -ENOTTY;
    } else if (request == USBDEVFS_SETINTERFACE) {
        // libusb_set_interface_alt_setting arrives here, not as a control transfer.
        const auto *setting = resolveArgument<usbdevfs_setinterface>(arg, &data);
        result = setting ? selectSetting(client, setting->interface, setting->altsetting) : -EFAULT;
    } else if (request == USBDEVFS_CLEAR_HALT || request == USBDEVFS_RESETEP) {
        const auto *endpoint = resolveArgument<unsigned>(arg, &data);
        int interface = -1;
        const bool known = endpoint && *endpoint <= 0xFF && endpointAt(std::uint8_t(*endpoint), &interface);
        result = !endpoint ? -EFAULT : known ? 0 : -ENOENT;
        // RESETEP only resets the host's side of the endpoint.
        if (known && request == USBDEVFS_CLEAR_HALT)
            m_halted.erase(std::uint8_t(*endpoint));
    } else if (request == USBDEVFS_SETCONFIGURATION) {
        const auto *value = resolveArgument<int>(arg, &data);
        result = !value ? -EFAULT : *value == m_identity.descriptors->configurationValue() ? 0 : -EINVAL;
    }
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, int(-result));
    else
        umockdev_ioctl_client_complete(client, result, 0);
    updateNodeLocked();
}

long EmulatedDevice::claim(UMockdevIoctlClient *client, unsigned interface)
{
    if (!interfaceNumbered(interface))
        return -ENOENT;
    if (m_identity.held)
        return -EBUSY;
    const auto it = m_claims.find(interface);
    if (it != m_claims.end())
        return it->second == client ? 0 : -EBUSY;
    m_claims[interface] = client;
    return 0;
}

long EmulatedDevice::release(UMockdevIoctlClient *client, unsigned interface)
{
    const auto it = m_claims.find(interface);
    if (it == m_claims.end() || it->second != client)
        return -EINVAL;
    m_claims.erase(it);
    return 0;
}

long EmulatedDevice::submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    auto urb = std::make_unique<HeldUrb>();
    urb->client = client;
    urb->data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urb->data)
        return -EFAULT;
    const usbdevfs_urb *fields = urb->fields();
    if (fields->buffer_length < 0 || fields->buffer_length > kMaxUrbLength)
        return -EINVAL;
    if (fields->buffer_length > 0) {
        urb->buffer = umockdev_ioctl_data_resolve(urb->data, offsetof(usbdevfs_urb, buffer),
                                                  std::size_t(fields->buffer_length), nullptr);
        if (!urb->buffer)
            return -EFAULT;
    }

    if ((fields->endpoint & 0x7F) == 0) {
        if (fields->type != USBDEVFS_URB_TYPE_CONTROL)
            return -EINVAL;
        const long answered = completeControl(urb.get());
        if (answered < 0)
            return answered;
        m_urbs.push_back(std::move(urb));
        return 0;
    }
    int interface = -1;
    const UsbLayout::Endpoint *endpoint = endpointAt(fields->endpoint, &interface);
    if (!endpoint)
        return -ENOENT;
    // The testbed carries no isochronous transfers.
    const std::uint8_t transferType = endpoint->attributes & UsbLayout::kTransferTypeMask;
    const unsigned char urbType
        = transferType == UsbLayout::kInterrupt ? USBDEVFS_URB_TYPE_INTERRUPT : USBDEVFS_URB_TYPE_BULK;
    if (transferType == UsbLayout::kIsochronous || fields->type != urbType)
        return -EINVAL;
    // usbfs claims the interface of an endpoint used without a claim, if it can.
    const long claimed = claim(client, unsigned(interface));
    if (claimed < 0)
        return claimed;
    if (m_halted.count(fields->endpoint)) {
        urb->finish(-EPIPE, 0);
    } else if (fields->endpoint == m_protocolOut) {
        completeProtocolOut(urb.get());
    } else if (fields->endpoint == m_protocolIn) {
        urb->waiting = true;
        urb->fromPort = true;
    } else if (m_identity.strayTransfersStall) {
        urb->finish(-EPIPE, 0);
    } else if (fields->endpoint & 0x80) {
        urb->waiting = true;
    } else {
        m_tally->misdirectedBytes += std::uint64_t(urb->length());
        urb->finish(0, urb->length());
    }
    m_urbs.push_back(std::move(urb));
    return 0;
}

long EmulatedDevice::completeControl(HeldUrb *urb)
{
    if (urb->length() < kSetupLength)
        return -EINVAL;
    const std::uint8_t *setup = urb->bytes();
    const int requested = setup[6] | setup[7] << 8;
    if (requested > urb->length() - kSetupLength)
        return -EINVAL;
    ByteVector reply;
    const long answer = answerRequest(setup, &reply);
    if (answer < 0) {
        urb->finish(int(answer), 0);
        return 0;
    }
    const int length = std::min(requested, int(reply.size()));
    std::memcpy(urb->bytes() + kSetupLength, reply.data(), std::size_t(length));
    urb->finish(0, length);
    return 0;
}

void EmulatedDevice::completeProtocolOut(HeldUrb *urb)
{
    const UsbTransferFault *fault = m_tally->nextOutFault(m_identity.transferFaults);
    m_tally->countOut();
    const int taken = carriedLength(fault, urb->length());
    // An empty transfer the device takes still counts as a request submitted.
    if ((taken > 0 || !fault) && !takeFromHost(*urb, taken)) {
        urb->finish(-EPROTO, 0);
        return;
    }
    if (fault && fault->kind == UsbFaultKind::Stall)
        halt(m_protocolOut);
    urb->finish(transferStatus(fault), taken);
}

bool EmulatedDevice::takeFromHost(const HeldUrb &urb, int length)
{
    ByteVector bytes;
    if (m_identity.protocol.midi)
        UsbMidi::decodePackets(urb.bytes(), std::size_t(length), &bytes);
    else if (length > 0)
        bytes.assign(urb.bytes(), urb.bytes() + length);
    if (m_gaps)
        m_gaps->requestSubmitted(bytes.data(), bytes.size());
    return bytes.empty() || writeToPort(bytes);
}

int EmulatedDevice::carriedLength(const UsbTransferFault *fault, int length) const
{
    if (!fault)
        return length;
    if (fault->kind == UsbFaultKind::Stall || fault->kind == UsbFaultKind::Error)
        return 0;
    // The first half, in whole packets on MIDI: from two packets on, that is at least one.
    const int half = length / 2;
    return m_identity.protocol.midi ? half - half % int(UsbMidi::kPacketSize) : half;
}

int EmulatedDevice::transferStatus(const UsbTransferFault *fault)
{
    if (!fault || fault->kind == UsbFaultKind::Short)
        return 0;
    if (fault->kind == UsbFaultKind::Stall)
        return -EPIPE;
    return fault->kind == UsbFaultKind::Overflow ? -EOVERFLOW : -EPROTO;
}

void EmulatedDevice::halt(std::uint8_t endpoint)
{
    m_halted.insert(endpoint);
    for (const std::unique_ptr<HeldUrb> &urb : m_urbs) {
        if (urb->waiting && urb->fields()->endpoint == endpoint)
            urb->finish(-EPIPE, 0);
    }
}

bool EmulatedDevice::writeToPort(const ByteVector &bytes)
{
    if (!m_port)
        return false;
    for (std::size_t at = 0; at < bytes.size(); at += kMaxWriteLength) {
        const std::size_t length = std::min<std::size_t>(kMaxWriteLength, bytes.size() - at);
        void *block = CoTaskMemAlloc(length);
        if (!block)
            return false;
        std::memcpy(block, bytes.data() + at, length);
        // Both answers mean the port took the block; it comes back with the write's completion.
        const HRESULT hr = m_port->Write(kWriteModeBulk, ULONG(length), block, block);
        if (hr != S_OK && hr != E_PENDING) {
            CoTaskMemFree(block);
            return false;
        }
    }
    return true;
}

void EmulatedDevice::fillProtocolIn(HeldUrb *urb)
{
    std::size_t length = std::min(m_inBytes.size(), std::size_t(urb->length()));
    if (m_identity.protocol.midi) {
        // A packet is never split across transfers; one that does not fit is babble.
        length -= length % UsbMidi::kPacketSize;
        if (length == 0) {
            urb->finish(-EOVERFLOW, 0);
            return;
        }
    }
    const int starts = int(std::count(m_inBytes.begin(), m_inBytes.begin() + std::ptrdiff_t(length), kSysExStart));
    const UsbTransferFault *fault = m_tally->nextInFault(m_identity.transferFaults, starts);
    // The bytes stay with the device for after the clear; this URB ends with those waiting beside it.
    if (fault && fault->kind == UsbFaultKind::Stall) {
        halt(m_protocolIn);
        return;
    }
    const int carried = carriedLength(fault, int(length));
    if (carried > 0)
        std::memcpy(urb->bytes(), m_inBytes.data(), std::size_t(carried));
    // What the fault keeps from the host is lost with the rest of the fill.
    m_inBytes.erase(m_inBytes.begin(), m_inBytes.begin() + std::ptrdiff_t(length));
    urb->finish(transferStatus(fault), carried);
}

std::deque<std::unique_ptr<EmulatedDevice::HeldUrb>>::iterator EmulatedDevice::nextToReap(UMockdevIoctlClient *client)
{
    auto oldestWaiting = m_urbs.end();
    for (auto it = m_urbs.begin(); it != m_urbs.end(); ++it) {
        HeldUrb &urb = **it;
        if (urb.client != client)
            continue;
        if (urb.waiting && m_gone)
            urb.finish(-ENODEV, 0);
        if (!urb.waiting)
            return it;
        if (urb.fromPort && oldestWaiting == m_urbs.end())
            oldestWaiting = it;
    }
    if (oldestWaiting == m_urbs.end() || m_inBytes.empty())
        return m_urbs.end();
    fillProtocolIn(oldestWaiting->get());
    return oldestWaiting;
}

void EmulatedDevice::reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    const auto it = nextToReap(client);
    if (it == m_urbs.end()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    g_autoptr(UMockdevIoctlData) slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (!slot) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const std::unique_ptr<HeldUrb> urb = std::move(*it);
    m_urbs.erase(it);
    const usbdevfs_urb *fields = urb->fields();
    if (m_gaps && urb->fromPort && fields->actual_length > 0)
        m_gaps->replyReached();
    // The client finds the URB's address in the slot; the URB's fields and buffer go back with it.
    umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
    umockdev_ioctl_client_complete(client, 0, 0);
}

long EmulatedDevice::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    // The argument is the URB's address in the client.
    gulong address = 0;
    if (std::size_t(arg->data_len) < sizeof address)
        return -EFAULT;
    std::memcpy(&address, arg->data, sizeof address);
    for (const std::unique_ptr<HeldUrb> &urb : m_urbs) {
        if (urb->client != client || urb->data->client_addr != address)
            continue;
        // A URB that has completed is reaped as it is.
        if (!urb->waiting)
            return -EINVAL;
        urb->finish(-ENOENT, 0);
        return 0;
    }
    return -EINVAL;
}

long EmulatedDevice::control(UMockdevIoctlData *arg)
{
    g_autoptr(UMockdevIoctlData) data = nullptr;
    const auto *transfer = resolveArgument<usbdevfs_ctrltransfer>(arg, &data);
    if (!transfer)
        return -EFAULT;
    const std::uint8_t setup[kSetupLength] = {
        transfer->bRequestType, transfer->bRequest,
        std::uint8_t(transfer->wValue), std::uint8_t(transfer->wValue >> 8),
        std::uint8_t(transfer->wIndex), std::uint8_t(transfer->wIndex >> 8),
        std::uint8_t(transfer->wLength), std::uint8_t(transfer->wLength >> 8),
    };
    ByteVector reply;
    const long answer = answerRequest(setup, &reply);
    if (answer < 0)
        return answer;
    const std::size_t length = std::min<std::size_t>(transfer->wLength, reply.size());
    if (length == 0)
        return 0;
    g_autoptr(UMockdevIoctlData) buffer
        = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_ctrltransfer, data), length, nullptr);
    if (!buffer)
        return -EFAULT;
    std::memcpy(buffer->data, reply.data(), length);
    return long(length);
}

long EmulatedDevice::selectSetting(UMockdevIoctlClient *client, unsigned interface, unsigned alternate)
{
    // As usbfs: the interface is claimed first, then the setting looked for.
    const long claimed = claim(client, interface);
    if (claimed < 0)
        return claimed;
    const UsbLayout::Interface &settings = *interfaceNumbered(interface);
    if (std::none_of(settings.begin(), settings.end(),
                     [alternate](const UsbLayout::Setting &s) { return unsigned(s.alternateSetting) == alternate; }))
        return -EINVAL;
    // The kernel flushes the endpoints of the setting left, even when it is selected again.
    for (const UsbLayout::Endpoint &endpoint : selectedSetting(settings)->endpoints) {
        // As SET_INTERFACE does on a device, the halt goes with the setting.
        m_halted.erase(endpoint.address);
        for (const std::unique_ptr<HeldUrb> &urb : m_urbs) {
            if (urb->waiting && urb->fields()->endpoint == endpoint.address)
                urb->finish(-ESHUTDOWN, 0);
        }
    }
    m_selected[int(interface)] = int(alternate);
    followProtocolSetting();
    return 0;
}

long EmulatedDevice::answerRequest(const std::uint8_t *setup, ByteVector *reply) const
{
    constexpr std::uint8_t kStandardToDeviceIn = 0x80;
    constexpr std::uint8_t kGetDescriptor = 0x06;
    if (setup[0] != kStandardToDeviceIn || setup[1] != kGetDescriptor)
        return -EPIPE;
    return m_identity.descriptors->describe(setup[3], setup[2], m_identity.serial, reply) ? 0 : -EPIPE;
}

const UsbLayout::Interface *EmulatedDevice::interfaceNumbered(unsigned number) const
{
    for (const UsbLayout::Interface &interface : m_identity.descriptors->layout) {
        if (unsigned(interface.front().interfaceNumber) == number)
            return &interface;
    }
    return nullptr;
}

const UsbLayout::Setting *EmulatedDevice::selectedSetting(const UsbLayout::Interface &interface) const
{
    const int alternate = m_selected.at(interface.front().interfaceNumber);
    for (const UsbLayout::Setting &setting : interface) {
        if (setting.alternateSetting == alternate)
            return &setting;
    }
    return nullptr;
}

const UsbLayout::Endpoint *EmulatedDevice::endpointAt(std::uint8_t address, int *interfaceNumber) const
{
    for (const UsbLayout::Interface &interface : m_identity.descriptors->layout) {
        for (const UsbLayout::Endpoint &endpoint : selectedSetting(interface)->endpoints) {
            if (endpoint.address == address) {
                *interfaceNumber = interface.front().interfaceNumber;
                return &endpoint;
            }
        }
    }
    return nullptr;
}

void EmulatedDevice::followProtocolSetting()
{
    m_protocolIn = 0;
    m_protocolOut = 0;
    const int number = m_identity.protocol.interfaceNumber;
    const UsbLayout::Interface *interface = number >= 0 ? interfaceNumbered(unsigned(number)) : nullptr;
    if (interface && !protocolPair(*selectedSetting(*interface), m_identity.protocol.midi, &m_protocolIn, &m_protocolOut)) {
        m_protocolIn = 0;
        m_protocolOut = 0;
    }
}

void EmulatedDevice::updateNodeLocked()
{
    // Ready to reap: a completed URB, any URB once the device is gone, or one the port's bytes fill.
    const bool ready = std::any_of(m_urbs.begin(), m_urbs.end(), [this](const std::unique_ptr<HeldUrb> &u) {
        return !u->waiting || m_gone || (u->fromPort && !m_inBytes.empty());
    });
    if (ready)
        m_fifo.drain();
    else
        m_fifo.fill();
}
