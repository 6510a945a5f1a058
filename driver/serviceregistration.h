#pragma once

#include "platform/com.h"
#include "port/usbbulkport.h"

#include <memory>
#include <new>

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
        auto *service = new (std::nothrow) Service(alive);
        if (!service)
            return E_OUTOFMEMORY;
        const HRESULT hr = service->QueryInterface(iid, object);
        service->Release();
        return hr;
    });
}
