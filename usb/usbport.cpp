#include "usbport.h"

#include "usbcontext.h"
#include "usbdevice.h"
#include "usbdevicerecord.h"

#include "workers/intervalthread.h"

#include <libusb.h>

#include <algorithm>
#include <new>

namespace {

// Two receive transfers keep the endpoint served while one is being handed over.
constexpr int kReceiveTransfers = 2;
constexpr int kReceiveBufferSize = 1024;
// Passing read errors in a row that are tried again before the endpoint is cleared.
constexpr int kMaxReceiveErrors = 3;
// Clears of the IN endpoint without a good read between them before reading is given up.
constexpr int kMaxInClears = 3;
constexpr std::uint8_t kSysExStart = 0xF0;
constexpr int kMaxPacketSizeMask = 0x7FF;

std::string outcome(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_STALL:
        return "stalled";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "overflowed";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timed out";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "found the device gone";
    case LIBUSB_TRANSFER_CANCELLED:
        return "was cancelled";
    case LIBUSB_TRANSFER_COMPLETED:
        return "went out in part";
    default:
        return "failed";
    }
}

} // namespace

struct UsbPort::PendingWrite
{
    UsbPort *port = nullptr;
    void *block = nullptr;
    void *context = nullptr;
    ULONG length = 0;
    std::size_t skipped = 0;    // leading bytes dropped to start at a message boundary
    std::size_t heldBefore = 0; // bytes of earlier blocks at the front of its packets
    ULONG taken = 0;            // what the device took, for the completion
    ByteVector packets;         // the block as USB-MIDI packets, on a MIDI port
};

// Clears halted endpoints, which waits for the device, and completes writes that needed no
// transfer, so that no completion comes from inside Write.
class UsbPort::Worker final : public IntervalThread
{
public:
    explicit Worker(UsbPort *port)
        : IntervalThread(-1, "UsbPort")
        , m_port(port)
    {
        start();
    }
    ~Worker() override { stop(); }

protected:
    void process() override { m_port->recover(); }

private:
    UsbPort *const m_port;
};

UsbPort::UsbPort(std::shared_ptr<UsbContext> usb, UsbDevice *device, libusb_device_handle *handle,
                 const UsbPortInfo &info)
    : m_usb(std::move(usb))
    , m_device(device)
    , m_handle(handle)
    , m_info(info)
{
    m_device->AddRef();
    m_worker = std::make_unique<Worker>(this);
}

UsbPort::~UsbPort()
{
    stopReceiving();
    closeWrites();
    // No transfer is left to wake the worker, and the closing stops it from starting one.
    m_worker.reset();
    std::vector<PendingWrite *> unfinished(m_outQueue.begin(), m_outQueue.end());
    unfinished.insert(unfinished.end(), m_unsent.begin(), m_unsent.end());
    for (PendingWrite *write : unfinished) {
        completed(write);
        delete write;
    }
    if (m_receiver)
        m_receiver->Release();
    if (m_completer)
        m_completer->Release();
    // The device gives its kernel drivers back when it is closed.
    if (m_claimed)
        libusb_release_interface(m_handle, m_info.interfaceNumber);
    m_device->Release();
}

HRESULT UsbPort::claim()
{
    int result = libusb_claim_interface(m_handle, m_info.interfaceNumber);
    m_claimed = result == LIBUSB_SUCCESS;
    // Setting 0 is the one a configured device is in already.
    if (m_claimed && m_info.alternateSetting != 0)
        result = libusb_set_interface_alt_setting(m_handle, m_info.interfaceNumber, m_info.alternateSetting);
    return hresultFromLibusb(result);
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
        if (receive) {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            if (!m_receiving) {
                m_receiving = true;
                m_receiveErrors = 0;
                m_inClears = 0;
                if (m_inHalted)
                    m_worker->wake();
                else
                    startReceivingLocked();
            }
        }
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
    auto *write = new (std::nothrow) PendingWrite;
    if (!write)
        return E_OUTOFMEMORY;
    write->port = this;
    write->block = block;
    write->context = context;
    write->length = length;

    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_gone || m_outBroken) {
        delete write;
        return m_gone ? hresultFromLibusb(LIBUSB_ERROR_NO_DEVICE) : E_FAIL;
    }
    m_outQueue.push_back(write);
    std::vector<PendingWrite *> ended;
    submitWritesLocked(&ended);
    // A block whose transfer could not start at once stays the caller's, as before there was a queue.
    if (!ended.empty() && ended.back() == write && write->taken == 0 && m_gone) {
        ended.pop_back();
        delete write;
        return hresultFromLibusb(LIBUSB_ERROR_NO_DEVICE);
    }
    if (!ended.empty()) {
        m_unsent.insert(m_unsent.end(), ended.begin(), ended.end());
        m_worker->wake();
    }
    return E_PENDING;
}

void UsbPort::submitWritesLocked(std::vector<PendingWrite *> *ended)
{
    while (!m_currentWrite && !m_outHalted && !m_outBroken && !m_closing && !m_outQueue.empty()) {
        PendingWrite *write = m_outQueue.front();
        m_outQueue.pop_front();
        const int result = m_gone ? int(LIBUSB_ERROR_NO_DEVICE) : submitWriteLocked(write);
        if (result == LIBUSB_ERROR_NO_DEVICE)
            m_gone = true;
        if (!m_currentWrite)
            ended->push_back(write);
    }
}

int UsbPort::submitWriteLocked(PendingWrite *write)
{
    const auto *bytes = static_cast<const std::uint8_t *>(write->block);
    if (m_resync) {
        write->skipped = std::size_t(std::find(bytes, bytes + write->length, kSysExStart) - bytes);
        m_resync = write->skipped == write->length;
    }
    const std::uint8_t *start = bytes + write->skipped;
    const std::size_t count = write->length - write->skipped;
    const std::uint8_t *buffer = start;
    std::size_t size = count;
    if (m_info.midi) {
        write->heldBefore = m_encoder.pending();
        m_encoder.encode(start, count, &write->packets);
        buffer = write->packets.data();
        size = write->packets.size();
    }
    // Logged before it can be answered, so that the log keeps the order of the wire.
    logSent(start, count);
    // Bytes that finish no packet wait in the encoder; nothing needs to go out for them yet.
    if (size == 0)
        return LIBUSB_SUCCESS;

    libusb_transfer *transfer = libusb_alloc_transfer(0);
    int result = LIBUSB_ERROR_NO_MEM;
    if (transfer) {
        // No time limit: the engine guards every request, and closing the port cancels the transfer.
        libusb_fill_bulk_transfer(transfer, m_handle, m_info.outEndpoint, const_cast<std::uint8_t *>(buffer),
                                  int(size), writeDone, write, 0);
        const int packetSize = m_info.outMaxPacketSize & kMaxPacketSizeMask;
        if (m_info.outInterrupt)
            transfer->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
        else if (!m_info.midi && packetSize > 0 && size % std::size_t(packetSize) == 0)
            // A bulk device may take a transfer as ended only at a short packet, and wait for more
            // after a full one; a zero-length packet costs nothing to one that reads a byte stream.
            transfer->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
        result = libusb_submit_transfer(transfer);
    }
    if (result != LIBUSB_SUCCESS) {
        libusb_free_transfer(transfer);
        writeFailedLocked(LIBUSB_TRANSFER_ERROR, *write, 0);
        return result;
    }
    m_currentWrite = transfer;
    m_writes.insert(transfer);
    return LIBUSB_SUCCESS;
}

void UsbPort::writeFailedLocked(int status, const PendingWrite &write, int actual)
{
    if (status == LIBUSB_TRANSFER_STALL)
        m_outHalted = true;
    if (status == LIBUSB_TRANSFER_NO_DEVICE)
        m_gone = true;
    // What is left of the message the device got part of must not follow: it would fill the hole
    // with the next message's bytes.
    m_resync = true;
    m_encoder.reset();
    m_sent.clear();
    m_usb->note("a write of " + std::to_string(write.length) + " bytes " + outcome(status) + ", "
         + std::to_string(actual) + " bytes of its transfer went out; the next write starts at a message boundary");
}

void UsbPort::startReceivingLocked()
{
    while (!m_gone && m_receives.size() < std::size_t(kReceiveTransfers)) {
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
        const int result = libusb_submit_transfer(transfer);
        if (result != LIBUSB_SUCCESS) {
            if (result == LIBUSB_ERROR_NO_DEVICE)
                m_gone = true;
            delete[] buffer;
            libusb_free_transfer(transfer);
            break;
        }
        m_receives.insert(transfer);
    }
    // With nothing under way, a later registration tries again.
    if (m_receives.empty())
        m_receiving = false;
}

void UsbPort::endReceivingLocked(const std::string &why)
{
    m_receiving = false;
    m_usb->note("reading from the device ended: " + why);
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

void UsbPort::closeWrites()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_closing = true;
    if (m_currentWrite)
        libusb_cancel_transfer(m_currentWrite);
    m_transfersEnded.wait(lock, [this] { return m_writes.empty(); });
}

void UsbPort::recover()
{
    std::vector<PendingWrite *> ended;
    clearOutHalt(&ended);
    clearInHalt();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        ended.insert(ended.begin(), m_unsent.begin(), m_unsent.end());
        m_unsent.clear();
    }
    for (PendingWrite *write : ended) {
        completed(write);
        delete write;
    }
}

void UsbPort::clearOutHalt(std::vector<PendingWrite *> *ended)
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (!m_outHalted || m_outBroken || m_gone || m_closing)
            return;
    }
    const int result = libusb_clear_halt(m_handle, m_info.outEndpoint);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (result == LIBUSB_SUCCESS) {
        m_outHalted = false;
        m_usb->note("the device's OUT endpoint was cleared of its halt");
    } else {
        m_gone = m_gone || result == LIBUSB_ERROR_NO_DEVICE;
        m_outBroken = true;
        m_usb->note(std::string("the device's OUT endpoint could not be cleared of its halt (") + libusb_error_name(result)
             + "); nothing more is written to it");
        ended->insert(ended->end(), m_outQueue.begin(), m_outQueue.end());
        m_outQueue.clear();
    }
    submitWritesLocked(ended);
}

void UsbPort::clearInHalt()
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (!m_inHalted || !m_receiving || !m_receives.empty() || m_gone)
            return;
    }
    const int result = libusb_clear_halt(m_handle, m_info.inEndpoint);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // A withdrawal in the meantime wants no more reading.
    if (!m_receiving || !m_receives.empty())
        return;
    if (result != LIBUSB_SUCCESS) {
        m_gone = m_gone || result == LIBUSB_ERROR_NO_DEVICE;
        endReceivingLocked(std::string("its IN endpoint could not be cleared of its halt (") + libusb_error_name(result)
                           + ")");
        return;
    }
    m_inHalted = false;
    ++m_inClears;
    m_receiveErrors = 0;
    m_usb->note("the device's IN endpoint was cleared of its halt");
    startReceivingLocked();
}

void UsbPort::receiveDone(libusb_transfer *transfer)
{
    auto *port = static_cast<UsbPort *>(transfer->user_data);
    const libusb_transfer_status status = transfer->status;
    const bool completed = status == LIBUSB_TRANSFER_COMPLETED;
    const bool failed = !completed && status != LIBUSB_TRANSFER_CANCELLED && status != LIBUSB_TRANSFER_NO_DEVICE;
    // What arrived before a failure is as good as any; only what may have been lost after it is not.
    if ((completed || failed) && transfer->actual_length > 0)
        port->received(transfer->buffer, transfer->actual_length);
    if (failed) {
        port->m_usb->note("a read " + outcome(status) + " with " + std::to_string(transfer->actual_length) + " bytes");
        port->dropUnfinishedMessage();
    }

    std::lock_guard<std::mutex> lock(port->m_stateMutex);
    if (status == LIBUSB_TRANSFER_NO_DEVICE)
        port->m_gone = true;
    if (completed) {
        port->m_receiveErrors = 0;
        port->m_inClears = transfer->actual_length > 0 ? 0 : port->m_inClears;
    }
    // A stall stays until the endpoint is cleared; so may a run of errors on some controllers.
    if (status == LIBUSB_TRANSFER_STALL || (failed && ++port->m_receiveErrors > kMaxReceiveErrors)) {
        if (!port->m_inHalted) {
            port->m_inHalted = true;
            for (libusb_transfer *other : port->m_receives) {
                if (other != transfer)
                    libusb_cancel_transfer(other);
            }
        }
    }
    if (port->m_receiving && !port->m_inHalted && !port->m_gone && (completed || failed)) {
        const int result = libusb_submit_transfer(transfer);
        if (result == LIBUSB_SUCCESS)
            return;
        if (result == LIBUSB_ERROR_NO_DEVICE)
            port->m_gone = true;
    }
    port->m_receives.erase(transfer);
    delete[] transfer->buffer;
    libusb_free_transfer(transfer);
    // Reading stops here for now: a message it cut would otherwise be joined to one after the start.
    if (port->m_receives.empty())
        port->m_received.clear();
    if (port->m_receives.empty() && port->m_receiving) {
        if (port->m_gone) {
            port->endReceivingLocked("the device is gone");
            // Logged as it happens: the next device list may come much later, or never.
            port->m_usb->deviceGone(UsbDeviceRecord::placeOf(libusb_get_device(port->m_handle)));
        } else if (!port->m_inHalted)
            port->endReceivingLocked("no read could be started again");
        else if (port->m_inClears >= kMaxInClears)
            port->endReceivingLocked("its IN endpoint still fails after " + std::to_string(kMaxInClears) + " clears");
        else
            port->m_worker->wake();
    }
    port->m_transfersEnded.notify_all();
}

void UsbPort::writeDone(libusb_transfer *transfer)
{
    auto *write = static_cast<PendingWrite *>(transfer->user_data);
    UsbPort *port = write->port;
    const libusb_transfer_status status = transfer->status;
    const int actual = std::clamp(transfer->actual_length, 0, transfer->length);
    std::vector<PendingWrite *> ended;
    {
        std::lock_guard<std::mutex> lock(port->m_stateMutex);
        port->m_currentWrite = nullptr;
        const bool whole = status == LIBUSB_TRANSFER_COMPLETED && actual == transfer->length;
        std::size_t taken = std::size_t(actual);
        if (port->m_info.midi) {
            const std::size_t carried = UsbMidi::carriedBytes(transfer->buffer, std::size_t(actual));
            taken = carried > write->heldBefore ? carried - write->heldBefore : 0;
        }
        write->taken = ULONG(std::min(taken, std::size_t(write->length - write->skipped)));
        if (!whole && status != LIBUSB_TRANSFER_CANCELLED)
            port->writeFailedLocked(status, *write, actual);
        if (port->m_outHalted && !port->m_closing)
            port->m_worker->wake();
        else
            port->submitWritesLocked(&ended);
    }
    // Still counted in m_writes: the port stays until the notifications have returned.
    port->completed(write);
    for (PendingWrite *other : ended)
        port->completed(other);

    std::lock_guard<std::mutex> lock(port->m_stateMutex);
    port->m_writes.erase(transfer);
    libusb_free_transfer(transfer);
    delete write;
    for (PendingWrite *other : ended)
        delete other;
    port->m_transfersEnded.notify_all();
}

void UsbPort::received(const std::uint8_t *bytes, int length)
{
    ByteVector decoded;
    if (m_info.midi) {
        UsbMidi::decodePackets(bytes, std::size_t(length), &decoded);
        bytes = decoded.data();
        length = int(decoded.size());
    }
    // Only whole messages are the device's replies: a start inside a message cuts the unfinished
    // one off, and bytes outside any message are none.
    std::vector<MessageFramer::Piece> pieces;
    m_received.feed(bytes, std::size_t(length), &pieces);
    for (const MessageFramer::Piece &piece : pieces) {
        if (piece.kind == MessageFramer::Piece::Kind::Message)
            deliver(piece.bytes);
        else if (piece.kind == MessageFramer::Piece::Kind::TooLong)
            m_usb->note("a message from the device grew past " + std::to_string(kMaxMessageLength) + " bytes and was dropped");
    }
}

void UsbPort::deliver(const ByteVector &message)
{
    if (DeviceLog *log = m_usb->log())
        log->deviceToHost(message);
    std::lock_guard<std::mutex> lock(m_receiverMutex);
    if (!m_receiver)
        return;
    UsbBulkReceivedData record{ULONG(message.size()), message.data()};
    m_receiver->Notify(0, kNotifyDataReceived, reinterpret_cast<ULONG_PTR>(&record), 0);
}

void UsbPort::dropUnfinishedMessage()
{
    if (m_received.unfinishedLength() == 0)
        return;
    m_usb->note(std::to_string(m_received.unfinishedLength()) + " bytes of an unfinished message from the device were dropped");
    m_received.clear();
}

void UsbPort::completed(PendingWrite *write)
{
    std::lock_guard<std::mutex> lock(m_completerMutex);
    if (m_completer)
        m_completer->Notify(0, kNotifyWriteCompleted, ULONG_PTR(write->taken), reinterpret_cast<ULONG_PTR>(write->context));
    else
        CoTaskMemFree(write->block); // nobody is left to take it back
}

void UsbPort::logSent(const std::uint8_t *bytes, std::size_t length)
{
    DeviceLog *log = m_usb->log();
    if (!log)
        return;
    // Cut-off and overlong messages went out as they are, and are logged so.
    std::vector<MessageFramer::Piece> pieces;
    m_sent.feed(bytes, length, &pieces);
    for (const MessageFramer::Piece &piece : pieces)
        log->hostToDevice(piece.bytes);
}
