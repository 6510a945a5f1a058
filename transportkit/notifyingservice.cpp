/*
 * Passes a caller's device observer on to the driver's shared observers, and offers the notifier
 * interface only where those exist.
 */
#include "notifyingservice.h"

#include "deviceobservers.h"

NotifyingService::NotifyingService(std::shared_ptr<DeviceObservers> observers)
    : m_observers(std::move(observers))
{
}

NotifyingService::~NotifyingService()
{
    // The registration is made under this pointer, so it has to go before the object does.
    if (m_observers)
        m_observers->set(this, nullptr);
}

HRESULT NotifyingService::SetDeviceObserver(IUsbBulkPortObserver *observer)
{
    if (!m_observers)
        return E_FAIL;
    m_observers->set(this, observer);
    return S_OK;
}

void *NotifyingService::otherInterface(const IID &iid)
{
    if (m_observers && IsEqualGUID(iid, IID_IUsbDeviceNotifier))
        return static_cast<IUsbDeviceNotifier *>(this);
    return nullptr;
}
