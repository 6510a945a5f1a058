#pragma once

#include "transportkit/messageframer.h"
#include "messages/bytevector.h"
#include "driverinterface/usbbulkport.h"
#include "usbmidiframing.h"
#include "usbportchoice.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class UsbContext;
class UsbDevice;
struct libusb_device_handle;
struct libusb_transfer;

// One claimed interface of an open device. Writes go out as one transfer at a time, in order;
// while a receive observer is registered, IN transfers are kept in flight, and each whole message
// they bring is one notification. Notifications come from the service's event worker.
//
// Real hardware stalls endpoints and fails transfers. A write's completion counts what the device
// took of it; after a failed or short write the next write starts at a message boundary, so that
// the device never receives a message with a hole in it. Passing read errors are retried; a halted
// endpoint is cleared on the port's own worker, since a clear waits for the device. Bytes around a
// failed read never join the next message: the message they belong to is dropped. The device log
// and the trace tell each such event.
class UsbPort final : public ComObject<IUsbBulkPort>
{
public:
    // Takes a reference to device, whose handle the port uses.
    UsbPort(std::shared_ptr<UsbContext> usb, UsbDevice *device, libusb_device_handle *handle,
            const UsbPortInfo &info);

    // Claims the interface, which the device has taken from its kernel driver, and selects the
    // port's alternate setting; E_ACCESSDENIED, busy and so on.
    HRESULT claim();

    // Selector 3 or 4 registers (replacing the one before), 0 withdraws from both. A withdrawal
    // cancels the receive transfers and waits for their callbacks, so nothing reaches the
    // withdrawn observer once it returns. Never call it from a notification.
    HRESULT SetObserver(ULONG selector, IUsbBulkPortObserver *observer) override;
    // Mode 3, 1 to 65536 bytes: E_PENDING once the port has taken the block. Its completion,
    // whatever its outcome, is a kind-4 notification with the context and the count of the block's
    // bytes that reached the device, and never comes from inside Write.
    HRESULT Write(ULONG mode, ULONG length, void *block, void *context) override;

private:
    struct PendingWrite;
    class Worker;

    ~UsbPort();

    // The ...Locked functions run with m_stateMutex held.
    // Submits queued writes while the endpoint can take them; a write that needs no transfer, or
    // whose transfer cannot start, goes to *ended instead.
    void submitWritesLocked(std::vector<PendingWrite *> *ended);
    int submitWriteLocked(PendingWrite *write);
    void writeFailedLocked(int status, const PendingWrite &write, int actual);
    void startReceivingLocked();
    void endReceivingLocked(const std::string &why);
    void stopReceiving();
    void closeWrites();
    // On the worker: clears halted endpoints, then resumes writing and reading.
    void recover();
    void clearOutHalt(std::vector<PendingWrite *> *ended);
    void clearInHalt();
    static void receiveDone(libusb_transfer *transfer);
    static void writeDone(libusb_transfer *transfer);
    // A received message longer than any the device speaks is dropped.
    static constexpr std::size_t kMaxMessageLength = 7 + 0xFFFF + 2;

    void received(const std::uint8_t *bytes, int length);
    void deliver(const ByteVector &message);
    void dropUnfinishedMessage();
    void completed(PendingWrite *write);
    void logSent(const std::uint8_t *bytes, std::size_t length);

    const std::shared_ptr<UsbContext> m_usb;
    UsbDevice *const m_device;
    libusb_device_handle *const m_handle;
    const UsbPortInfo m_info;
    bool m_claimed = false;

    // Guards the transfer bookkeeping and the writing state below; never held while an observer is
    // called.
    std::mutex m_stateMutex;
    std::condition_variable m_transfersEnded;
    bool m_gone = false;
    bool m_closing = false;
    // Reading
    bool m_receiving = false; // wanted, and not ended for good
    bool m_inHalted = false;
    int m_receiveErrors = 0; // passing ones, in a row
    int m_inClears = 0;      // since the last good read
    std::set<libusb_transfer *> m_receives; // in flight
    // Writing
    std::deque<PendingWrite *> m_outQueue;   // taken, not yet under way
    std::vector<PendingWrite *> m_unsent;    // ended without a transfer, for the worker to complete
    libusb_transfer *m_currentWrite = nullptr;
    std::set<libusb_transfer *> m_writes;    // until their callbacks have returned
    bool m_outHalted = false;
    bool m_outBroken = false; // its halt could not be cleared: no write goes out any more
    bool m_resync = false;    // the next write starts at a message boundary
    UsbMidi::PacketEncoder m_encoder;
    MessageFramer m_sent{kMaxMessageLength}; // for the log

    // Held while an observer is called, so that a withdrawal waits for a call in progress.
    std::mutex m_receiverMutex;
    std::mutex m_completerMutex;
    IUsbBulkPortObserver *m_receiver = nullptr;
    IUsbBulkPortObserver *m_completer = nullptr;

    // The event worker alone reads.
    MessageFramer m_received{kMaxMessageLength};

    std::unique_ptr<Worker> m_worker;
};
