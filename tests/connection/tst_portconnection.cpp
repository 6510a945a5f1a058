/*
 * Runs a PortConnection against in-process fakes of the USB driver and checks three things:
 * results, the exact sequence of driver calls, and the reference counts left behind. A test
 * registers a fake service under CLSID_UsbBulkPortService, calls setup(), opens a device by index
 * and then closes, tears down or sends. The fakes write their calls into a CallLog, which tests
 * clear after the preparation so that a comparison covers a single operation. Registration has to
 * precede setup(), and the connection has to end before final counts are read, which is why
 * several tests put it in an inner scope.
 */
#include "tests/driverinterface/fakedriver.h"

#include "connection/attacheddevices.h"
#include "workers/midireceivethread.h"
#include "connection/portconnection.h"
#include "connection/usbbulkportobserver.h"

#include <QtTest>

namespace {

// A driver of one service with the devices of a test, registered for as long as it lives.
struct FakeDriver
{
    explicit FakeDriver(std::vector<FakeDevice *> devices)
        : service(&log, std::move(devices))
    {
        // The lambda captures this, so the object has to stay at its address while registered.
        // Creation goes through QueryInterface, so whoever creates the class gets this one service
        // and its count shows what is still held.
        CoRegisterClassFactory(CLSID_UsbBulkPortService,
                               [this](const IID &iid, void **object) { return service.QueryInterface(iid, object); });
    }
    // The destructor body runs before the members go, so the factory is withdrawn while the
    // service it refers to still exists.
    ~FakeDriver() { CoRevokeClassFactory(CLSID_UsbBulkPortService); }

    // Declared before service because the constructor hands its address to it; members are built
    // in this order and destroyed in reverse. Devices and ports log to whatever CallLog their test
    // gave them, so service calls land in a separate list here.
    CallLog log;
    FakeService service;
};

// One complete message, used whole in teardownOrder() and cut after five bytes in
// bytesTravelBothWays().
const QByteArray reply = parameterReply(1, QByteArray::fromHex("0102"));

} // namespace

// The engine's port operations: setup, opening the first port of a device, closing in order,
// and the teardown, against a recording driver.
class TestPortConnection : public QObject
{
    Q_OBJECT

private slots:
    void withoutDriver();
    void setupHoldsOneServiceReference();
    void openDevice_data();
    void openDevice();
    void attachedDeviceSaysWhyItCannotOpen_data();
    void attachedDeviceSaysWhyItCannotOpen();
    void closePortOrder();
    void closePortWithNothingOpenCallsNothing();
    void openDeviceClosesThePreviousPort();
    void teardownOrder();
    void bytesTravelBothWays();
};

// No factory is registered here, so setup() fails. The calls after it must still answer with a
// refusal instead of relying on a service.
void TestPortConnection::withoutDriver()
{
    RecordingTarget target;
    PortConnection connection;
    QVERIFY(!connection.setup(&target));
    QVERIFY(!connection.isDriverPresent());
    // The observer exists even after a failed setup; what is missing is its receive worker.
    QVERIFY(connection.receiveObserver());
    QCOMPARE(connection.receiveObserver()->receiveThread(), nullptr);
    QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::NoDevice);
    QVERIFY(!connection.isPortOpen());
    QVERIFY(!connection.sendMessage(ByteVector{0xF0, 0xF7}));
}

void TestPortConnection::setupHoldsOneServiceReference()
{
    FakeDriver driver({});
    RecordingTarget target;
    {
        PortConnection connection;
        QVERIFY(connection.setup(&target));
        QVERIFY(connection.isDriverPresent());
        QCOMPARE(connection.service(), static_cast<IUsbBulkPortService *>(&driver.service));
        // The fake service counts 0 when nobody holds it, so 1 is the reference kept by the
        // connection. The inner scope ends the connection, and the count must then be back at 0.
        QCOMPARE(driver.service.refCount(), 1);
        QVERIFY(connection.receiveObserver()->receiveThread());
    }
    QCOMPARE(driver.service.refCount(), 0);
}

// In the rows that open, the log has no "device Release", because the connection keeps the device
// together with its port. In the rows that got a device but no port, that release must be the last
// call.
void TestPortConnection::openDevice_data()
{
    QTest::addColumn<int>("portCount");      // ports the device offers
    QTest::addColumn<int>("firstGoodPort");  // -1: GetPort fails for all
    QTest::addColumn<bool>("failPortCount");
    QTest::addColumn<bool>("deviceExists");
    QTest::addColumn<HRESULT>("portFailure"); // what a failing GetPort answers
    QTest::addColumn<PortConnection::OpenResult>("result");
    QTest::addColumn<HRESULT>("failure");
    QTest::addColumn<QStringList>("calls");

    using R = PortConnection::OpenResult;
    QTest::newRow("first port") << 2 << 0 << false << true << E_FAIL << R::Opened << S_OK
                                << QStringList{"GetDevice 0", "device GetPortCount", "device GetPort 0",
                                               "SetObserver 3", "SetObserver 4"};
    // With two ports and firstGoodPort 1 the port list is {null, port}: GetPort 0 fails, GetPort 1
    // succeeds, and the earlier failure must not show in the result, so S_OK is expected.
    QTest::newRow("second port after a failing first") << 2 << 1 << false << true << E_FAIL << R::Opened << S_OK
                                                        << QStringList{"GetDevice 0", "device GetPortCount",
                                                                       "device GetPort 0", "device GetPort 1",
                                                                       "SetObserver 3", "SetObserver 4"};
    // With a count of 0 no GetPort is tried, so there is no driver error to pass on and
    // kNoUsableInterface is reported instead of the E_FAIL set as portFailure.
    QTest::newRow("no port") << 0 << -1 << false << true << E_FAIL << R::NoPort << PortFailures::kNoUsableInterface
                             << QStringList{"GetDevice 0", "device GetPortCount", "device Release"};
    QTest::newRow("every GetPort fails") << 2 << -1 << false << true << E_FAIL << R::NoPort << E_FAIL
                                         << QStringList{"GetDevice 0", "device GetPortCount", "device GetPort 0",
                                                        "device GetPort 1", "device Release"};
    // A code other than E_FAIL shows that the answer of GetPort itself reaches the caller and is
    // not replaced by a general one.
    QTest::newRow("access denied") << 1 << -1 << false << true << E_ACCESSDENIED << R::NoPort << E_ACCESSDENIED
                                   << QStringList{"GetDevice 0", "device GetPortCount", "device GetPort 0",
                                                  "device Release"};
    // Port 0 would open, but without a count it must not be tried; the outcome equals that of a
    // device with no ports.
    QTest::newRow("GetPortCount fails") << 2 << 0 << true << true << E_FAIL << R::NoPort << PortFailures::kNoUsableInterface
                                        << QStringList{"GetDevice 0", "device GetPortCount", "device Release"};
    // The service has a null entry at index 0, so there is no device to ask or to release, and the
    // log ends after GetDevice.
    QTest::newRow("GetDevice fails") << 0 << -1 << false << false << E_FAIL << R::NoDevice << E_FAIL << QStringList{"GetDevice 0"};
}

void TestPortConnection::openDevice()
{
    QFETCH(int, portCount);
    QFETCH(int, firstGoodPort);
    QFETCH(bool, failPortCount);
    QFETCH(bool, deviceExists);
    QFETCH(HRESULT, portFailure);
    QFETCH(PortConnection::OpenResult, result);
    QFETCH(HRESULT, failure);
    QFETCH(QStringList, calls);

    CallLog log;
    FakePort port(&log);
    // Null entries stand for ports whose GetPort fails with portFailure. With firstGoodPort -1 the
    // list stays all null and port is never handed out.
    std::vector<FakePort *> ports(std::size_t(portCount), nullptr);
    if (firstGoodPort >= 0)
        ports[std::size_t(firstGoodPort)] = &port;
    FakeDevice device(&log, "device", ports);
    device.failPortCount = failPortCount;
    device.portFailure = portFailure;
    // The service shares the log of device and port, unlike in FakeDriver, so calls on all three
    // appear in one sequence.
    FakeService service(&log, {deviceExists ? &device : nullptr});
    CoRegisterClassFactory(CLSID_UsbBulkPortService,
                           [&service](const IID &iid, void **object) { return service.QueryInterface(iid, object); });

    RecordingTarget target;
    {
        PortConnection connection;
        QVERIFY(connection.setup(&target));
        QCOMPARE(log.entries(), QStringList{"service Release"}); // the first of two references
        // Drops the release made by setup(), so the comparison below starts with openDevice().
        log.clear();
        HRESULT refusal = S_OK;
        QCOMPARE(connection.openDevice(0, &refusal), result);
        QCOMPARE(refusal, failure);
        QCOMPARE(log.entries(), calls);
        QCOMPARE(connection.isPortOpen(), result == PortConnection::OpenResult::Opened);
        // An opened port means one extra reference on device and port and both observers set;
        // otherwise nothing may remain. The fakes count 1 on their own, so 2 is expected when
        // opened and 1 when not.
        const int held = result == PortConnection::OpenResult::Opened ? 1 : 0;
        QCOMPARE(device.refCount(), 1 + held);
        QCOMPARE(port.refCount(), 1 + held);
        QCOMPARE(port.receiveObserver() != nullptr, bool(held));
        QCOMPARE(port.writeObserver() != nullptr, bool(held));
    }
    // The connection has gone out of scope without an explicit closePort(), so its destruction
    // must have given back whatever it held.
    QCOMPARE(device.refCount(), 1);
    QCOMPARE(port.refCount(), 1);
    CoRevokeClassFactory(CLSID_UsbBulkPortService);
}

void TestPortConnection::attachedDeviceSaysWhyItCannotOpen_data()
{
    QTest::addColumn<int>("portCount");
    QTest::addColumn<bool>("portOpens");
    QTest::addColumn<HRESULT>("openResult");

    QTest::newRow("a port opens") << 1 << true << S_OK;
    QTest::newRow("no interface is a port") << 0 << false << PortFailures::kNoUsableInterface;
    QTest::newRow("its port is busy") << 1 << false << HRESULT_FROM_WIN32(ERROR_BUSY);
}

void TestPortConnection::attachedDeviceSaysWhyItCannotOpen()
{
    QFETCH(int, portCount);
    QFETCH(bool, portOpens);
    QFETCH(HRESULT, openResult);

    CallLog log;
    FakePort port(&log);
    // A count of 0 gives a device without ports, whatever portOpens says. A count of 1 gives
    // either the working port or a null entry, for which GetPort answers ERROR_BUSY.
    FakeDevice device(&log, "device", std::vector<FakePort *>(std::size_t(portCount), portOpens ? &port : nullptr));
    device.portFailure = HRESULT_FROM_WIN32(ERROR_BUSY);
    FakeDriver driver({&device});
    // These two ids must equal the ones passed to listAttachedDevices() below, so that the fake
    // device counts as a match.
    driver.service.listedIds[0] = 0x1234;
    driver.service.listedIds[1] = 0x5678;

    QList<AttachedDevice> devices;
    QVERIFY(listAttachedDevices(0x1234, 0x5678, true, &devices));
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.first().openResult, openResult);
    // Finding out whether a port opens takes references for a moment; after listing, the device
    // must be back at its own count of 1.
    QCOMPARE(device.refCount(), 1);
}

void TestPortConnection::closePortOrder()
{
    CallLog log;
    FakePort port(&log);
    FakeDevice device(&log, "device", {&port});
    FakeDriver driver({&device});
    RecordingTarget target;
    PortConnection connection;
    connection.setup(&target);
    QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::Opened);
    log.clear();

    connection.closePort();
    // Both observers are withdrawn while the port is still held, and the port is released before
    // the device it came from. Service calls would not show here, since FakeDriver has its own
    // log.
    QCOMPARE(log.entries(), (QStringList{"SetObserver 0 completion", "SetObserver 0 receive", "port Release",
                                          "device Release"}));
    QVERIFY(!connection.isPortOpen());
    QVERIFY(!connection.sendMessage(ByteVector{0xF0, 0xF7}));
    QCOMPARE(port.refCount(), 1);
    QCOMPARE(device.refCount(), 1);
    // The service and the receive worker stay.
    QVERIFY(connection.isDriverPresent());
    QVERIFY(connection.receiveObserver()->receiveThread());
}

void TestPortConnection::closePortWithNothingOpenCallsNothing()
{
    CallLog log;
    FakePort port(&log);
    FakeDevice device(&log, "device", {&port});
    FakeDriver driver({&device});
    RecordingTarget target;
    PortConnection connection;
    connection.setup(&target);
    // Removes what setup() caused on the service. The device and port log is left uncleared, so
    // setup() must not have touched them either.
    driver.log.clear();
    connection.closePort();
    QCOMPARE(log.entries(), QStringList());
    QCOMPARE(driver.log.entries(), QStringList());
}

void TestPortConnection::openDeviceClosesThePreviousPort()
{
    CallLog log;
    FakePort first(&log, "first");
    FakePort second(&log, "second");
    FakeDevice deviceA(&log, "A", {&first});
    FakeDevice deviceB(&log, "B", {&second});
    FakeService service(&log, {&deviceA, &deviceB});
    CoRegisterClassFactory(CLSID_UsbBulkPortService,
                           [&service](const IID &iid, void **object) { return service.QueryInterface(iid, object); });
    RecordingTarget target;
    {
        PortConnection connection;
        connection.setup(&target);
        QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::Opened);
        log.clear();
        QCOMPARE(connection.openDevice(1), PortConnection::OpenResult::Opened);
        // The first device is closed completely, down to its release, before the second one is
        // requested. Both devices share a log, so an overlap would change this sequence.
        QCOMPARE(log.entries(), (QStringList{"SetObserver 0 completion", "SetObserver 0 receive", "first Release",
                                              "A Release", "GetDevice 1", "B GetPortCount", "B GetPort 0",
                                              "SetObserver 3", "SetObserver 4"}));
        QCOMPARE(first.receiveObserver(), nullptr);
        QVERIFY(second.receiveObserver());
    }
    CoRevokeClassFactory(CLSID_UsbBulkPortService);
}

void TestPortConnection::teardownOrder()
{
    CallLog log;
    FakePort port(&log);
    // The driver holds the receive observer beyond its withdrawal, as it may.
    port.observerReferences = FakePort::ObserverReferences::Kept;
    FakeDevice device(&log, "device", {&port});
    FakeService service(&log, {&device});
    CoRegisterClassFactory(CLSID_UsbBulkPortService,
                           [&service](const IID &iid, void **object) { return service.QueryInterface(iid, object); });
    RecordingTarget target;
    UsbBulkPortObserver *observer = nullptr;
    {
        PortConnection connection;
        connection.setup(&target);
        // Fetched before teardown and kept as a raw pointer, because the test calls the observer
        // after the connection has ended. It stays valid through the references kept by the fake
        // port.
        observer = connection.receiveObserver();
        QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::Opened);
        log.clear();
        connection.teardown();
        QCOMPARE(log.entries(), (QStringList{"SetObserver 0 completion", "SetObserver 0 receive", "port Release",
                                              "device Release", "service Release"}));
        QVERIFY(!connection.isDriverPresent());
        QCOMPARE(observer->receiveThread(), nullptr);
    }
    QCOMPARE(service.refCount(), 0);
    // The observer outlives the engine's reference while the driver holds one; with no receive
    // worker left it refuses data.
    QCOMPARE(port.deliver(reply), E_FAIL); // withdrawn: the port has no receive observer
    // The port no longer forwards anything, so the record is passed to the observer directly, like
    // a late notification from a driver that still holds it.
    UsbBulkReceivedData record{ULONG(reply.size()), reinterpret_cast<const std::uint8_t *>(reply.constData())};
    QCOMPARE(observer->Notify(0, kNotifyDataReceived, reinterpret_cast<ULONG_PTR>(&record), 0), E_FAIL);
    QCOMPARE(target.count(), 0);
    // Must come after the last use of observer, since these may be the references keeping it
    // alive.
    port.releaseKeptObservers();
    CoRevokeClassFactory(CLSID_UsbBulkPortService);
}

void TestPortConnection::bytesTravelBothWays()
{
    CallLog log;
    FakePort port(&log);
    FakeDevice device(&log, "device", {&port});
    FakeDriver driver({&device});
    RecordingTarget target;
    PortConnection connection;
    connection.setup(&target);
    QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::Opened);

    const ByteVector request{0xF0, 0x43, 0x30, 0x3E, 0x14, 0x00, 0x70, 0x01, 0xF7};
    QVERIFY(connection.sendMessage(request));
    // The write is not assumed to be finished when sendMessage() returns, so the check waits for
    // it before reading the first entry.
    QTRY_COMPARE(port.writeCount(), 1);
    QCOMPARE(port.writes().constFirst(), QByteArray(reinterpret_cast<const char *>(request.data()), 9));

    // The message arrives in two pieces. Both are accepted, but the target must receive one joined
    // message equal to reply, not two fragments.
    QCOMPARE(port.deliver(reply.left(5)), S_OK);
    QCOMPARE(port.deliver(reply.mid(5)), S_OK);
    QTRY_COMPARE(target.count(), 1);
    QCOMPARE(target.messages().constFirst(), reply);
    QCOMPARE(target.commandIds().constFirst(), 4);
}

QTEST_GUILESS_MAIN(TestPortConnection)
#include "tst_portconnection.moc"
