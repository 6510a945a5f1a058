/*
 * Stands between the updater's COM-style calls and a driver: checks the arguments here, then
 * leaves the work to the device source or the core. A caller lists the devices, takes one by
 * index, asks it for a port, registers observers there and writes. Received bytes and finished
 * writes travel the other way, from the driver through the port to those observers.
 */
#include "bulkobjects.h"

#include <new>

// The base is initialised before m_source, so source is still set when its observers are asked
// for; the move comes after.
BulkService::BulkService(std::shared_ptr<DeviceSource> source)
    : NotifyingService(source->deviceObservers())
    , m_source(std::move(source))
{
}

HRESULT BulkService::GetDeviceList(UsbBulkDeviceList *list)
{
    if (!list)
        return E_POINTER;
    list->count = 0;
    list->devices = nullptr;
    // Emptied before anything can fail, so that GetDevice never passes on entries of an older
    // listing.
    m_listed.clear();
    const HRESULT listed = m_source->list(&m_listed);
    if (FAILED(listed)) {
        m_listed.clear();
        return listed;
    }
    if (m_listed.empty())
        return S_OK;
    // The caller takes over this array, hence the COM task allocator, whose blocks the receiver
    // frees with CoTaskMemFree.
    auto *records = static_cast<UsbBulkDeviceInfo *>(CoTaskMemAlloc(m_listed.size() * sizeof(UsbBulkDeviceInfo)));
    if (!records) {
        m_listed.clear();
        return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < m_listed.size(); ++i)
        DeviceRecord::fill(m_listed[i].identity, &records[i]);
    list->count = ULONG(m_listed.size());
    list->devices = records;
    return S_OK;
}

HRESULT BulkService::GetDevice(ULONG index, IUsbBulkDevice **device)
{
    if (!device)
        return E_POINTER;
    *device = nullptr;
    return m_source->device(m_listed, index, device);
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
    // The core hears of a receiver only once it is registered, so a delivery made in answer finds
    // it. Withdrawals and completion observers are not reported.
    if (SUCCEEDED(result) && selector == kObserverReceive && observer)
        m_core->receiverRegistered();
    return result;
}

HRESULT BulkPort::Write(ULONG mode, ULONG length, void *block, void *context)
{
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
