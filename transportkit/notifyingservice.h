#pragma once

#include "driverinterface/usbbulkport.h"

#include <memory>

class DeviceObservers;

// A bulk-port service that also tells when devices come and go (IUsbDeviceNotifier), when its
// driver can: the driver's observers are where it registers its caller's observer.
class NotifyingService : public ComObject<IUsbBulkPortService, &IID_IUsbBulkPortService>, public IUsbDeviceNotifier
{
public:
    // One object behind both interfaces.
    HRESULT QueryInterface(const IID &iid, void **object) override { return ComObject::QueryInterface(iid, object); }
    ULONG AddRef() override { return ComObject::AddRef(); }
    ULONG Release() override { return ComObject::Release(); }

    HRESULT SetDeviceObserver(IUsbBulkPortObserver *observer) override;

protected:
    // Without observers the service offers no notifier: its callers search for devices alone.
    explicit NotifyingService(std::shared_ptr<DeviceObservers> observers);
    // Withdraws the observer registered through this service.
    ~NotifyingService() override;

private:
    void *otherInterface(const IID &iid) override;

    const std::shared_ptr<DeviceObservers> m_observers;
};
