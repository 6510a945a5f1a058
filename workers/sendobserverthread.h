#pragma once

#include "workers/intervalthread.h"
#include "driverinterface/usbbulkport.h"

class OutThread;

// The write-completion observer "SendOb" of an out thread: frees each finished block on the
// driver's thread and tells its out thread on a worker of its own. Reference-counted; its out
// thread holds the first reference and starts it.
class SendObserverThread : public IntervalThread, public ComObject<IUsbBulkPortObserver>
{
public:
    explicit SendObserverThread(OutThread *owner);

    // Gives out no interface: E_FAIL for every id.
    HRESULT QueryInterface(const IID &iid, void **object) override;
    HRESULT Notify(ULONG reserved, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) override;

    // Stops the worker and forgets the out thread, before the out thread gives up its
    // reference: a driver may hold on to the observer after its withdrawal.
    void detachOwner();

protected:
    ~SendObserverThread() override;
    void process() override;

private:
    OutThread *m_owner = nullptr;
};
