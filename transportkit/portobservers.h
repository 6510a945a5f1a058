#pragma once

#include "platform/win32.h"
#include "driverinterface/usbbulkport.h"

#include <cstddef>
#include <cstdint>

// The two observers of one driver port, the receiver and the write completer, as SetObserver
// registers them. Each is called under a lock of its own, so that a withdrawal waits for a call
// in progress and no call comes after it has returned.
class PortObservers
{
public:
    PortObservers();
    ~PortObservers();

    PortObservers(const PortObservers &) = delete;
    PortObservers &operator=(const PortObservers &) = delete;

    // SetObserver: selector 3 or 4 registers the observer (replacing the one before), 0 withdraws
    // it (any, when null) from both; E_FAIL for another selector.
    HRESULT set(ULONG selector, IUsbBulkPortObserver *observer);

    // False without a receiver: nothing was delivered.
    bool deliver(const std::uint8_t *bytes, std::size_t length);
    // False without a completer; the caller then frees the block itself.
    bool complete(void *context, ULONG length);

private:
    CRITICAL_SECTION m_receiveLock;
    CRITICAL_SECTION m_completionLock;
    IUsbBulkPortObserver *m_receiver = nullptr;
    IUsbBulkPortObserver *m_completer = nullptr;
};
