// The driver kit on its own, over a driver of one device that echoes what it is written: the
// objects it hands out, a device leaving and coming back, and objects that outlive the driver.
#include "transportkit/bulkobjects.h"
#include "transportkit/drivercore.h"
#include "transportkit/serviceregistration.h"

#include <QtTest>

#include <atomic>
#include <cstring>

namespace {

constexpr HRESULT kGone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

// One device in slot 0; each write is completed and its bytes sent back on the one worker.
class EchoCore final : public DriverCore
{
public:
    explicit EchoCore(bool hotplug)
        : DriverCore(hotplug, kGone)
    {
    }
    ~EchoCore() override { shutdown(); }

    void leaveAndReturn()
    {
        std::vector<IUnknown *> released;
        {
            CriticalSectionLocker lock(&m_lock);
            noticeLocked(false, identity());
            dropPortsLocked(0, &released);
            ++m_generation;
            noticeLocked(true, identity());
        }
        releaseAll(released);
        tellNotices();
    }

protected:
    std::vector<Worker> workers() override { return {{-1, "Echo", [this] { run(); }}}; }
    void listLocked(std::vector<Listed> *list) override { list->push_back({{0, m_generation}, identity(), nullptr}); }
    bool isCurrentLocked(const Attachment &a) const override { return a.slot == 0 && a.generation == m_generation; }
    ULONG portCountLocked(const Attachment &) const override { return 1; }
    HRESULT writeLocked(BulkPort *port, ULONG length, void *block, void *context) override
    {
        if (isShutdownLocked() || !isCurrentLocked(port->attachment))
            return kGone;
        const auto *bytes = static_cast<const std::uint8_t *>(block);
        m_echo.assign(bytes, bytes + length);
        port->AddRef();
        queueCompletionLocked({port, block, context, length});
        wakeLocked(0);
        return E_PENDING;
    }
    void shutdownLocked(std::deque<Completion> *) override { m_echo.clear(); }

private:
    DeviceIdentity identity() const
    {
        DeviceIdentity device;
        device.vendorId = 1;
        device.productId = 2;
        device.bus = 1;
        device.ports = {1};
        device.address = quint8(m_generation + 1);
        return device;
    }
    void run()
    {
        ByteVector echo;
        BulkPort *port = nullptr;
        {
            CriticalSectionLocker lock(&m_lock);
            echo.swap(m_echo);
            port = heldPortLocked({0, m_generation}, 0);
            if (port)
                port->AddRef();
        }
        runCompletions();
        if (port) {
            if (!echo.empty())
                port->deliver(echo);
            port->Release();
        }
    }

    int m_generation = 0;
    ByteVector m_echo;
};

// Counts what it hears, and frees each finished block as the updater does.
class Counter final : public IUsbBulkPortObserver
{
public:
    HRESULT QueryInterface(const IID &, void **object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Notify(ULONG, ULONG kind, ULONG_PTR, ULONG_PTR p2) override
    {
        if (kind == kNotifyWriteCompleted)
            CoTaskMemFree(reinterpret_cast<void *>(p2));
        ++counts[kind];
        return S_OK;
    }

    std::atomic<int> counts[8] = {};
};

HRESULT write(IUsbBulkPort *port)
{
    void *block = CoTaskMemAlloc(3);
    std::memcpy(block, "\xF0\x01\xF7", 3);
    const HRESULT hr = port->Write(kWriteModeBulk, 3, block, block);
    if (hr != E_PENDING)
        CoTaskMemFree(block);
    return hr;
}

} // namespace

class TestDriverCore : public QObject
{
    Q_OBJECT

private slots:
    void notices_data();
    void notices();
    void objectsOutliveTheDriver();
};

void TestDriverCore::notices_data()
{
    QTest::addColumn<bool>("hotplug");
    QTest::newRow("with hotplug") << true;
    QTest::newRow("without") << false;
}

// With hotplug the service tells of the device leaving and coming back; the port of the attachment
// that ended fails, and the new one gets a port of its own.
void TestDriverCore::notices()
{
    QFETCH(bool, hotplug);
    auto core = std::make_shared<EchoCore>(hotplug);
    core->startWorkers();
    IUsbBulkPortService *service = nullptr;
    QCOMPARE((createBulkPortService<BulkService>(core, IID_IUsbBulkPortService, reinterpret_cast<void **>(&service))), S_OK);
    IUsbDeviceNotifier *notifier = nullptr;
    QCOMPARE(SUCCEEDED(service->QueryInterface(IID_IUsbDeviceNotifier, reinterpret_cast<void **>(&notifier))), hotplug);
    Counter watcher;
    if (notifier)
        QCOMPARE(notifier->SetDeviceObserver(&watcher), S_OK);

    UsbBulkDeviceList list{};
    QCOMPARE(service->GetDeviceList(&list), S_OK);
    QCOMPARE(list.count, 1u);
    CoTaskMemFree(list.devices);
    IUsbBulkDevice *device = nullptr;
    QCOMPARE(service->GetDevice(0, &device), S_OK);
    IUsbBulkPort *port = nullptr;
    IUsbBulkPort *again = nullptr;
    QCOMPARE(device->GetPort(0, &port), S_OK);
    QCOMPARE(device->GetPort(0, &again), S_OK);
    QCOMPARE(again, port);
    again->Release();
    Counter observer;
    QCOMPARE(port->SetObserver(kObserverReceive, &observer), S_OK);
    QCOMPARE(port->SetObserver(kObserverWriteCompletion, &observer), S_OK);
    QCOMPARE(write(port), E_PENDING);
    QTRY_COMPARE(observer.counts[kNotifyDataReceived].load(), 1);
    QTRY_COMPARE(observer.counts[kNotifyWriteCompleted].load(), 1);

    core->leaveAndReturn();
    QCOMPARE(write(port), kGone);
    QCOMPARE(device->GetPort(0, &again), kGone);
    QCOMPARE(watcher.counts[kNotifyDeviceLeft].load(), hotplug ? 1 : 0);
    QCOMPARE(watcher.counts[kNotifyDeviceArrived].load(), hotplug ? 1 : 0);
    IUsbBulkDevice *back = nullptr;
    QCOMPARE(service->GetDevice(0, &back), S_OK);
    QCOMPARE(back->GetPort(0, &again), S_OK);
    QVERIFY(again != port);
    again->Release();
    back->Release();

    port->SetObserver(kObserverWithdraw, nullptr);
    port->Release();
    device->Release();
    if (notifier) {
        notifier->SetDeviceObserver(nullptr);
        notifier->Release();
    }
    service->Release();
}

// Objects the updater still holds once the driver is shut down fail instead of reaching into it,
// and a write it took and never finished is freed by the driver.
void TestDriverCore::objectsOutliveTheDriver()
{
    auto core = std::make_shared<EchoCore>(true);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE((createBulkPortService<BulkService>(core, IID_IUsbBulkPortService, reinterpret_cast<void **>(&service))), S_OK);
    IUsbBulkDevice *device = nullptr;
    IUsbBulkPort *port = nullptr;
    QCOMPARE(service->GetDevice(0, &device), S_OK);
    QCOMPARE(device->GetPort(0, &port), S_OK);
    // No worker runs: the write stays pending until the shutdown.
    QCOMPARE(write(port), E_PENDING);
    core->shutdown();
    core.reset();

    QCOMPARE(write(port), kGone);
    IUsbBulkPort *again = nullptr;
    QCOMPARE(device->GetPort(0, &again), kGone);
    ULONG count = 7;
    QCOMPARE(device->GetPortCount(&count), kGone);
    QCOMPARE(count, 0u);
    UsbBulkDeviceList list{};
    QCOMPARE(service->GetDeviceList(&list), S_OK);
    QCOMPARE(list.count, 0u);
    port->Release();
    device->Release();
    service->Release();
}

QTEST_GUILESS_MAIN(TestDriverCore)
#include "tst_drivercore.moc"
