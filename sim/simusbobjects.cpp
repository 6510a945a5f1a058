#include "simusbobjects.h"

#include <cstring>
#include <new>

SimUsbService::SimUsbService(std::shared_ptr<SimDriverCore> core)
    : m_core(std::move(core))
{
}

HRESULT SimUsbService::GetDeviceList(UsbBulkDeviceList *list)
{
    if (!list)
        return E_POINTER;
    list->count = 0;
    list->devices = nullptr;
    const std::vector<SimAttachment> attached = m_core->attachments();
    if (attached.empty())
        return S_OK;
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
    InitializeCriticalSection(&m_receiveLock);
    InitializeCriticalSection(&m_completionLock);
}

SimUsbPort::~SimUsbPort()
{
    if (m_receiver)
        m_receiver->Release();
    if (m_completer)
        m_completer->Release();
    DeleteCriticalSection(&m_completionLock);
    DeleteCriticalSection(&m_receiveLock);
}

HRESULT SimUsbPort::SetObserver(ULONG selector, IUsbBulkPortObserver *observer)
{
    // Observers let go of are released after the locks are left: their last Release may stop
    // threads of their own.
    IUsbBulkPortObserver *released[2] = { nullptr, nullptr };
    HRESULT result = S_OK;
    switch (selector) {
    case kObserverReceive:
    case kObserverWriteCompletion: {
        if (!observer)
            return E_POINTER;
        const bool receive = selector == kObserverReceive;
        CriticalSectionLocker lock(receive ? &m_receiveLock : &m_completionLock);
        IUsbBulkPortObserver *&slot = receive ? m_receiver : m_completer;
        observer->AddRef();
        released[0] = slot;
        slot = observer;
        break;
    }
    case kObserverWithdraw: {
        {
            CriticalSectionLocker lock(&m_receiveLock);
            if (m_receiver && (!observer || m_receiver == observer)) {
                released[0] = m_receiver;
                m_receiver = nullptr;
            }
        }
        {
            CriticalSectionLocker lock(&m_completionLock);
            if (m_completer && (!observer || m_completer == observer)) {
                released[1] = m_completer;
                m_completer = nullptr;
            }
        }
        break;
    }
    default:
        result = E_FAIL;
        break;
    }
    for (IUsbBulkPortObserver *o : released) {
        if (o)
            o->Release();
    }
    return result;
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
    CriticalSectionLocker lock(&m_receiveLock);
    if (!m_receiver)
        return;
    UsbBulkReceivedData record { ULONG(bytes.size()), bytes.data() };
    m_receiver->Notify(0, kNotifyDataReceived, reinterpret_cast<ULONG_PTR>(&record), 0);
}

bool SimUsbPort::complete(void *context, ULONG length)
{
    CriticalSectionLocker lock(&m_completionLock);
    if (!m_completer)
        return false;
    m_completer->Notify(0, kNotifyWriteCompleted, ULONG_PTR(length), reinterpret_cast<ULONG_PTR>(context));
    return true;
}
