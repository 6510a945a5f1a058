/*
 * Puts the simulated driver behind the COM interfaces that the updater calls. A service lists the
 * attachments and makes devices, a device asks the core for its ports, and a port checks a write
 * before passing it to the core; replies and completions come back through deliver() and
 * complete(). The objects share one SimDriverCore, so what they report follows the core's present
 * state.
 */
#include "simusbobjects.h"

#include <cstring>
#include <new>

// The base class is initialised first, while core still holds its pointer; the move comes after
// that.
SimUsbService::SimUsbService(std::shared_ptr<SimDriverCore> core)
    : NotifyingService(core->deviceObservers())
    , m_core(std::move(core))
{
}

HRESULT SimUsbService::GetDeviceList(UsbBulkDeviceList *list)
{
    if (!list)
        return E_POINTER;
    // Cleared first, so that an empty list and a failed allocation both leave 0 and null behind.
    list->count = 0;
    list->devices = nullptr;
    const std::vector<SimAttachment> attached = m_core->attachments();
    if (attached.empty())
        return S_OK;
    // From the COM task allocator: the caller owns the array and releases it with CoTaskMemFree.
    auto *records = static_cast<UsbBulkDeviceInfo *>(CoTaskMemAlloc(attached.size() * sizeof(UsbBulkDeviceInfo)));
    if (!records)
        return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < attached.size(); ++i)
        SimDriverCore::fillRecord(attached[i], m_core->vendorId(attached[i]), m_core->productId(attached[i]),
                                  &records[i]);
    list->count = ULONG(attached.size());
    list->devices = records;
    return S_OK;
}

HRESULT SimUsbService::GetDevice(ULONG index, IUsbBulkDevice **device)
{
    if (!device)
        return E_POINTER;
    *device = nullptr;
    // Read afresh: once devices have come or gone, an index from an earlier GetDeviceList can mean
    // another device or none.
    const std::vector<SimAttachment> attached = m_core->attachments();
    if (index >= attached.size())
        return E_FAIL;
    auto *d = new (std::nothrow) SimUsbDevice(m_core, attached[index]);
    if (!d)
        return E_OUTOFMEMORY;
    *device = d;
    return S_OK;
}

SimUsbDevice::SimUsbDevice(std::shared_ptr<SimDriverCore> core, const SimAttachment &attachment)
    : m_core(std::move(core))
    , m_attachment(attachment)
{
}

HRESULT SimUsbDevice::GetPortCount(ULONG *count)
{
    if (!count)
        return E_POINTER;
    return m_core->portCount(m_attachment, count);
}

HRESULT SimUsbDevice::GetPort(ULONG index, IUsbBulkPort **port)
{
    if (!port)
        return E_POINTER;
    return m_core->port(m_attachment, index, port);
}

SimUsbPort::SimUsbPort(std::shared_ptr<SimDriverCore> core, const SimAttachment &attachment)
    : attachment(attachment)
    , m_core(std::move(core))
{
}

HRESULT SimUsbPort::SetObserver(ULONG selector, IUsbBulkPortObserver *observer)
{
    return m_observers.set(selector, observer);
}

HRESULT SimUsbPort::Write(ULONG mode, ULONG length, void *block, void *context)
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
    return m_core->write(this, attachment, length, block, context);
}

void SimUsbPort::deliver(const ByteVector &bytes)
{
    m_observers.deliver(bytes.data(), bytes.size());
}

bool SimUsbPort::complete(void *context, ULONG length)
{
    return m_observers.complete(context, length);
}
