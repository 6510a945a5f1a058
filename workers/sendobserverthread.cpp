#include "sendobserverthread.h"

#include "outthread.h"

SendObserverThread::SendObserverThread(OutThread *owner)
    : IntervalThread(-1, "SendOb")
    , m_owner(owner)
{
}

SendObserverThread::~SendObserverThread()
{
    stop();
}

HRESULT SendObserverThread::QueryInterface(const IID &, void **object)
{
    if (object)
        *object = nullptr;
    return E_FAIL;
}

HRESULT SendObserverThread::Notify(ULONG, ULONG kind, ULONG_PTR, ULONG_PTR p2)
{
    if (kind != kNotifyWriteCompleted)
        return E_FAIL;
    // The block comes back however much of it reached the device, none included; p1 counts that.
    if (p2)
        CoTaskMemFree(reinterpret_cast<void *>(p2));
    wake();
    return S_OK;
}

void SendObserverThread::detachOwner()
{
    stop();
    m_owner = nullptr;
}

void SendObserverThread::process()
{
    if (m_owner)
        m_owner->writeDone();
}
