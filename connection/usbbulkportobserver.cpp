/*
 * Passes received blocks on the driver's thread straight to the receive worker, which exists only
 * between createReceiveThread() and destroyReceiveThread().
 */
#include "usbbulkportobserver.h"

#include "workers/midireceivethread.h"

#include <climits>
#include <new>

UsbBulkPortObserver::UsbBulkPortObserver() = default;

UsbBulkPortObserver::~UsbBulkPortObserver()
{
    destroyReceiveThread();
}

HRESULT UsbBulkPortObserver::Notify(ULONG, ULONG kind, ULONG_PTR p1, ULONG_PTR)
{
    if (kind == kNotifyWriteCompleted)
        return S_OK; // the out thread's own observer frees the block
    if (kind != kNotifyDataReceived)
        return E_FAIL;
    const auto *received = reinterpret_cast<const UsbBulkReceivedData *>(p1);
    // Longer blocks are refused because the length is narrowed to int below.
    if (!received || !received->data || !m_receiveThread || received->length > ULONG(INT_MAX))
        return E_FAIL;
    m_receiveThread->onBytes(received->data, static_cast<int>(received->length));
    return S_OK;
}

void UsbBulkPortObserver::createReceiveThread(MessageTarget *owner)
{
    // An existing worker is kept, along with its first owner.
    if (!m_receiveThread)
        m_receiveThread = new (std::nothrow) MidiReceiveThread(owner);
}

void UsbBulkPortObserver::destroyReceiveThread()
{
    delete m_receiveThread;
    // Nulled so that the destructor's call after an explicit one deletes nothing.
    m_receiveThread = nullptr;
}
