#include "usbport.h"

#include "usbcontext.h"
#include "usbdevice.h"

#include <libusb.h>

#include <new>

namespace {

// Two receive transfers keep the endpoint served while one is being handed over.
constexpr int kReceiveTransfers = 2;
constexpr int kReceiveBufferSize = 1024;
constexpr int kMaxReceiveErrors = 3;
// A logged message longer than any the device speaks is cut here.
constexpr std::size_t kMaxLoggedMessage = 65544;

} // namespace

struct UsbPort::PendingWrite
{
    UsbPort *port = nullptr;
    void *block = nullptr;
    void *context = nullptr;
    ULONG length = 0;
    ByteVector packets; // the block as USB-MIDI packets, on a MIDI port
};

UsbPort::UsbPort(std::shared_ptr<UsbContext> usb, UsbDevice *device, libusb_device_handle *handle,
                 const UsbPortInfo &info)
    : m_usb(std::move(usb))
    , m_device(device)
    , m_handle(handle)
    , m_info(info)
{
    m_device->AddRef();
}

UsbPort::~UsbPort()
{
    stopReceiving();
    cancelWrites();
    if (m_receiver)
        m_receiver->Release();
    if (m_completer)
        m_completer->Release();
    // With auto-detach on, the release gives the interface back to its kernel driver.
    if (m_claimed)
        libusb_release_interface(m_handle, m_info.interfaceNumber);
    m_device->Release();
}

HRESULT UsbPort::claim()
{
    // Not every platform can detach; claiming then tells whether the interface is free.
    libusb_set_auto_detach_kernel_driver(m_handle, 1);
    int result = libusb_claim_interface(m_handle, m_info.interfaceNumber);
    m_claimed = result == LIBUSB_SUCCESS;
    // Setting 0 is the one a configured device is in already.
    if (m_claimed && m_info.alternateSetting != 0)
        result = libusb_set_interface_alt_setting(m_handle, m_info.interfaceNumber, m_info.alternateSetting);
    return hresultFromLibusb(result);
}

HRESULT UsbPort::QueryInterface(const IID &iid, void **object)
{
    return QueryUnknownOr(this, nullptr, iid, object);
}

ULONG UsbPort::AddRef()
{
    return m_refCount.addRef();
}

ULONG UsbPort::Release()
{
    ULONG left = 0;
    if (m_refCount.release(&left))
        delete this;
    return left;
}

HRESULT UsbPort::SetObserver(ULONG selector, IUsbBulkPortObserver *observer)
{
    if (selector == kObserverReceive || selector == kObserverWriteCompletion) {
        if (!observer)
            return E_POINTER;
        const bool receive = selector == kObserverReceive;
        std::mutex &mutex = receive ? m_receiverMutex : m_completerMutex;
        IUsbBulkPortObserver *replaced = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            IUsbBulkPortObserver *&slot = receive ? m_receiver : m_completer;
            replaced = slot;
            observer->AddRef();
            slot = observer;
        }
        if (replaced)
            replaced->Release();
        if (receive)
            startReceiving();
        return S_OK;
    }
    if (selector != kObserverWithdraw)
        return E_INVALIDARG;

    IUsbBulkPortObserver *withdrawn[2] = {};
    {
        std::lock_guard<std::mutex> lock(m_receiverMutex);
        if (m_receiver && (!observer || m_receiver == observer))
            withdrawn[0] = m_receiver;
    }
    if (withdrawn[0]) {
        // Every receive callback has returned after this, so none can still be calling it.
        stopReceiving();
        std::lock_guard<std::mutex> lock(m_receiverMutex);
        m_receiver = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_completerMutex);
        if (m_completer && (!observer || m_completer == observer)) {
            withdrawn[1] = m_completer;
            m_completer = nullptr;
        }
    }
    for (IUsbBulkPortObserver *gone : withdrawn) {
        if (gone)
            gone->Release();
    }
    return S_OK;
}

HRESULT UsbPort::Write(ULONG mode, ULONG length, void *block, void *context)
{
    if (mode != kWriteModeBulk || length == 0 || length > kMaxWriteLength || !block)
        return E_INVALIDARG;

    auto *write = new (std::nothrow) PendingWrite{this, block, context, length, {}};
    libusb_transfer *transfer = write ? libusb_alloc_transfer(0) : nullptr;
    if (!transfer) {
        delete write;
        return E_OUTOFMEMORY;
    }
    auto *bytes = static_cast<std::uint8_t *>(block);
    std::uint8_t *buffer = bytes;
    int size = int(length);
    if (m_info.midi) {
        // A block that finishes no packet still goes out, as an empty transfer, so that its
        // completion comes like any other.
        m_encoder.encode(bytes, length, &write->packets);
        buffer = write->packets.data();
        size = int(write->packets.size());
    }
    // No time limit: the engine guards every request, and closing the port cancels the transfer.
    libusb_fill_bulk_transfer(transfer, m_handle, m_info.outEndpoint, buffer, size, writeDone, write, 0);
    if (m_info.outInterrupt)
        transfer->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    // Logged before it can be answered, so that the log keeps the order of the wire.
    logBytes(true, bytes, length);

    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Tracked before it is under way, so that nothing in flight ever goes untracked.
    m_writes.insert(transfer);
    const int result = m_gone ? int(LIBUSB_ERROR_NO_DEVICE) : libusb_submit_transfer(transfer);
    if (result != LIBUSB_SUCCESS) {
        if (result == LIBUSB_ERROR_NO_DEVICE)
            m_gone = true;
        m_writes.erase(transfer);
        libusb_free_transfer(transfer);
        delete write;
        return hresultFromLibusb(result);
    }
    return E_PENDING;
}

void UsbPort::startReceiving()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_receiving || m_gone)
        return;
    m_receiving = true;
    m_receiveErrors = 0;
    for (int i = 0; i < kReceiveTransfers; ++i) {
        libusb_transfer *transfer = libusb_alloc_transfer(0);
        auto *buffer = new (std::nothrow) std::uint8_t[kReceiveBufferSize];
        if (!transfer || !buffer) {
            libusb_free_transfer(transfer);
            delete[] buffer;
            break;
        }
        libusb_fill_bulk_transfer(transfer, m_handle, m_info.inEndpoint, buffer, kReceiveBufferSize,
                                  receiveDone, this, 0);
        if (m_info.inInterrupt)
            transfer->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
        m_receives.insert(transfer);
        const int result = libusb_submit_transfer(transfer);
        if (result != LIBUSB_SUCCESS) {
            if (result == LIBUSB_ERROR_NO_DEVICE)
                m_gone = true;
            m_receives.erase(transfer);
            delete[] buffer;
            libusb_free_transfer(transfer);
            break;
        }
    }
    // With nothing under way, a later registration tries again.
    m_receiving = !m_receives.empty();
}

void UsbPort::stopReceiving()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_receiving = false;
    for (libusb_transfer *transfer : m_receives)
        libusb_cancel_transfer(transfer);
    // libusb calls back every submitted transfer, cancelled or not.
    m_transfersEnded.wait(lock, [this] { return m_receives.empty(); });
}

void UsbPort::cancelWrites()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    for (libusb_transfer *transfer : m_writes)
        libusb_cancel_transfer(transfer);
    m_transfersEnded.wait(lock, [this] { return m_writes.empty(); });
}

void UsbPort::receiveDone(libusb_transfer *transfer)
{
    auto *port = static_cast<UsbPort *>(transfer->user_data);
    const libusb_transfer_status status = transfer->status;
    if (status == LIBUSB_TRANSFER_COMPLETED && transfer->actual_length > 0)
        port->received(transfer->buffer, transfer->actual_length);

    std::lock_guard<std::mutex> lock(port->m_stateMutex);
    if (status == LIBUSB_TRANSFER_NO_DEVICE)
        port->m_gone = true;
    if (status == LIBUSB_TRANSFER_COMPLETED)
        port->m_receiveErrors = 0;
    // A passing error is tried again a few times in a row; a stall, a departed device or a cancel
    // ends receiving.
    const bool passing = status == LIBUSB_TRANSFER_ERROR || status == LIBUSB_TRANSFER_TIMED_OUT
            || status == LIBUSB_TRANSFER_OVERFLOW;
    const bool goOn = status == LIBUSB_TRANSFER_COMPLETED || (passing && ++port->m_receiveErrors <= kMaxReceiveErrors);
    if (port->m_receiving && goOn) {
        const int result = libusb_submit_transfer(transfer);
        if (result == LIBUSB_SUCCESS)
            return;
        if (result == LIBUSB_ERROR_NO_DEVICE)
            port->m_gone = true;
    }
    port->m_receives.erase(transfer);
    delete[] transfer->buffer;
    libusb_free_transfer(transfer);
    // With nothing under way, a later registration starts receiving again.
    if (port->m_receives.empty())
        port->m_receiving = false;
    port->m_transfersEnded.notify_all();
}

void UsbPort::writeDone(libusb_transfer *transfer)
{
    auto *write = static_cast<PendingWrite *>(transfer->user_data);
    UsbPort *port = write->port;
    port->completed(write);

    std::lock_guard<std::mutex> lock(port->m_stateMutex);
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE)
        port->m_gone = true;
    port->m_writes.erase(transfer);
    libusb_free_transfer(transfer);
    delete write;
    port->m_transfersEnded.notify_all();
}

void UsbPort::received(const std::uint8_t *bytes, int length)
{
    ByteVector decoded;
    if (m_info.midi) {
        UsbMidi::decodePackets(bytes, std::size_t(length), &decoded);
        if (decoded.empty())
            return;
        bytes = decoded.data();
        length = int(decoded.size());
    }
    logBytes(false, bytes, std::size_t(length));
    std::lock_guard<std::mutex> lock(m_receiverMutex);
    if (!m_receiver)
        return;
    UsbBulkReceivedData record{ULONG(length), bytes};
    m_receiver->Notify(0, kNotifyDataReceived, reinterpret_cast<ULONG_PTR>(&record), 0);
}

void UsbPort::completed(PendingWrite *write)
{
    std::lock_guard<std::mutex> lock(m_completerMutex);
    if (m_completer)
        m_completer->Notify(0, kNotifyWriteCompleted, ULONG_PTR(write->length), reinterpret_cast<ULONG_PTR>(write->context));
    else
        CoTaskMemFree(write->block); // nobody is left to take it back
}

void UsbPort::logBytes(bool toDevice, const std::uint8_t *bytes, std::size_t length)
{
    DeviceLog *log = m_usb->log();
    if (!log)
        return;
    ByteVector &message = m_logMessage[toDevice ? 1 : 0];
    const auto flush = [&] {
        if (toDevice)
            log->hostToDevice(message);
        else
            log->deviceToHost(message);
        message.clear();
    };
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == 0xF0 && !message.empty())
            flush(); // cut off by a new start
        if (byte != 0xF0 && message.empty())
            continue; // outside any message
        message.push_back(byte);
        if (byte == 0xF7 || message.size() >= kMaxLoggedMessage)
            flush();
    }
}
