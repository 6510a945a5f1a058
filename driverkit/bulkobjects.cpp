/*
 * Puts COM objects in front of one shared DriverCore. The service lists devices and makes a device
 * object for an index, the device asks the core for its ports, and a port checks each write before
 * the core gets it. In the other direction, deliver() and complete() pass data and completions to
 * the port's observers. Each object shares ownership of the core, which therefore lives as long as
 * any of them.
 */
#include "bulkobjects.h"

#include <new>

// The base is initialised before m_core, so core is still intact when its observers are fetched.
BulkService::BulkService(std::shared_ptr<DriverCore> core)
    : NotifyingService(core->deviceObservers())
    , m_core(std::move(core))
{
}

HRESULT BulkService::GetDeviceList(UsbBulkDeviceList *list)
{
    if (!list)
        return E_POINTER;
    // Cleared before anything can fail, so that an empty list or a failure leaves the caller null
    // and a count of 0.
    list->count = 0;
    list->devices = nullptr;
    const std::vector<DriverCore::Listed> listed = m_core->devices();
    if (listed.empty())
        return S_OK;
    auto *records = static_cast<UsbBulkDeviceInfo *>(CoTaskMemAlloc(listed.size() * sizeof(UsbBulkDeviceInfo)));
    if (!records)
        return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < listed.size(); ++i)
        DeviceRecord::fill(listed[i].identity, &records[i]);
    list->count = ULONG(listed.size());
    list->devices = records;
    return S_OK;
}

HRESULT BulkService::GetDevice(ULONG index, IUsbBulkDevice **device)
{
    if (!device)
        return E_POINTER;
    *device = nullptr;
    // The list is taken afresh, so an index from GetDeviceList() fits only while the devices are
    // unchanged. The new object is tied to the attachment, not to the index.
    const std::vector<DriverCore::Listed> listed = m_core->devices();
    if (index >= listed.size())
        return E_FAIL;
    *device = new (std::nothrow) BulkDevice(m_core, listed[index].attachment);
    return *device ? S_OK : E_OUTOFMEMORY;
}

BulkDevice::BulkDevice(std::shared_ptr<DriverCore> core, const Attachment &attachment)
    : m_core(std::move(core))
    , m_attachment(attachment)
{
}

HRESULT BulkDevice::GetPortCount(ULONG *count)
{
    if (!count)
        return E_POINTER;
    return m_core->portCount(m_attachment, count);
}

HRESULT BulkDevice::GetPort(ULONG index, IUsbBulkPort **port)
{
    if (!port)
        return E_POINTER;
    return m_core->port(m_attachment, index, port);
}

BulkPort::BulkPort(std::shared_ptr<DriverCore> core, const Attachment &attachment)
    : attachment(attachment)
    , m_core(std::move(core))
{
}

HRESULT BulkPort::SetObserver(ULONG selector, IUsbBulkPortObserver *observer)
{
    const HRESULT result = m_observers.set(selector, observer);
    // The core is told only once a receive observer is in place, not of a withdrawal or a
    // write-completion observer.
    if (SUCCEEDED(result) && selector == kObserverReceive && observer)
        m_core->receiverRegistered();
    return result;
}

HRESULT BulkPort::Write(ULONG mode, ULONG length, void *block, void *context)
{
    // Lengths from 1 to 65536 pass. A write refused by these checks never reaches the core, and
    // its block is left untouched.
    if (mode != kWriteModeBulk || length < 1 || length > kMaxWriteLength)
        return E_FAIL;
    if (!block)
        return E_POINTER;
    // The updater must name the block itself as the context: a completion hands the context back
    // to be freed, so anything else would free the wrong memory or leak the block.
    if (context != block) {
        m_core->countMisusedWrite();
        return E_INVALIDARG;
    }
    return m_core->write(this, length, block, context);
}

bool BulkPort::deliver(const ByteVector &bytes)
{
    return m_observers.deliver(bytes.data(), bytes.size());
}

bool BulkPort::complete(void *context, ULONG length)
{
    return m_observers.complete(context, length);
}
