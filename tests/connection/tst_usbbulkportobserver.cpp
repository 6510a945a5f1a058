/*
 * Calls a UsbBulkPortObserver directly, without a port or service, to pin down its reference
 * counting, its answers to notifications and the lifetime of its receive worker. Accepted bytes
 * pass from Notify() through the worker to a RecordingTarget, so tests wait for arrival there. The
 * worker has to be created before data can be accepted. Whether it still exists is probed from
 * outside through its named event.
 */
#include "tests/driverinterface/fakedriver.h"

#include "workers/midireceivethread.h"
#include "connection/usbbulkportobserver.h"

#include <QtTest>

#include <cstdio>

namespace {

const QByteArray reply = parameterReply(1, QByteArray::fromHex("0102"));
// Sent after the notification under test. Once it has arrived, anything accepted earlier must have
// arrived too, so a missing reply is proven without a fixed waiting time.
const QByteArray sentinel = parameterReply(2, QByteArray::fromHex("7F7E"));

// The record is a local, so its address is good just for the duration of the Notify() call.
HRESULT notifyReceived(UsbBulkPortObserver *observer, const QByteArray &bytes)
{
    UsbBulkReceivedData record{ULONG(bytes.size()), reinterpret_cast<const std::uint8_t *>(bytes.constData())};
    return observer->Notify(0, kNotifyDataReceived, reinterpret_cast<ULONG_PTR>(&record), 0);
}

// The name under which the receive worker's event can be opened while the worker exists.
QByteArray receiveEventName(MidiReceiveThread *thread)
{
    char name[256] = {};
    // The name contains the address of the IntervalThread part, which can differ from that of the
    // derived object, hence the inner cast. It has to be built while the worker is alive.
    std::snprintf(name, sizeof name, "Receive-%p", static_cast<void *>(static_cast<IntervalThread *>(thread)));
    return QByteArray(name);
}

} // namespace

// The receive observer: its interface and reference counting, and what each notification does.
class TestUsbBulkPortObserver : public QObject
{
    Q_OBJECT

private slots:
    void queryInterface_data();
    void queryInterface();
    void notifyResults_data();
    void notifyResults();
    void releaseDestroysReceiveThreadOnlyAtZero();
    void destroyReceiveThreadEndsDelivery();
};

void TestUsbBulkPortObserver::queryInterface_data()
{
    QTest::addColumn<QByteArray>("iid");
    QTest::addColumn<HRESULT>("result");

    auto bytesOf = [](const GUID &guid) { return QByteArray(reinterpret_cast<const char *>(&guid), sizeof guid); };
    QTest::newRow("IUnknown") << bytesOf(IID_IUnknown) << S_OK;
    QTest::newRow("observer") << bytesOf(IID_IUsbBulkPortObserver) << S_OK;
    QTest::newRow("service") << bytesOf(IID_IUsbBulkPortService) << E_NOINTERFACE;
    QTest::newRow("null id") << QByteArray(sizeof(GUID), '\0') << E_NOINTERFACE;
}

void TestUsbBulkPortObserver::queryInterface()
{
    QFETCH(QByteArray, iid);
    QFETCH(HRESULT, result);

    GUID id;
    std::memcpy(&id, iid.constData(), sizeof id);
    auto *observer = new UsbBulkPortObserver;
    // Starts as a non-null value, so that finding null after a refused query proves the observer
    // cleared it.
    void *object = reinterpret_cast<void *>(0x1);
    QCOMPARE(observer->QueryInterface(id, &object), result);
    if (result == S_OK) {
        QCOMPARE(object, static_cast<void *>(static_cast<IUsbBulkPortObserver *>(observer)));
        // Traced through: 1 from creation, 2 after the query, 3 here, then 2 and 1, and 0 at the
        // end. A refused query adds nothing, so the other branch goes from 1 to 2 and back.
        QCOMPARE(observer->AddRef(), ULONG(3)); // created with 1, raised by the query
        QCOMPARE(observer->Release(), ULONG(2));
        QCOMPARE(observer->Release(), ULONG(1));
    } else {
        QCOMPARE(object, nullptr);
        QCOMPARE(observer->AddRef(), ULONG(2));
        QCOMPARE(observer->Release(), ULONG(1));
    }
    QCOMPARE(observer->Release(), ULONG(0));
}

void TestUsbBulkPortObserver::notifyResults_data()
{
    QTest::addColumn<ULONG>("kind");
    QTest::addColumn<int>("record"); // 0 none, 1 without data, 2 with the reply
    QTest::addColumn<bool>("withThread");
    QTest::addColumn<HRESULT>("result");
    QTest::addColumn<bool>("routed");

    QTest::newRow("data") << kNotifyDataReceived << 2 << true << S_OK << true;
    QTest::newRow("data without record") << kNotifyDataReceived << 0 << true << E_FAIL << false;
    QTest::newRow("data with null data") << kNotifyDataReceived << 1 << true << E_FAIL << false;
    QTest::newRow("data without receive thread") << kNotifyDataReceived << 2 << false << E_FAIL << false;
    // Accepted with S_OK, yet the reply in its record must not reach the target: that record is
    // not received data.
    QTest::newRow("write completed") << kNotifyWriteCompleted << 2 << true << S_OK << false;
    // Unknown kinds are refused even though record and worker are both good, so the kind alone
    // decides.
    QTest::newRow("kind 2") << ULONG(2) << 2 << true << E_FAIL << false;
    QTest::newRow("kind 0") << ULONG(0) << 2 << true << E_FAIL << false;
}

void TestUsbBulkPortObserver::notifyResults()
{
    QFETCH(ULONG, kind);
    QFETCH(int, record);
    QFETCH(bool, withThread);
    QFETCH(HRESULT, result);
    QFETCH(bool, routed);

    RecordingTarget target;
    auto *observer = new UsbBulkPortObserver;
    if (withThread)
        observer->createReceiveThread(&target);
    QCOMPARE(observer->receiveThread() != nullptr, withThread);

    // For record 1 the size stays that of the reply while the data pointer is null, so a check of
    // the size alone would not catch it.
    UsbBulkReceivedData data{ULONG(reply.size()), record == 2 ? reinterpret_cast<const std::uint8_t *>(reply.constData())
                                                               : nullptr};
    const ULONG_PTR p1 = record == 0 ? 0 : reinterpret_cast<ULONG_PTR>(&data);
    QCOMPARE(observer->Notify(0, kind, p1, 0), result);

    // A routed row must end with {reply, sentinel} in that order, the others with {sentinel}
    // alone. Without a worker the sentinel would be refused as well, so those rows stop at the
    // result.
    if (withThread) {
        QCOMPARE(notifyReceived(observer, sentinel), S_OK);
        QTRY_VERIFY(target.messages().contains(sentinel));
        const QList<QByteArray> expected = routed ? QList<QByteArray>{reply, sentinel} : QList<QByteArray>{sentinel};
        QCOMPARE(target.messages(), expected);
    }
    QCOMPARE(observer->Release(), ULONG(0));
}

void TestUsbBulkPortObserver::releaseDestroysReceiveThreadOnlyAtZero()
{
    RecordingTarget target;
    auto *observer = new UsbBulkPortObserver;
    observer->createReceiveThread(&target);
    MidiReceiveThread *thread = observer->receiveThread();
    QVERIFY(thread);
    // Taken now because the last Release ends the worker, after which its pointer must not be
    // used.
    const QByteArray eventName = receiveEventName(thread);

    QCOMPARE(observer->AddRef(), ULONG(2));
    QCOMPARE(observer->Release(), ULONG(1));
    HANDLE probe = OpenEventA(EVENT_ALL_ACCESS, 0, eventName.constData());
    QVERIFY2(probe, "the receive worker is gone after a Release that left a reference");
    // An open handle would keep the named event alive, and the check after the final Release would
    // then find it although the worker is gone.
    CloseHandle(probe);
    QCOMPARE(notifyReceived(observer, reply), S_OK);
    QTRY_COMPARE(target.count(), 1);

    QCOMPARE(observer->Release(), ULONG(0));
    // Checked without waiting: the worker and its event must be gone by the time Release returns
    // 0.
    QVERIFY2(!OpenEventA(EVENT_ALL_ACCESS, 0, eventName.constData()), "the receive worker outlived its observer");
}

void TestUsbBulkPortObserver::destroyReceiveThreadEndsDelivery()
{
    RecordingTarget target;
    auto *observer = new UsbBulkPortObserver;
    observer->createReceiveThread(&target);
    const QByteArray eventName = receiveEventName(observer->receiveThread());
    observer->destroyReceiveThread();
    QCOMPARE(observer->receiveThread(), nullptr);
    QVERIFY(!OpenEventA(EVENT_ALL_ACCESS, 0, eventName.constData()));
    // The observer itself is still alive with its one reference, but with no worker to take the
    // bytes it has to refuse them.
    QCOMPARE(notifyReceived(observer, reply), E_FAIL);
    QCOMPARE(target.count(), 0);
    // The final Release finds nothing left to stop.
    QCOMPARE(observer->Release(), ULONG(0));
}

QTEST_GUILESS_MAIN(TestUsbBulkPortObserver)
#include "tst_usbbulkportobserver.moc"
