#pragma once

#include "platform/com.h"
#include "driverinterface/usbbulkport.h"

#include <memory>
#include <new>

// A new Service over a driver's shared state, queried for iid, as the registered factory makes it.
template<typename Service, typename Shared>
HRESULT createBulkPortService(const std::shared_ptr<Shared> &shared, const IID &iid, void **object)
{
    if (!object)
        return E_POINTER;
    auto *service = new (std::nothrow) Service(shared);
    if (!service)
        return E_OUTOFMEMORY;
    const HRESULT hr = service->QueryInterface(iid, object);
    service->Release();
    return hr;
}

// Registers the bulk-port service's factory under CLSID_UsbBulkPortService: each creation makes
// a Service over the driver's shared state. The registry holds only a weak reference, so a
// factory called after the driver is gone answers as for a driver that is not installed.
template<typename Service, typename Shared>
void registerBulkPortService(const std::shared_ptr<Shared> &shared)
{
    std::weak_ptr<Shared> weak = shared;
    CoRegisterClassFactory(CLSID_UsbBulkPortService, [weak](const IID &iid, void **object) -> HRESULT {
        const std::shared_ptr<Shared> alive = weak.lock();
        if (!alive)
            return REGDB_E_CLASSNOTREG;
        return createBulkPortService<Service>(alive, iid, object);
    });
}

// A driver's registration: install() registers its service, uninstall() and destruction undo it.
class ServiceRegistration
{
public:
    ServiceRegistration() = default;
    ~ServiceRegistration() { uninstall(); }

    ServiceRegistration(const ServiceRegistration &) = delete;
    ServiceRegistration &operator=(const ServiceRegistration &) = delete;

    template<typename Service, typename Shared>
    void install(const std::shared_ptr<Shared> &shared)
    {
        registerBulkPortService<Service>(shared);
        m_installed = true;
    }
    void uninstall()
    {
        if (m_installed)
            CoRevokeClassFactory(CLSID_UsbBulkPortService);
        m_installed = false;
    }
    bool isInstalled() const { return m_installed; }

private:
    bool m_installed = false;
};
