#pragma once

#include "messages/bytevector.h"
#include "port/usbbulkport.h"
#include "usbmidiframing.h"
#include "usbportchoice.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

class UsbContext;
class UsbDevice;
struct libusb_device_handle;
struct libusb_transfer;

// One claimed interface of an open device. Writes are single asynchronous OUT transfers; while a
// receive observer is registered, IN transfers are kept in flight and every one that
// completes with data is one notification. Notifications come from the service's event worker.
class UsbPort final : public IUsbBulkPort
{
public:
    // Takes a reference to device, whose handle the port uses.
    UsbPort(std::shared_ptr<UsbContext> usb, UsbDevice *device, libusb_device_handle *handle,
            const UsbPortInfo &info);

    // Claims the interface, detaching a kernel driver bound to it, and selects the port's alternate
    // setting; E_ACCESSDENIED, busy and so on.
    HRESULT claim();

    HRESULT QueryInterface(const IID &iid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // Selector 3 or 4 registers (replacing the one before), 0 withdraws from both. A withdrawal
    // cancels the receive transfers and waits for their callbacks, so nothing reaches the
    // withdrawn observer once it returns. Never call it from a notification.
    HRESULT SetObserver(ULONG selector, IUsbBulkPortObserver *observer) override;
    // Mode 3, 1 to 65536 bytes: E_PENDING once the transfer is under way; its completion, whatever
    // its outcome, is a kind-4 notification with the context.
    HRESULT Write(ULONG mode, ULONG length, void *block, void *context) override;

private:
    struct PendingWrite;

    ~UsbPort();

    void startReceiving();
    void stopReceiving();
    void cancelWrites();
    static void receiveDone(libusb_transfer *transfer);
    static void writeDone(libusb_transfer *transfer);
    void received(const std::uint8_t *bytes, int length);
    void completed(PendingWrite *write);
    void logBytes(bool toDevice, const std::uint8_t *bytes, std::size_t length);

    const std::shared_ptr<UsbContext> m_usb;
    UsbDevice *const m_device;
    libusb_device_handle *const m_handle;
    const UsbPortInfo m_info;
    bool m_claimed = false;
    RefCount m_refCount;

    // Guards the transfer bookkeeping below; never held while an observer is called.
    std::mutex m_stateMutex;
    std::condition_variable m_transfersEnded;
    bool m_receiving = false;
    int m_receiveErrors = 0; // in a row
    bool m_gone = false;
    std::set<libusb_transfer *> m_receives; // in flight
    std::set<libusb_transfer *> m_writes;   // in flight

    // Held while an observer is called, so that a withdrawal waits for a call in progress.
    std::mutex m_receiverMutex;
    std::mutex m_completerMutex;
    IUsbBulkPortObserver *m_receiver = nullptr;
    IUsbBulkPortObserver *m_completer = nullptr;

    // The out worker alone writes; the event worker alone receives.
    UsbMidi::PacketEncoder m_encoder;
    ByteVector m_logMessage[2]; // per direction, the message being logged
};
