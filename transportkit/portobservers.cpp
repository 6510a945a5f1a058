/*
 * Holds a reference to a receiver and one to a write completer, and calls them with what the
 * driver hands in. set() fills or empties the two slots, while deliver() and complete() call
 * whatever a slot holds, under that slot's lock. The two locks are never held together here, so a
 * slow receiver does not hold up completions.
 */
#include "portobservers.h"

#include <utility>

PortObservers::PortObservers()
{
    InitializeCriticalSection(&m_receiveLock);
    InitializeCriticalSection(&m_completionLock);
}

PortObservers::~PortObservers()
{
    if (m_receiver)
        m_receiver->Release();
    if (m_completer)
        m_completer->Release();
    DeleteCriticalSection(&m_completionLock);
    DeleteCriticalSection(&m_receiveLock);
}

HRESULT PortObservers::set(ULONG selector, IUsbBulkPortObserver *observer)
{
    // Observers let go of are released after the locks are left: their last Release may stop
    // threads of their own.
    IUsbBulkPortObserver *released[2] = { nullptr, nullptr };
    switch (selector) {
    case kObserverReceive:
    case kObserverWriteCompletion: {
        // Null is refused here; emptying a slot takes the withdraw selector.
        if (!observer)
            return E_POINTER;
        const bool receive = selector == kObserverReceive;
        CriticalSectionLocker lock(receive ? &m_receiveLock : &m_completionLock);
        IUsbBulkPortObserver *&slot = receive ? m_receiver : m_completer;
        // Referenced before the slot gives up the old one, so that registering the same observer
        // again cannot drop its last reference.
        observer->AddRef();
        released[0] = std::exchange(slot, observer);
        break;
    }
    case kObserverWithdraw: {
        {
            // The inner scope leaves this lock before the completion lock is taken. An observer
            // found in both slots gives back two references.
            CriticalSectionLocker lock(&m_receiveLock);
            if (m_receiver && (!observer || m_receiver == observer))
                released[0] = std::exchange(m_receiver, nullptr);
        }
        CriticalSectionLocker lock(&m_completionLock);
        if (m_completer && (!observer || m_completer == observer))
            released[1] = std::exchange(m_completer, nullptr);
        break;
    }
    default:
        return E_FAIL;
    }
    for (IUsbBulkPortObserver *o : released) {
        if (o)
            o->Release();
    }
    return S_OK;
}

bool PortObservers::deliver(const std::uint8_t *bytes, std::size_t length)
{
    CriticalSectionLocker lock(&m_receiveLock);
    if (!m_receiver)
        return false;
    // The record lives on this stack frame, so its address holds only until Notify returns.
    UsbBulkReceivedData record { ULONG(length), bytes };
    m_receiver->Notify(0, kNotifyDataReceived, reinterpret_cast<ULONG_PTR>(&record), 0);
    return true;
}

bool PortObservers::complete(void *context, ULONG length)
{
    CriticalSectionLocker lock(&m_completionLock);
    if (!m_completer)
        return false;
    m_completer->Notify(0, kNotifyWriteCompleted, ULONG_PTR(length), reinterpret_cast<ULONG_PTR>(context));
    return true;
}
