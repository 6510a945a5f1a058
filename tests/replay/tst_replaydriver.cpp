// The replay's service as the port layer sees it: the device it lists, the recorded messages in
// turn, the two timings, departures and arrivals, and the end of the run at a difference.
#include "platform/win32.h"
#include "driverinterface/devicerecord.h"
#include "driverinterface/usbbulkport.h"
#include "replay/replaydriver.h"
#include "replay/replaysession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <mutex>
#include <thread>

// Plays short hand-written logs through ReplayDriver and checks them from the side of the COM
// interfaces. A test loads its log into a ReplaySession, installs the driver, creates the service
// and, unless just the listing matters, writes host messages to a port while an Observer collects
// the answers. Notifications can come on a thread other than the test's, so the Observer keeps its
// results behind a mutex and the tests poll copies of them with the QTRY macros. A written block
// belongs to the port while the write is pending and is freed when its completion is notified.
Q_DECLARE_METATYPE(ReplayTiming)

namespace {

// What calls on an ended attachment return. It is not E_PENDING, so write() takes the block back
// and frees it itself.
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

// QByteArray::fromHex skips characters that are no hex digits, so the spaces between bytes are
// optional: "F0 01 F7" gives three bytes.
ByteVector hexBytes(const char *text)
{
    const QByteArray raw = QByteArray::fromHex(text);
    return ByteVector(raw.begin(), raw.end());
}

// Upper case with single spaces, the form in which the expected messages are written: the bytes F0
// 0A become "F0 0A".
QString hex(const ByteVector &bytes)
{
    return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper());
}

// Records what arrives and when, and frees each finished block as the updater's observer does.
class Observer final : public IUsbBulkPortObserver
{
public:
    // Answers for IUnknown and the observer interface with the same pointer, and the caller owns
    // the reference added. Any other interface sets the result to null.
    HRESULT QueryInterface(const IID &iid, void **object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUsbBulkPortObserver)) {
            AddRef();
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    ULONG Release() override
    {
        // The count is kept in a local because m_refs is gone once the object has deleted itself.
        const LONG n = InterlockedDecrement(&m_refs);
        if (n == 0)
            delete this;
        return ULONG(n);
    }
    // The meaning of p1 and p2 depends on the kind: a pointer to the received record, the length
    // and block of a finished write, or a pointer to the device's description. Other kinds are
    // accepted and ignored.
    HRESULT Notify(ULONG, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (kind == kNotifyDataReceived) {
            const auto *record = reinterpret_cast<const UsbBulkReceivedData *>(p1);
            // Turned into text at once, so nothing here refers to the record after the call
            // returns.
            m_received.push_back(hex(ByteVector(record->data, record->data + record->length)));
            // Appended under the same lock as the message, so entry i of both lists belongs to the
            // same message.
            m_receivedAt.push_back(m_clock.elapsed());
        } else if (kind == kNotifyWriteCompleted) {
            // p1 is the length of the whole write, which need not be that of one message.
            m_completedLengths.push_back(int(p1));
            m_completionThread = std::this_thread::get_id();
            // This is the block that write() allocated. A pending write is freed here and nowhere
            // else in the test.
            CoTaskMemFree(reinterpret_cast<void *>(p2));
        } else if (kind == kNotifyDeviceArrived || kind == kNotifyDeviceLeft) {
            // Kept as text such as "left 1-1 address 1", so that one comparison covers kind,
            // place, address and order.
            const DeviceIdentity device = DeviceRecord::identity(*reinterpret_cast<const UsbBulkDeviceInfo *>(p1));
            m_notices << QStringLiteral("%1 %2 address %3")
                                 .arg(QLatin1String(kind == kNotifyDeviceArrived ? "arrived" : "left"), device.location())
                                 .arg(device.address);
        }
        return S_OK;
    }

    // Returns a copy made under the lock, as the other getters do, so the test can compare it
    // while further notifications arrive.
    QStringList received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    QList<qint64> receivedAt()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_receivedAt;
    }
    QList<int> completedLengths()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completedLengths;
    }
    // Before the first completion this is a default id, which equals no running thread's. A
    // comparison means something only after a completion has been seen.
    std::thread::id completionThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completionThread;
    }
    // Departures and arrivals, as a device observer hears of them.
    QStringList notices()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }
    // Reads the clock that stamps receivedAt(), so the two can be subtracted. It needs no lock
    // because the clock is not changed after construction.
    qint64 now() const { return m_clock.elapsed(); }

private:
    // Private, so that the object can be ended only by Release() and cannot be put on the stack.
    ~Observer() = default;

    // The first reference belongs to whoever created the observer, who gives it up with Release().
    LONG m_refs = 1;
    std::mutex m_mutex;
    // Started by a lambda run during construction, so times count from the observer's creation.
    QElapsedTimer m_clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    QStringList m_received;
    QList<qint64> m_receivedAt;
    QList<int> m_completedLengths;
    QStringList m_notices;
    std::thread::id m_completionThread;
};

// Sends one block and returns what Write said. With E_PENDING the block has passed to the port and
// comes back through Observer::Notify, so the port needs a write completion observer. With any
// other result no completion is expected, and the block is freed here.
HRESULT write(IUsbBulkPort *port, const char *hexText)
{
    const ByteVector bytes = hexBytes(hexText);
    void *block = CoTaskMemAlloc(bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    // The block is given twice, as the data and as the last argument, so that the completion can
    // hand back the pointer to free.
    const HRESULT hr = port->Write(kWriteModeBulk, ULONG(bytes.size()), block, block);
    if (hr != E_PENDING)
        CoTaskMemFree(block);
    return hr;
}

// Returns null on failure, otherwise a reference the caller has to release. The tests call it
// after install().
IUsbBulkPortService *createService()
{
    void *object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_UsbBulkPortService, nullptr, CLSCTX_INPROC_SERVER, IID_IUsbBulkPortService,
                                &object)))
        return nullptr;
    return static_cast<IUsbBulkPortService *>(object);
}

// The listed devices' identities.
QList<DeviceIdentity> listed(IUsbBulkPortService *service)
{
    UsbBulkDeviceList list {};
    QList<DeviceIdentity> devices;
    // A failed query gives an empty list, the same result as when no device is attached.
    if (FAILED(service->GetDeviceList(&list)))
        return devices;
    for (ULONG i = 0; i < list.count; ++i)
        devices.append(DeviceRecord::identity(list.devices[i]));
    // The array is the caller's to free, once the identities have been taken from it.
    CoTaskMemFree(list.devices);
    return devices;
}

// The device's port, with an observer for both kinds of notification; released by the destructor.
struct OpenPort
{
    // On failure port stays null, which the tests check where it matters. With receive false, the
    // test sets the receive observer itself at a moment of its choosing.
    explicit OpenPort(IUsbBulkPortService *service, bool receive = true)
    {
        // The second call is made only if the first succeeded, so device is not used while null.
        if (FAILED(service->GetDevice(0, &device)) || FAILED(device->GetPort(0, &port)))
            return;
        port->SetObserver(kObserverWriteCompletion, observer);
        if (receive)
            port->SetObserver(kObserverReceive, observer);
    }
    ~OpenPort()
    {
        if (port) {
            // Withdrawn before anything is released: the last Release below may delete the
            // observer, and a later notification would then reach a dead object.
            port->SetObserver(kObserverWithdraw, nullptr);
            port->Release();
        }
        if (device)
            device->Release();
        observer->Release();
    }

    IUsbBulkDevice *device = nullptr;
    IUsbBulkPort *port = nullptr;
    // Created before the constructor's body runs, even if no port can be opened, so the destructor
    // can release it without a check.
    Observer *observer = new Observer;
};

} // namespace

// Each test has its own driver, service and session. The log files share one temporary directory,
// which is removed with the test object.
class TestReplayDriver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listsTheRecordedDevice();
    void playsTheRecordingInTurn();
    void timing_data();
    void timing();
    void departureAndArrival();
    void differenceEndsTheRun_data();
    void differenceEndsTheRun();

private:
    ReplaySession load(const QByteArray &text);
    QTemporaryDir m_dir;
};

void TestReplayDriver::initTestCase()
{
    // A failure in initTestCase() keeps the other tests from running, so load() can rely on the
    // directory.
    QVERIFY(m_dir.isValid());
}

// Writes the text to a file and loads it as a session. A failure ends the program with qFatal,
// because QVERIFY returns without a value and cannot be used in a function that has to return one.
ReplaySession TestReplayDriver::load(const QByteArray &text)
{
    // Counts over all tests, so each call gets a file of its own: session1.log, session2.log and
    // so on.
    static int n = 0;
    const QString path = m_dir.filePath(QStringLiteral("session%1.log").arg(++n));
    QFile file(path);
    ReplaySession session;
    QString error;
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    // Closing writes out what QFile still buffers, before the session opens the same path.
    file.close();
    if (!session.load(path, &error))
        qFatal("%s", qPrintable(error));
    return session;
}

// The log holds a message but nothing about the device, so the identity checked here is the
// replay's own.
void TestReplayDriver::listsTheRecordedDevice()
{
    ReplayDriver replay(load("0 H>D F0 01 F7\n"));
    replay.install();
    IUsbBulkPortService *service = createService();
    QVERIFY(service);
    const QList<DeviceIdentity> devices = listed(service);
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices[0].vendorId, quint16(0x0499));
    QCOMPARE(devices[0].productId, quint16(0x170F));
    QCOMPARE(devices[0].location(), QStringLiteral("1-1"));
    QCOMPARE(devices[0].serialNumber, QByteArray("REPLAY"));
    QCOMPARE(devices[0].address, quint8(1));

    IUsbBulkDevice *device = nullptr;
    // Index 0 is the only device, and below it the only port.
    QVERIFY(FAILED(service->GetDevice(1, &device)));
    QCOMPARE(service->GetDevice(0, &device), S_OK);
    ULONG count = 0;
    QCOMPARE(device->GetPortCount(&count), S_OK);
    QCOMPARE(count, 1u);
    IUsbBulkPort *port = nullptr;
    QVERIFY(FAILED(device->GetPort(1, &port)));
    device->Release();
    service->Release();
    // Listing and opening do not advance the recording: its one host message is still to come.
    QVERIFY(!replay.isComplete());
}

// Recorded host messages act as gates: the device's messages up to the next gate are delivered
// once the host has sent the message before them. The log has two gates, so F0 10 needs no write,
// F0 11 and F0 12 follow the first message, and F0 13 follows the second.
void TestReplayDriver::playsTheRecordingInTurn()
{
    ReplayDriver replay(load("0 D>H F0 10 F7\n"
                             "5 H>D F0 01 F7\n"
                             "6 D>H F0 11 F7\n"
                             "6 -- a note in between\n"
                             "7 D>H F0 12 F7\n"
                             "9 H>D F0 02 03 F7\n"
                             "10 D>H F0 13 F7\n"));
    replay.install();
    IUsbBulkPortService *service = createService();
    // Taken with the service already alive, so that its own blocks are in both counts and the
    // comparison at the end shows just what the port's use left behind.
    const std::size_t blocksBefore = CoTaskMemLiveBlocks();
    {
        OpenPort open(service, false);
        QVERIFY(open.port);
        // What the device said before the host's first message waits for a receive observer.
        QTest::qWait(100);
        QVERIFY(open.observer->received().isEmpty());
        open.port->SetObserver(kObserverReceive, open.observer);
        QTRY_COMPARE(open.observer->received(), QStringList{ "F0 10 F7" });

        // A message and the start of the next in one write, its end in another.
        QCOMPARE(write(open.port, "F0 01 F7 F0 02"), E_PENDING);
        // F0 01 F7 completes the first host message and releases both answers, across the note
        // between them. The trailing F0 02 is only the start of the second and releases nothing.
        QTRY_COMPARE(open.observer->received(), (QStringList{ "F0 10 F7", "F0 11 F7", "F0 12 F7" }));
        // Gives F0 13 F7 time to turn up too early, which the count would show.
        QTest::qWait(50);
        QCOMPARE(open.observer->received().size(), 3);
        QCOMPARE(write(open.port, "03 F7"), E_PENDING);
        QTRY_COMPARE(open.observer->received().size(), 4);
        QCOMPARE(open.observer->received().last(), QStringLiteral("F0 13 F7"));
        // Completions go by write, not by message: five bytes, then two, although together they
        // make two messages.
        QTRY_COMPARE(open.observer->completedLengths(), (QList<int>{ 5, 2 }));
        // Completions must not run inside the caller's Write. The line above has made sure that
        // there was one.
        QVERIFY(open.observer->completionThread() != std::this_thread::get_id());
        QVERIFY(replay.isComplete());
        QVERIFY(!replay.hasDiverged());
        QVERIFY(replay.divergence().isEmpty());
    }
    QCOMPARE(CoTaskMemLiveBlocks(), blocksBefore);
    service->Release();
}

void TestReplayDriver::timing_data()
{
    QTest::addColumn<ReplayTiming>("timing");
    QTest::newRow("at once") << ReplayTiming::AtOnce;
    QTest::newRow("recorded") << ReplayTiming::Recorded;
}

// The recorded gaps are 500 - 100 = 400 ms from the host's message to the first reply and 1100 -
// 500 = 600 ms from there to the second.
void TestReplayDriver::timing()
{
    QFETCH(ReplayTiming, timing);
    // The gaps count from the entry before: the host's message, then the first reply.
    ReplayDriver replay(load("100 H>D F0 01 F7\n"
                             "500 D>H F0 11 F7\n"
                             "1100 D>H F0 12 F7\n"),
                        timing);
    replay.install();
    IUsbBulkPortService *service = createService();
    {
        OpenPort open(service);
        // The reply's gap counts from the host's message, however long the host took to send it.
        QTest::qWait(300);
        // Read before the write, so the measured time includes the whole first gap.
        const qint64 written = open.observer->now();
        QCOMPARE(write(open.port, "F0 01 F7"), E_PENDING);
        // The replies take 1000 ms at recorded times, so the limit is stated rather than left to
        // the default.
        QTRY_COMPARE_WITH_TIMEOUT(open.observer->received().size(), 2, 5000);
        const QList<qint64> at = open.observer->receivedAt();
        if (timing == ReplayTiming::Recorded) {
            // The replay keeps time on a millisecond clock of its own: read on this one, its gaps
            // may come out one millisecond short.
            QVERIFY2(at[0] - written >= 400 - 1, qPrintable(QString::number(at[0] - written)));
            QVERIFY2(at[1] - at[0] >= 600 - 1, qPrintable(QString::number(at[1] - at[0])));
        } else {
            // Both replies have to arrive within less time than the first recorded gap alone.
            QVERIFY2(at[1] - written < 400, qPrintable(QString::number(at[1] - written)));
        }
        QVERIFY(replay.isComplete());
    }
    service->Release();
}

// Uses recorded times so that the device stays away from 2 to 402 ms, long enough for polling to
// see the empty list.
void TestReplayDriver::departureAndArrival()
{
    ReplayDriver replay(load("0 H>D F0 0A F7\n"
                             "2 -- device left\n"
                             "402 -- device arrived\n"
                             "403 H>D F0 01 F7\n"
                             "404 D>H F0 11 F7\n"),
                        ReplayTiming::Recorded);
    replay.install();
    IUsbBulkPortService *service = createService();
    // The engine hears of the device leaving and coming back, rather than searching for it.
    IUsbDeviceNotifier *notifier = nullptr;
    QCOMPARE(service->QueryInterface(IID_IUsbDeviceNotifier, reinterpret_cast<void **>(&notifier)), S_OK);
    auto *watcher = new Observer;
    // The watcher is set at the service, not at a port, and so collects device notices apart from
    // what the ports' observers receive.
    QCOMPARE(notifier->SetDeviceObserver(watcher), S_OK);
    OpenPort first(service);
    QCOMPARE(write(first.port, "F0 0A F7"), E_PENDING);
    QTRY_VERIFY(listed(service).isEmpty());
    // The attachment that ended fails as an unplugged device does.
    QCOMPARE(write(first.port, "F0 01 F7"), kNotConnected);
    IUsbBulkPort *stale = nullptr;
    QCOMPARE(first.device->GetPort(0, &stale), kNotConnected);
    // The arrival and the messages after it are still to be played.
    QVERIFY(!replay.isComplete());

    QTRY_COMPARE_WITH_TIMEOUT(listed(service).size(), 1, 3000);
    // value(0) gives a default identity if the list is empty, where an index would be out of
    // range.
    const DeviceIdentity back = listed(service).value(0);
    // The new attachment has the next address at the same location, which is how a host tells it
    // from the old one.
    QCOMPARE(back.address, quint8(2));
    QCOMPARE(back.location(), QStringLiteral("1-1"));
    // The old port stays dead after the device is back. This write does not count as a host
    // message either: the same message sent through the second port still matches the recording.
    QCOMPARE(write(first.port, "F0 01 F7"), kNotConnected);
    {
        OpenPort second(service);
        QVERIFY(second.port);
        QCOMPARE(write(second.port, "F0 01 F7"), E_PENDING);
        QTRY_COMPARE(second.observer->received(), QStringList{ "F0 11 F7" });
    }
    // The reply went to the port of the new attachment alone.
    QVERIFY(first.observer->received().isEmpty());
    QVERIFY(replay.isComplete());
    QVERIFY(!replay.hasDiverged());
    QCOMPARE(watcher->notices(), (QStringList{"left 1-1 address 1", "arrived 1-1 address 2"}));
    // The observer is withdrawn before the watcher's reference is given up.
    QCOMPARE(notifier->SetDeviceObserver(nullptr), S_OK);
    notifier->Release();
    watcher->Release();
    service->Release();
}

void TestReplayDriver::differenceEndsTheRun_data()
{
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QStringList>("description"); // its lines

    QTest::newRow("second message differs")
            << QStringList{ "F0 01 F7", "F0 02 05 04 F7" } << false
            << QStringList{ "Host message 2 differs from the recording at line 4 of the log: no request the updater builds.",
                            "Recorded: F0 02 03 04 F7", "Sent:     F0 02 05 04 F7",
                            "The first difference is at byte 2 (counted from 0)." };
    QTest::newRow("second message shorter")
            << QStringList{ "F0 01 F7", "F0 02 03 F7" } << false
            << QStringList{ "Host message 2 differs from the recording at line 4 of the log: no request the updater builds.",
                            "Recorded: F0 02 03 04 F7", "Sent:     F0 02 03 F7",
                            "The first difference is at byte 3 (counted from 0)." };
    QTest::newRow("first message differs")
            << QStringList{ "F0 02 F7" } << false
            << QStringList{ "Host message 1 differs from the recording at line 1 of the log: no request the updater builds.",
                            "Recorded: F0 01 F7", "Sent:     F0 02 F7",
                            "The first difference is at byte 1 (counted from 0)." };
    // Complete as well as diverged: the whole recording had been played before the surplus message
    // came.
    QTest::newRow("a message more than recorded")
            << QStringList{ "F0 01 F7", "F0 02 03 04 F7", "F0 09 F7" } << true
            << QStringList{ "Host message 3 has no counterpart: the recording holds only 2 host messages.",
                            "Sent: F0 09 F7 (no request the updater builds)" };
}

void TestReplayDriver::differenceEndsTheRun()
{
    QFETCH(QStringList, writes);
    QFETCH(bool, complete);
    QFETCH(QStringList, description);
    ReplayDriver replay(load("0 H>D F0 01 F7\n"
                             "1 D>H F0 11 F7\n"
                             "2 -- a note\n"
                             "3 H>D F0 02 03 04 F7\n"
                             "4 D>H F0 12 F7\n"));
    replay.install();
    IUsbBulkPortService *service = createService();
    {
        OpenPort open(service);
        for (int i = 0; i < writes.size(); ++i) {
            // Even the message that differs is accepted and completed. The difference shows
            // afterwards, in the driver's state and the device list.
            QCOMPARE(write(open.port, writes[i].toLatin1().constData()), E_PENDING);
            QTRY_COMPARE(open.observer->completedLengths().size(), i + 1);
        }
        QTRY_VERIFY(replay.hasDiverged());
        QCOMPARE(replay.divergence().split(QLatin1Char('\n')), description);
        QCOMPARE(replay.isComplete(), complete);
        // Gone for good, as a device that vanished.
        QVERIFY(listed(service).isEmpty());
        QCOMPARE(write(open.port, "F0 01 F7"), kNotConnected);
        // Time in which a device that was only away for a moment could come back.
        QTest::qWait(100);
        QVERIFY(listed(service).isEmpty());
    }
    service->Release();
}

QTEST_GUILESS_MAIN(TestReplayDriver)
#include "tst_replaydriver.moc"
