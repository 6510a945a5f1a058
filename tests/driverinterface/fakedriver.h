#pragma once

#include "messages/bytevector.h"
#include "messages/messagetarget.h"
#include "platform/win32.h"
#include "driverinterface/usbbulkport.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Small stand-ins for the driver's objects and for the command manager, recording what the
// port layer calls on them. Their lifetimes belong to the test; Release only counts. What they
// record from other threads is kept in standard containers and copied out under their locks, so
// that no implicitly shared Qt data crosses threads.

// The calls seen, in order, from whichever thread made them.
class CallLog
{
public:
    void add(const QString &entry)
    {
        const std::string text = entry.toStdString();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(text);
    }
    QStringList entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList result;
        for (const std::string &entry : m_entries)
            result.append(QString::fromStdString(entry));
        return result;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// A reference count that logs its Release calls under a name.
class FakeCount
{
public:
    explicit FakeCount(int initial = 1)
        : m_count(initial)
    {
    }
    ULONG addRef() { return ULONG(++m_count); }
    ULONG release(CallLog *log, const QString &name)
    {
        if (log)
            log->add(name + " Release");
        return ULONG(--m_count);
    }
    int count() const { return m_count; }

private:
    std::atomic<int> m_count;
};

// A port: records observer registrations and writes, keeps the blocks it takes until their
// completion, and can deliver received bytes to its receive observer.
class FakePort : public IUsbBulkPort
{
public:
    enum class ObserverReferences {
        None,          // keeps plain pointers
        UntilWithdraw, // AddRef at registration, Release at withdrawal
        Kept,          // AddRef at registration, Release only in releaseKeptObservers()
    };

    explicit FakePort(CallLog *log = nullptr, QString name = QStringLiteral("port"))
        : m_log(log)
        , m_name(std::move(name))
    {
    }
    ~FakePort()
    {
        for (void *block : m_takenBlocks)
            CoTaskMemFree(block);
        releaseKeptObservers();
    }

    // Results for the next writes, in order; afterwards every write answers E_PENDING.
    void queueWriteResults(std::initializer_list<HRESULT> results)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.insert(m_results.end(), results);
    }
    // Runs inside Write (on the out worker, with the queue lock held) with the write's number.
    std::function<void(int)> onWrite;
    ObserverReferences observerReferences = ObserverReferences::None;

    HRESULT QueryInterface(const IID &, void **object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_count.addRef(); }
    ULONG Release() override { return m_count.release(m_log, m_name); }
    int refCount() const { return m_count.count(); }

    HRESULT SetObserver(ULONG selector, IUsbBulkPortObserver *observer) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (selector == kObserverWithdraw) {
            const char *which = observer == m_receiveObserver  ? "receive"
                                : observer == m_writeObserver ? "completion"
                                                              : "unknown";
            log(QStringLiteral("SetObserver 0 %1").arg(QLatin1String(which)));
            // Still alive when withdrawn: a destroyed observer would fault here under the sanitizers.
            if (observer)
                m_withdrawProbe = observer->Notify(0, 2, 0, 0);
            if (observer == m_receiveObserver)
                m_receiveObserver = nullptr;
            if (observer == m_writeObserver)
                m_writeObserver = nullptr;
            if (observer && observerReferences == ObserverReferences::UntilWithdraw)
                observer->Release();
            return S_OK;
        }
        log(QStringLiteral("SetObserver %1").arg(selector));
        if (selector == kObserverReceive)
            m_receiveObserver = observer;
        else if (selector == kObserverWriteCompletion)
            m_writeObserver = observer;
        if (observer && observerReferences != ObserverReferences::None) {
            observer->AddRef();
            if (observerReferences == ObserverReferences::Kept)
                m_keptObservers.push_back(observer);
        }
        return S_OK;
    }

    HRESULT Write(ULONG mode, ULONG length, void *block, void *context) override
    {
        int number;
        HRESULT result = E_PENDING;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            number = int(m_writes.size());
            const auto *bytes = static_cast<const std::uint8_t *>(block);
            m_writes.emplace_back(bytes, bytes + length);
            m_modes.push_back(mode);
            m_contextIsBlock = m_contextIsBlock && context == block;
            if (!m_results.empty()) {
                result = m_results.front();
                m_results.pop_front();
            }
            if (SUCCEEDED(result) || result == E_PENDING)
                m_takenBlocks.push_back(block);
        }
        log(QStringLiteral("Write %1").arg(length));
        if (onWrite)
            onWrite(number);
        return result;
    }

    // Completes every taken write through the write-completion observer, as the driver does.
    QList<HRESULT> completeWrites()
    {
        std::vector<void *> blocks;
        IUsbBulkPortObserver *observer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            blocks.swap(m_takenBlocks);
            observer = m_writeObserver;
        }
        QList<HRESULT> results;
        for (void *block : blocks) {
            if (observer)
                results.append(observer->Notify(0, kNotifyWriteCompleted, 1, reinterpret_cast<ULONG_PTR>(block)));
            else
                CoTaskMemFree(block);
        }
        return results;
    }

    // Hands one block of received bytes to the receive observer.
    HRESULT deliver(const QByteArray &bytes)
    {
        IUsbBulkPortObserver *observer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            observer = m_receiveObserver;
        }
        if (!observer)
            return E_FAIL;
        UsbBulkReceivedData record{ULONG(bytes.size()), reinterpret_cast<const std::uint8_t *>(bytes.constData())};
        return observer->Notify(0, kNotifyDataReceived, reinterpret_cast<ULONG_PTR>(&record), 0);
    }

    void releaseKeptObservers()
    {
        std::vector<IUsbBulkPortObserver *> kept;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            kept.swap(m_keptObservers);
        }
        for (IUsbBulkPortObserver *observer : kept)
            observer->Release();
    }

    QList<QByteArray> writes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QList<QByteArray> result;
        for (const ByteVector &write : m_writes)
            result.append(QByteArray(reinterpret_cast<const char *>(write.data()), int(write.size())));
        return result;
    }
    int takenBlockCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_takenBlocks.size());
    }
    int writeCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_writes.size());
    }
    QList<ULONG> modes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return QList<ULONG>(m_modes.begin(), m_modes.end());
    }
    bool contextWasAlwaysTheBlock() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_contextIsBlock;
    }
    IUsbBulkPortObserver *writeObserver() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writeObserver;
    }
    IUsbBulkPortObserver *receiveObserver() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_receiveObserver;
    }
    HRESULT withdrawProbe() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_withdrawProbe;
    }

private:
    void log(const QString &entry)
    {
        if (m_log)
            m_log->add(entry);
    }

    CallLog *const m_log;
    const QString m_name;
    FakeCount m_count;
    mutable std::mutex m_mutex;
    std::deque<HRESULT> m_results;
    std::vector<ByteVector> m_writes;
    std::vector<ULONG> m_modes;
    bool m_contextIsBlock = true;
    std::vector<void *> m_takenBlocks;
    IUsbBulkPortObserver *m_receiveObserver = nullptr;
    IUsbBulkPortObserver *m_writeObserver = nullptr;
    std::vector<IUsbBulkPortObserver *> m_keptObservers;
    HRESULT m_withdrawProbe = S_OK;
};

// A device with a list of ports; a null entry is a port that GetPort fails to give.
class FakeDevice : public IUsbBulkDevice
{
public:
    FakeDevice(CallLog *log, QString name, std::vector<FakePort *> ports)
        : m_log(log)
        , m_name(std::move(name))
        , m_ports(std::move(ports))
    {
    }

    bool failPortCount = false;

    HRESULT QueryInterface(const IID &, void **object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_count.addRef(); }
    ULONG Release() override { return m_count.release(m_log, m_name); }
    int refCount() const { return m_count.count(); }

    // What GetPort answers for a port it fails to give.
    HRESULT portFailure = E_FAIL;

    HRESULT GetPortCount(ULONG *count) override
    {
        m_log->add(m_name + " GetPortCount");
        if (failPortCount)
            return E_FAIL;
        *count = ULONG(m_ports.size());
        return S_OK;
    }
    HRESULT GetPort(ULONG index, IUsbBulkPort **port) override
    {
        m_log->add(QStringLiteral("%1 GetPort %2").arg(m_name).arg(index));
        *port = nullptr;
        if (index >= m_ports.size() || !m_ports[index])
            return portFailure;
        m_ports[index]->AddRef();
        *port = m_ports[index];
        return S_OK;
    }

private:
    CallLog *const m_log;
    const QString m_name;
    FakeCount m_count;
    std::vector<FakePort *> m_ports;
};

// The service: hands out its devices by index; a null entry makes GetDevice fail. With listedIds
// set, its list has one record with those ids for each device.
class FakeService : public IUsbBulkPortService
{
public:
    FakeService(CallLog *log, std::vector<FakeDevice *> devices)
        : m_log(log)
        , m_devices(std::move(devices))
    {
    }

    HRESULT QueryInterface(const IID &iid, void **object) override
    {
        if (IsEqualGUID(iid, IID_IUsbBulkPortService) || IsEqualGUID(iid, IID_IUnknown)) {
            AddRef();
            *object = static_cast<IUsbBulkPortService *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_count.addRef(); }
    ULONG Release() override { return m_count.release(m_log, QStringLiteral("service")); }
    int refCount() const { return m_count.count(); }

    std::uint16_t listedIds[2] = {}; // vendor, product

    HRESULT GetDeviceList(UsbBulkDeviceList *list) override
    {
        list->count = 0;
        list->devices = nullptr;
        if (listedIds[0] == 0 || m_devices.empty())
            return S_OK;
        list->devices = static_cast<UsbBulkDeviceInfo *>(CoTaskMemAlloc(m_devices.size() * sizeof(UsbBulkDeviceInfo)));
        if (!list->devices)
            return E_OUTOFMEMORY;
        list->count = ULONG(m_devices.size());
        for (ULONG i = 0; i < list->count; ++i) {
            std::uint8_t *bytes = list->devices[i].bytes;
            std::fill(bytes, bytes + sizeof(UsbBulkDeviceInfo), std::uint8_t(0));
            for (int id = 0; id < 2; ++id) {
                const int at = id == 0 ? UsbBulkDeviceInfo::kVendorIdOffset : UsbBulkDeviceInfo::kProductIdOffset;
                bytes[at] = std::uint8_t(listedIds[id]);
                bytes[at + 1] = std::uint8_t(listedIds[id] >> 8);
            }
        }
        return S_OK;
    }
    HRESULT GetDevice(ULONG index, IUsbBulkDevice **device) override
    {
        m_log->add(QStringLiteral("GetDevice %1").arg(index));
        *device = nullptr;
        if (index >= m_devices.size() || !m_devices[index])
            return E_FAIL;
        m_devices[index]->AddRef();
        *device = m_devices[index];
        return S_OK;
    }

private:
    CallLog *const m_log;
    FakeCount m_count{0};
    std::vector<FakeDevice *> m_devices;
};

// The command manager's side of the receive path: records every reply; can hold the receive
// worker inside the first one.
class RecordingTarget : public MessageTarget
{
public:
    ~RecordingTarget() override
    {
        CloseHandle(m_release);
        CloseHandle(m_held);
    }

    bool sendMessage(const ByteVector &) override { return false; }
    void onReply(int commandId, const std::uint8_t *bytes, int length) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_replies.emplace_back(commandId, ByteVector(bytes, bytes + length));
        }
        if (m_holdFirst.exchange(false)) {
            SetEvent(m_held);
            WaitForSingleObject(m_release, INFINITE);
        }
    }

    void holdFirstReply() { m_holdFirst = true; }
    bool waitUntilHeld() { return WaitForSingleObject(m_held, 5000) == WAIT_OBJECT_0; }
    void release() { SetEvent(m_release); }

    int count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_replies.size());
    }
    QList<QByteArray> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QList<QByteArray> result;
        for (const auto &reply : m_replies)
            result.append(QByteArray(reinterpret_cast<const char *>(reply.second.data()), int(reply.second.size())));
        return result;
    }
    QList<int> commandIds() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QList<int> result;
        for (const auto &reply : m_replies)
            result.append(reply.first);
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, ByteVector>> m_replies;
    std::atomic<bool> m_holdFirst{false};
    HANDLE m_release = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE m_held = CreateEventA(nullptr, 0, 0, nullptr);
};

// A parameter-change reply of the given type with its fields: F0 43 30 3E 14 00 70 type fields F7.
inline QByteArray parameterReply(std::uint8_t type, const QByteArray &fields = QByteArray())
{
    QByteArray message = QByteArray::fromHex("F0 43 30 3E 14 00 70");
    message.append(char(type));
    message.append(fields);
    message.append(char(0xF7));
    return message;
}
