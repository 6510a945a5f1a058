/*
 * Implements the objects through which the host finds the device and talks to it: the service
 * gives a device, the device its port. Each shares ownership of the core, and device and port also
 * keep the instance they were made for. Arguments are checked here, and the rest is passed to the
 * core.
 */
#include "replayusbobjects.h"

#include "replay/replaycore.h"

#include <new>

ReplayService::ReplayService(std::shared_ptr<ReplayCore> core)
    : m_core(std::move(core))
{
}

HRESULT ReplayService::GetDeviceList(UsbBulkDeviceList *list)
{
    if (!list)
        return E_POINTER;
    // Emptied before anything can fail, so the caller never reads stale fields. With the device
    // away, the empty list is a success and not an error.
    list->count = 0;
    list->devices = nullptr;
    int instance = 0;
    if (!m_core->currentInstance(&instance))
        return S_OK;
    // The record passes to the caller, who has to free it with CoTaskMemFree.
    auto *record = static_cast<UsbBulkDeviceInfo *>(CoTaskMemAlloc(sizeof(UsbBulkDeviceInfo)));
    if (!record)
        return E_OUTOFMEMORY;
    ReplayCore::fillRecord(instance, record);
    list->count = 1;
    list->devices = record;
    return S_OK;
}

HRESULT ReplayService::GetDevice(ULONG index, IUsbBulkDevice **device)
{
    if (!device)
        return E_POINTER;
    *device = nullptr;
    int instance = 0;
    // The one device has index 0; any other index fails just as a device that is away does.
    if (index != 0 || !m_core->currentInstance(&instance))
        return E_FAIL;
    *device = new (std::nothrow) ReplayDevice(m_core, instance);
    // The nothrow new gives null instead of throwing, so no exception crosses the interface.
    return *device ? S_OK : E_OUTOFMEMORY;
}

ReplayDevice::ReplayDevice(std::shared_ptr<ReplayCore> core, int instance)
    : m_core(std::move(core))
    , m_instance(instance)
{
}

HRESULT ReplayDevice::GetPortCount(ULONG *count)
{
    if (!count)
        return E_POINTER;
    return m_core->portCount(m_instance, count);
}

HRESULT ReplayDevice::GetPort(ULONG index, IUsbBulkPort **port)
{
    if (!port)
        return E_POINTER;
    return m_core->port(m_instance, index, port);
}

ReplayPort::ReplayPort(std::shared_ptr<ReplayCore> core, int instance)
    : instance(instance)
    , m_core(std::move(core))
{
}

HRESULT ReplayPort::SetObserver(ULONG selector, IUsbBulkPortObserver *observer)
{
    const HRESULT result = m_observers.set(selector, observer);
    // A recorded device message may be waiting for this observer, so the worker is woken to try it
    // again. Other selectors give it nothing new to deliver.
    if (SUCCEEDED(result) && selector == kObserverReceive)
        m_core->wake();
    return result;
}

HRESULT ReplayPort::Write(ULONG mode, ULONG length, void *block, void *context)
{
    // An empty or overlong write fails before its pointers are looked at.
    if (mode != kWriteModeBulk || length < 1 || length > kMaxWriteLength)
        return E_FAIL;
    if (!block)
        return E_POINTER;
    // A completion hands the context back to be freed: anything but the block itself would free
    // the wrong memory or leak the block.
    if (context != block)
        return E_INVALIDARG;
    return m_core->write(this, length, block, context);
}

bool ReplayPort::deliver(const ByteVector &bytes)
{
    return m_observers.deliver(bytes.data(), bytes.size());
}

bool ReplayPort::complete(void *context, ULONG length)
{
    return m_observers.complete(context, length);
}
