#pragma once

#include "driverinterface/usbbulkport.h"

class MessageTarget;
class MidiReceiveThread;

// The receive observer the driver hands received blocks to; it owns the receive thread.
// Reference-counted: created with one reference, destroyed by its last Release.
class UsbBulkPortObserver : public ComObject<IUsbBulkPortObserver, &IID_IUsbBulkPortObserver>
{
public:
    UsbBulkPortObserver();

    UsbBulkPortObserver(const UsbBulkPortObserver &) = delete;
    UsbBulkPortObserver &operator=(const UsbBulkPortObserver &) = delete;

    // On a driver thread; takes no lock of its own.
    HRESULT Notify(ULONG reserved, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) override;

    // Starts the receive worker for owner; without memory for it the observer stays without one.
    void createReceiveThread(MessageTarget *owner);
    // Stops and destroys the receive worker, so that no reply reaches the owner any more. Only
    // once the observer has been withdrawn from every port.
    void destroyReceiveThread();
    MidiReceiveThread *receiveThread() const { return m_receiveThread; }

protected:
    virtual ~UsbBulkPortObserver();

private:
    MidiReceiveThread *m_receiveThread = nullptr;
};
