/*
 * Runs the simulated USB driver through its COM interfaces and checks what a client sees of it:
 * device lists, writes, replies, completions, restarts and the log. A typical test fills a
 * SimConfig, builds a SimDriver, gets a service from it, opens a port with openModel, registers a
 * RecordingObserver and writes requests with writeMessage. Replies and completions come back on
 * driver threads, so the observer stores them under a mutex while the test thread polls copies
 * with QTRY macros. Before letting go of a port, a test that registered an observer on it
 * withdraws that observer, and both sides give back their references by hand.
 */
#include "driverinterface/devicerecord.h"
#include "driverinterface/usbbulkport.h"
#include "transportkit/devicelog.h"
#include "sim/simdriver.h"
#include "simtestsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// An observer as the updater registers them: it records what arrives, frees finished blocks and
// notices calls that overlap or come after its withdrawal.
class RecordingObserver final : public ComObject<IUsbBulkPortObserver, &IID_IUsbBulkPortObserver>
{
public:
    // Sorts a notification by kind and copies what the tests need while holding the lock. A known
    // kind with its payload gives S_OK; an unknown kind or a null payload falls through to E_FAIL
    // and leaves no record.
    HRESULT Notify(ULONG, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) override
    {
        // Receive notifications come one at a time; a completion may come alongside.
        const bool receive = kind == kNotifyDataReceived;
        // Counts the receive calls running right now, this one included. If a second one enters
        // before the first has left, it gets 2, and maxInside() then reports 2 instead of the
        // expected 1.
        const int inside = receive ? ++m_inside : 0;
        int seen = m_maxInside.load();
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // value, so the loop ends once the stored maximum is at least as large as this call's
        // count.
        while (inside > seen && !m_maxInside.compare_exchange_weak(seen, inside)) {
        }
        // Checked on entry, so a call that began before markWithdrawn() is not counted here even
        // if it finishes later.
        if (m_closed.load())
            ++m_afterWithdrawal;
        // The sleep comes before the lock is taken, so the test can read the records during a slow
        // delivery. It also lies inside the m_inside count, which gives overlapping calls more
        // time to show.
        if (m_slowMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_slowMs));
        HRESULT result = E_FAIL;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (kind == kNotifyDataReceived && p1) {
                const auto *record = reinterpret_cast<const UsbBulkReceivedData *>(p1);
                // The bytes are copied, so the test can look at them after this call has returned.
                m_pieces.emplace_back(record->data, record->data + record->length);
                m_order += 'r';
                m_receiveThread = std::this_thread::get_id();
                result = S_OK;
            } else if ((kind == kNotifyDeviceArrived || kind == kNotifyDeviceLeft) && p1) {
                // The text carries the ids as four lower-case hex digits padded with zeros, so
                // 0x0499 becomes "0499" and the tests can compare whole strings.
                const DeviceIdentity device = DeviceRecord::identity(*reinterpret_cast<const UsbBulkDeviceInfo *>(p1));
                m_devices.push_back(QStringLiteral("%1 %2:%3 at %4, address %5")
                                            .arg(kind == kNotifyDeviceArrived ? "arrived" : "left")
                                            .arg(device.vendorId, 4, 16, QLatin1Char('0'))
                                            .arg(device.productId, 4, 16, QLatin1Char('0'))
                                            .arg(device.location())
                                            .arg(device.address)
                                            .toStdString());
                result = S_OK;
            } else if (kind == kNotifyWriteCompleted && p1 && p2) {
                // The address is kept as a value to compare with the one from writeMessage. The
                // memory behind it is freed two lines on, so it must not be read through this
                // list.
                m_completed.push_back(reinterpret_cast<void *>(p2));
                m_order += 'c';
                // The completion hands the block back. p2 is the context of the write, and
                // writeMessage passes the block itself as context, so freeing p2 frees the
                // message.
                CoTaskMemFree(reinterpret_cast<void *>(p2));
                m_completionThread = std::this_thread::get_id();
                result = S_OK;
            }
        }
        // Counted down after the record is stored, so the whole handling lies within the overlap
        // check.
        if (receive)
            --m_inside;
        return result;
    }

    // Returns a copy made under the lock, since driver threads may append while the test is still
    // looking at the result.
    std::vector<ByteVector> pieces()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pieces;
    }
    // Joins the pieces in order of arrival, for comparisons that must not depend on how the stream
    // was cut. The lock is left to pieces(): std::mutex is not recursive, so taking it here as
    // well would deadlock.
    ByteVector received()
    {
        ByteVector all;
        for (const ByteVector &p : pieces())
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    // Arrivals and departures, "left 0499:170f at 1-1, address 1".
    QStringList devices()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList all;
        for (const std::string &d : m_devices)
            all.append(QString::fromStdString(d));
        return all;
    }
    std::vector<void *> completed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completed;
    }
    // 'r' per received piece and 'c' per completion, in the order they came.
    std::string order()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order;
    }
    std::thread::id receiveThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_receiveThread;
    }
    std::thread::id completionThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completionThread;
    }

    // m_slowMs is a plain int that Notify reads without the lock, so set it before the observer is
    // registered.
    void setSlow(int ms) { m_slowMs = ms; }
    // Call this after the withdrawal has returned; notifications that enter from then on count as
    // late.
    void markWithdrawn() { m_closed = true; }
    int afterWithdrawal() const { return m_afterWithdrawal.load(); }
    int maxInside() const { return m_maxInside.load(); }

private:
    // Private, so a test can neither put an observer on the stack nor delete it; it gives up its
    // reference with Release().
    ~RecordingObserver() = default;

    // Guards the containers, the order string and the thread ids below. The counters are atomic
    // because Notify changes them outside the lock.
    std::mutex m_mutex;
    std::vector<ByteVector> m_pieces;
    std::vector<void *> m_completed;
    std::vector<std::string> m_devices;
    std::string m_order;
    std::thread::id m_receiveThread;
    std::thread::id m_completionThread;
    std::atomic<int> m_inside { 0 };
    std::atomic<int> m_maxInside { 0 };
    std::atomic<bool> m_closed { false };
    std::atomic<int> m_afterWithdrawal { 0 };
    int m_slowMs = 0;
};

// Writes one message as the out thread does: a task-memory block that is its own context.
HRESULT writeMessage(IUsbBulkPort *port, const ByteVector &message, void **context = nullptr)
{
    // Task memory, because whoever ends up with the block, the observer or this function, frees it
    // with CoTaskMemFree.
    void *block = CoTaskMemAlloc(message.size());
    std::memcpy(block, message.data(), message.size());
    const HRESULT hr = port->Write(kWriteModeBulk, ULONG(message.size()), block, block);
    // A refused write leaves the block with the caller, so it is freed here. E_PENDING is an error
    // code by its sign bit, yet the write was taken; without the exception the block would be
    // freed while the driver still uses it.
    if (FAILED(hr) && hr != E_PENDING)
        CoTaskMemFree(block);
    // By now the completion may already have freed the block on another thread, so the caller gets
    // an address to compare and not memory to read.
    if (context)
        *context = block;
    return hr;
}

// FAILED() alone would reject E_PENDING, which here means accepted and to be finished later.
bool taken(HRESULT hr)
{
    return hr == S_OK || hr == E_PENDING;
}

// Holds one reference each to a device and its port. There is no destructor and copies add no
// references, so one holder must call release() exactly when it is done with both.
struct Opened
{
    IUsbBulkDevice *device = nullptr;
    IUsbBulkPort *port = nullptr;

    void release()
    {
        if (port)
            port->Release();
        if (device)
            device->Release();
        // Cleared so that a second release() does nothing and the struct can be filled again.
        port = nullptr;
        device = nullptr;
    }
};

// The port of the first device of the model in the list, as the updater's search picks it.
Opened openModel(IUsbBulkPortService *service)
{
    // Both pointers stay null when the list cannot be read or holds no matching device, so callers
    // check port.
    Opened o;
    UsbBulkDeviceList list {};
    if (FAILED(service->GetDeviceList(&list)))
        return o;
    for (ULONG i = 0; i < list.count && !o.port; ++i) {
        const std::uint8_t *r = list.devices[i].bytes;
        // Ids are stored low byte first: 0x99 and 0x04 give 0x99 | 0x04 << 8 = 0x0499, and 0x0F
        // and 0x17 give 0x170F. The shift binds tighter than the or, so no further brackets are
        // needed.
        if ((r[16] | r[17] << 8) != 0x0499 || (r[18] | r[19] << 8) != 0x170F)
            continue;
        if (FAILED(service->GetDevice(i, &o.device)))
            break;
        // A device that gives no port is released again, and the search goes on with the next
        // entry. Without the release, the next GetDevice would overwrite a pointer that still
        // holds a reference.
        if (FAILED(o.device->GetPort(0, &o.port)))
            o.release();
    }
    // The list's memory belongs to the caller. Finding a port, breaking off and running out of
    // entries all lead here.
    CoTaskMemFree(list.devices);
    return o;
}

// Returns null when the class cannot be created, which is how the tests see that no driver is
// installed. The caller owns the reference.
IUsbBulkPortService *createService()
{
    void *object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_UsbBulkPortService, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                IID_IUsbBulkPortService, &object)))
        return nullptr;
    return static_cast<IUsbBulkPortService *>(object);
}

ULONG listCount(IUsbBulkPortService *service)
{
    // Zeroed first, so a call that fails without filling the list yields 0, and freeing the null
    // pointer does nothing.
    UsbBulkDeviceList list {};
    service->GetDeviceList(&list);
    CoTaskMemFree(list.devices);
    return list.count;
}

// The kinds of the log's lines so far, one letter each: H and D for messages, L left, A arrived.
QString logKinds(SimDriver &driver)
{
    QString kinds;
    for (const std::string &line : driver.log().lines()) {
        DeviceLogEntry entry;
        std::string error;
        // A line that does not parse puts its error text in place of the letters, so the
        // comparison in the test fails and shows the reason.
        if (!DeviceLog::parseLine(line, &entry, &error))
            return QString::fromStdString(error);
        // The entry kind's numeric value picks the letter, so the string must follow the order of
        // the enumerators. A request and its reply read "HD".
        kinds += "HDLAN"[int(entry.kind)];
    }
    return kinds;
}

ByteVector joined(const std::vector<ByteVector> &messages)
{
    ByteVector all;
    for (const ByteVector &m : messages)
        all.insert(all.end(), m.begin(), m.end());
    return all;
}

} // namespace

// The driver service as the port layer sees it: objects, writes, notifications, restarts.
class TestSimDriver : public QObject
{
    Q_OBJECT

private slots:
    void createdThroughTheRegistry();
    void handsOutDevicesAndPorts();
    void writesAreAnsweredAndCompleted();
    void refusesBadWrites();
    void restartLeavesTheListAndComesBack();
    void vanishedDeviceStaysAway();
    // Qt Test calls a function named like a test plus "_data" first and then runs the test once
    // per row it added, so the two names must stay matched.
    void ignoresRequestsUntilReady_data();
    void ignoresRequestsUntilReady();
    void cableDecidesWhetherADeviceIsThere();
    void noNotificationAfterWithdrawal();
    void tellsOfTheDeviceLeavingAndComingBack_data();
    void tellsOfTheDeviceLeavingAndComingBack();
    void deliveriesAreCutAndJoined_data();
    void deliveriesAreCutAndJoined();
    void failsTheNthWrite();
    void completesTheNthWriteAfterItsReply();
    void writesTheDeviceLogFile();
};

// Follows the class registration through install, uninstall and destruction of the driver, with
// objects still held at the end.
void TestSimDriver::createdThroughTheRegistry()
{
    // Nothing may be registered yet; otherwise the later successes would not show that install()
    // made the difference.
    QCOMPARE(createService(), nullptr);
    SimConfig config;
    // The fields are vendor id, product id and number of ports. The product differs from the
    // model's, so the entry adds to the list without being mistaken for the simulated device.
    config.otherDevices.push_back({ 0x0499, 0x1234, 1 });
    // On the heap, so the test can destroy the driver while it still holds a service, a device and
    // a port.
    auto driver = std::make_unique<SimDriver>(config);
    driver->install();
    IUsbBulkPortService *service = createService();
    QVERIFY(service);

    void *same = nullptr;
    QCOMPARE(service->QueryInterface(IID_IUsbBulkPortService, &same), S_OK);
    QCOMPARE(same, static_cast<void *>(service));
    // A successful QueryInterface adds a reference, which has to be given back even though the
    // pointer is the same.
    static_cast<IUsbBulkPortService *>(same)->Release();
    // Starts out non-null, so the null afterwards must have been written by the refused call.
    void *none = &same;
    QCOMPARE(service->QueryInterface(IID_IUsbBulkPortObserver, &none), E_NOINTERFACE);
    QCOMPARE(none, nullptr);

    UsbBulkDeviceList list {};
    QCOMPARE(service->GetDeviceList(&list), S_OK);
    // One extra device from the configuration plus the one simulated by default.
    QCOMPARE(list.count, 2u);
    // Other devices first, then the simulated one; ids little-endian at 16 and 18.
    QCOMPARE(list.devices[0].bytes[16], std::uint8_t(0x99));
    QCOMPARE(list.devices[0].bytes[17], std::uint8_t(0x04));
    QCOMPARE(list.devices[0].bytes[18], std::uint8_t(0x34));
    QCOMPARE(list.devices[0].bytes[19], std::uint8_t(0x12));
    QCOMPARE(list.devices[1].bytes[16], std::uint8_t(0x99));
    QCOMPARE(list.devices[1].bytes[17], std::uint8_t(0x04));
    QCOMPARE(list.devices[1].bytes[18], std::uint8_t(0x0F));
    QCOMPARE(list.devices[1].bytes[19], std::uint8_t(0x17));
    CoTaskMemFree(list.devices);

    // Uninstalling stops new services from being created, but the one already held goes on working
    // and is used again below.
    driver->uninstall();
    QCOMPARE(createService(), nullptr);
    // Installed again so that destroying the driver has a registration to take away, which the
    // createService() check after the reset looks for.
    driver->install();

    // Objects that outlive the driver fail instead of reaching into it.
    IUsbBulkDevice *device = nullptr;
    QCOMPARE(service->GetDevice(1, &device), S_OK);
    IUsbBulkPort *port = nullptr;
    QCOMPARE(device->GetPort(0, &port), S_OK);
    driver.reset();
    QCOMPARE(createService(), nullptr);
    QVERIFY(FAILED(writeMessage(port, RequestBuilder().modelName())));
    ULONG count = 7;
    QVERIFY(FAILED(device->GetPortCount(&count)));
    port->Release();
    device->Release();
    service->Release();
}

// Walks the list by index. With two extra devices and two simulated ones, indexes 0 and 1 are the
// extras, 2 and 3 the simulated ones, and 4 is the first invalid one.
void TestSimDriver::handsOutDevicesAndPorts()
{
    SimConfig config;
    config.otherDevices.push_back({ 0x1111, 0x2222, 0 });
    config.otherDevices.push_back({ 0x1111, 0x3333, 2 });
    config.deviceCount = 2;
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    QCOMPARE(listCount(service), 4u);

    IUsbBulkDevice *device = nullptr;
    // Preset to 9, so the 0 checked below must come from the call.
    ULONG count = 9;
    QCOMPARE(service->GetDevice(0, &device), S_OK);
    QCOMPARE(device->GetPortCount(&count), S_OK);
    QCOMPARE(count, 0u);
    IUsbBulkPort *port = nullptr;
    QVERIFY(FAILED(device->GetPort(0, &port)));
    QCOMPARE(port, nullptr);
    device->Release();

    QCOMPARE(service->GetDevice(1, &device), S_OK);
    QCOMPARE(device->GetPortCount(&count), S_OK);
    QCOMPARE(count, 2u);
    // With two ports, index 1 is the last valid one.
    QCOMPARE(device->GetPort(1, &port), S_OK);
    // A device of another kind takes writes and never answers.
    RecordingObserver *observer = new RecordingObserver;
    port->SetObserver(kObserverReceive, observer);
    port->SetObserver(kObserverWriteCompletion, observer);
    void *context = nullptr;
    QVERIFY(taken(writeMessage(port, RequestBuilder().modelName(), &context)));
    // The completion comes although no reply does: it says the driver is done with the block, not
    // that the device answered.
    QTRY_COMPARE(observer->completed().size(), std::size_t(1));
    QCOMPARE(observer->completed()[0], context);
    port->SetObserver(kObserverWithdraw, observer);
    port->Release();
    device->Release();

    // The simulated devices: one port each, the same object every time.
    QCOMPARE(service->GetDevice(3, &device), S_OK);
    QCOMPARE(device->GetPortCount(&count), S_OK);
    QCOMPARE(count, 1u);
    IUsbBulkPort *again = nullptr;
    QCOMPARE(device->GetPort(0, &port), S_OK);
    QCOMPARE(device->GetPort(0, &again), S_OK);
    QCOMPARE(port, again);
    QVERIFY(FAILED(device->GetPort(1, &again)));
    void *unknown = nullptr;
    QCOMPARE(port->QueryInterface(IID_IUnknown, &unknown), S_OK);
    QCOMPARE(unknown, static_cast<void *>(port));
    // Three references to one object: two from GetPort and one from QueryInterface.
    port->Release();
    port->Release();
    port->Release();
    device->Release();

    QVERIFY(FAILED(service->GetDevice(4, &device)));
    // The pointer still held the address of the device released above, so this shows that a failed
    // GetDevice clears it.
    QCOMPARE(device, nullptr);
    // Checked late, so an unwanted answer to the earlier write had time to arrive.
    QCOMPARE(observer->pieces().size(), std::size_t(0));
    observer->Release();
    service->Release();
}

// Sends two requests back to back and checks replies, completions, threads and log order without
// assuming more about their timing than the driver keeps.
void TestSimDriver::writesAreAnsweredAndCompleted()
{
    SimDriver driver;
    driver.install();
    IUsbBulkPortService *service = createService();
    QVERIFY(service);
    Opened o = openModel(service);
    QVERIFY(o.port);
    RecordingObserver *observer = new RecordingObserver;
    o.port->SetObserver(kObserverReceive, observer);
    o.port->SetObserver(kObserverWriteCompletion, observer);

    RequestBuilder rb;
    void *first = nullptr;
    void *second = nullptr;
    const HRESULT a = writeMessage(o.port, rb.modelName(), &first);
    const HRESULT b = writeMessage(o.port, rb.versions(), &second);
    QVERIFY(taken(a));
    QVERIFY(taken(b));
    // Of two writes in a row one returns S_OK and the other E_PENDING, so a client that
    // understands just one of them is caught out.
    QVERIFY(a != b); // the driver answers both ways

    QTRY_COMPARE(observer->pieces().size(), std::size_t(2));
    const std::vector<ByteVector> pieces = observer->pieces();
    // Nine leading bytes up to the 00 after the command, sixteen bytes of content and the closing
    // F7 make 26. Byte 7 holds the command: 01 for the model name, 02 for the versions.
    QCOMPARE(pieces[0].size(), std::size_t(26));
    QCOMPARE(pieces[0][7], std::uint8_t(0x01));
    QCOMPARE(pieces[1].size(), std::size_t(58));
    QCOMPARE(pieces[1][7], std::uint8_t(0x02));
    QTRY_COMPARE(observer->completed().size(), std::size_t(2));
    // Which of the two completions comes first is left open; the address just has to be one that
    // was written.
    QVERIFY(observer->completed()[0] == first || observer->completed()[0] == second);

    // Both kinds come on driver threads, each kind on its own.
    QVERIFY(observer->receiveThread() != std::this_thread::get_id());
    QVERIFY(observer->completionThread() != std::this_thread::get_id());
    QVERIFY(observer->receiveThread() != observer->completionThread());
    QCOMPARE(observer->maxInside(), 1);

    // Each reply is logged after its request; the second request may come before the first reply.
    QStringList lines;
    for (const std::string &line : driver.log().lines())
        lines << QString::fromStdString(line);
    // Two requests and two replies.
    QCOMPARE(lines.size(), 4);
    // Gives the index of the first line holding the text, or -1. A missing line cannot slip
    // through the comparisons below: the first must be 0, and each of the others must be greater
    // than one found before it.
    const auto at = [&lines](const char *text) {
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(QLatin1String(text)))
                return i;
        }
        return -1;
    };
    const int modelRequest = at(" H>D F0 43 30 3E 14 00 70 01 F7");
    const int versionRequest = at(" H>D F0 43 30 3E 14 00 70 02 F7");
    const int modelReply = at(" D>H F0 43 10 3E 14 00 70 01 00 4B 54");
    const int versionReply = at(" D>H F0 43 10 3E 14 00 70 02 00 42 4F");
    QCOMPARE(modelRequest, 0);
    QVERIFY(modelRequest < versionRequest);
    QVERIFY(modelRequest < modelReply);
    QVERIFY(versionRequest < versionReply);
    QVERIFY(modelReply < versionReply);

    o.port->SetObserver(kObserverWithdraw, observer);
    o.release();
    observer->Release();
    service->Release();
}

// Tries arguments the driver has to refuse, then the largest block it has to take.
void TestSimDriver::refusesBadWrites()
{
    SimDriver driver;
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    Opened o = openModel(service);
    QVERIFY(o.port);

    // Ordinary vector memory. A refused write leaves the block with its caller, so the driver must
    // not pass this one to CoTaskMemFree.
    std::vector<std::uint8_t> big(kMaxWriteLength + 1, 0xF7);
    QCOMPARE(o.port->Write(2, 9, big.data(), big.data()), E_FAIL);
    QCOMPARE(o.port->Write(kWriteModeBulk, 0, big.data(), big.data()), E_FAIL);
    QCOMPARE(o.port->Write(kWriteModeBulk, kMaxWriteLength + 1, big.data(), big.data()), E_FAIL);
    QVERIFY(FAILED(o.port->Write(kWriteModeBulk, 9, nullptr, nullptr)));
    // Bad modes, lengths and null blocks are refused without counting as misuse; that counter is
    // for wrong contexts.
    QCOMPARE(driver.misusedWriteCount(), 0);
    // A context that is not the block would be freed in its place: refused and counted.
    QCOMPARE(o.port->Write(kWriteModeBulk, 9, big.data(), big.data() + 1), E_INVALIDARG);
    QCOMPARE(o.port->Write(kWriteModeBulk, 9, big.data(), nullptr), E_INVALIDARG);
    // One for the context that is a byte off and one for the null context.
    QCOMPARE(driver.misusedWriteCount(), 2);
    QCOMPARE(o.port->SetObserver(7, nullptr), E_FAIL);
    // The largest block is taken; nobody observes its completion, so the driver frees it.
    void *block = CoTaskMemAlloc(kMaxWriteLength);
    // Zeros contain no F0, so no message ever starts and the whole block ends up as stray bytes.
    std::memset(block, 0x00, kMaxWriteLength);
    QVERIFY(taken(o.port->Write(kWriteModeBulk, kMaxWriteLength, block, block)));
    // An accepted write is handled after Write returns, so the counter is read once the driver has
    // finished.
    QTRY_VERIFY(driver.isIdle());
    QCOMPARE(driver.strayBytes(), std::size_t(kMaxWriteLength));
    o.release();
    service->Release();
}

// Follows one restart into update mode: the device leaves, old objects fail, and a newly opened
// port reaches the device that came back.
void TestSimDriver::restartLeavesTheListAndComesBack()
{
    SimConfig config;
    // Long enough to make the checks below while the device is away.
    config.restartDelayMs = 300;
    SimDriver driver(config);
    driver.install();
    IUsbBulkPortService *service = createService();
    Opened o = openModel(service);
    QVERIFY(o.port);
    RecordingObserver *observer = new RecordingObserver;
    o.port->SetObserver(kObserverReceive, observer);

    RequestBuilder rb;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(taken(writeMessage(o.port, rb.updateModeEntry())));
    QTRY_VERIFY(!driver.isAttached());
    QCOMPARE(listCount(service), 0u);
    // The entry request is logged and then the departure; no reply comes in between.
    QCOMPARE(logKinds(driver), QStringLiteral("HL"));
    // The port of the device that left fails its writes, its device gives no port.
    QCOMPARE(writeMessage(o.port, rb.modelName()), E_FAIL);
    IUsbBulkPort *stale = nullptr;
    QVERIFY(FAILED(o.device->GetPort(0, &stale)));
    o.port->SetObserver(kObserverWithdraw, observer);
    o.release();

    QTRY_VERIFY(driver.isAttached());
    // The clock started before the request was written, so the whole delay must lie within the
    // measured time.
    QVERIFY(clock.elapsed() >= 300);
    QCOMPARE(logKinds(driver), QStringLiteral("HLA"));
    QCOMPARE(driver.mode(), SimDevice::Mode::Update);
    QCOMPARE(listCount(service), 1u);
    o = openModel(service);
    QVERIFY(o.port);
    RecordingObserver *second = new RecordingObserver;
    o.port->SetObserver(kObserverReceive, second);
    QVERIFY(taken(writeMessage(o.port, rb.modelName())));
    // The 26 bytes of the model-name reply are followed by the 11 bytes of the update-mode entry
    // report. Waiting for the sum covers both, however they are delivered.
    QTRY_COMPARE(second->received().size(), std::size_t(26 + 11));
    const ByteVector got = second->received();
    QCOMPARE(got[7], std::uint8_t(0x01));
    QCOMPARE(ByteVector(got.begin() + 26, got.end()), fromHex("F0 43 10 3E 14 00 70 0A 01 00 F7"));
    // The first observer, withdrawn from the old port, is kept until here to show that the report
    // did not go to it.
    QCOMPARE(observer->pieces().size(), std::size_t(0));

    o.port->SetObserver(kObserverWithdraw, second);
    o.release();
    observer->Release();
    second->Release();
    service->Release();
}

// A device taken away by a fault must not return as one does after a restart.
void TestSimDriver::vanishedDeviceStaysAway()
{
    SimConfig config;
    config.restartDelayMs = 50;
    QVERIFY(config.addFault(QStringLiteral("vanish:1:1")));
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    Opened o = openModel(service);
    QVERIFY(taken(writeMessage(o.port, RequestBuilder().versions())));
    QTRY_VERIFY(!driver.isAttached());
    // Six times the restart delay, so a device that was merely restarting would be back by now.
    QTest::qWait(300);
    QVERIFY(!driver.isAttached());
    QVERIFY(driver.isGone());
    QCOMPARE(listCount(service), 0u);
    QCOMPARE(logKinds(driver), QStringLiteral("HL"));
    o.release();
    service->Release();
}

void TestSimDriver::ignoresRequestsUntilReady_data()
{
    QTest::addColumn<int>("readyMs");
    QTest::newRow("0 ms") << 0;
    QTest::newRow("1000 ms") << 1000;
}

// Plugged in before the driver started, the device answers at once; back from the restart into
// update mode, it lets the model-name request inside its window go unanswered and answers the one
// after it; the entry report waits for that answer.
void TestSimDriver::ignoresRequestsUntilReady()
{
    QFETCH(int, readyMs);
    SimConfig config;
    config.readyMs = readyMs;
    config.restartDelayMs = 50;
    RequestBuilder rb;
    const ByteVector modelName = rb.modelName();
    // The expected reply comes from a separate SimDevice called directly, so what is compared is
    // the driver's delivery of it.
    const ByteVector reply = SimDevice().receive(modelName)[0].message;
    const ByteVector entryReport = fromHex("F0 43 10 3E 14 00 70 0A 01 00 F7");

    QElapsedTimer clock;
    // Started before the driver exists, so 0 is a lower bound for the device's first appearance,
    // and the reading after construction is an upper bound.
    clock.start();
    SimDriver driver(config);
    // The device's latest appearance on the test's clock: not before the first, not after the second.
    qint64 appearedAfter = 0;
    qint64 appearedBy = clock.elapsed();
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    // The first appearance answers with the reply alone; the second adds the entry report after
    // it.
    const std::vector<ByteVector> answers{reply, concat({reply, entryReport})};
    for (std::size_t appearance = 0; appearance < answers.size(); ++appearance) {
        Opened o = openModel(service);
        QVERIFY(o.port);
        RecordingObserver *observer = new RecordingObserver;
        o.port->SetObserver(kObserverReceive, observer);
        QVERIFY(taken(writeMessage(o.port, modelName)));
        if (readyMs > 0 && appearance > 0) {
            // Once idle, the driver has dealt with the request, so an empty record means it went
            // unanswered and not that the reply is still on its way.
            QTRY_VERIFY(driver.isIdle());
            // Measured from the earliest possible appearance. On a slow machine the request may
            // have come after the window, where an answer would be right, so the row is skipped
            // rather than failed.
            if (clock.elapsed() >= appearedAfter + readyMs)
                QSKIP("the request may have reached the device after its window");
            QCOMPARE(observer->received(), ByteVector());
            // Waits from the latest possible appearance, so the window is surely over. With
            // appearedBy at 120, readyMs at 1000 and the clock at 200, it waits 920 ms; the max
            // keeps a time already past from going negative.
            QTest::qWait(int(std::max<qint64>(0, appearedBy + readyMs - clock.elapsed())));
            QVERIFY(taken(writeMessage(o.port, modelName)));
        }
        QTRY_COMPARE(observer->received(), answers[appearance]);
        if (appearance == 0) {
            // The restart request has not been sent yet, so the device cannot be back before now
            // plus the delay: at 20 ms with a delay of 50, not before 70.
            appearedAfter = clock.elapsed() + config.restartDelayMs;
            QVERIFY(taken(writeMessage(o.port, rb.updateModeEntry())));
            QTRY_COMPARE(logKinds(driver).count(QLatin1Char('A')), 1);
            appearedBy = clock.elapsed();
        }
        o.port->SetObserver(kObserverWithdraw, observer);
        o.release();
        observer->Release();
    }
    // The ignored requests reached the device; only they went unanswered.
    QCOMPARE(logKinds(driver), readyMs > 0 ? QStringLiteral("HDHLAHHDD") : QStringLiteral("HDHLAHDD"));
    // With the window three model-name requests are written, but the unanswered one is not in this
    // count, so both rows give 2.
    QCOMPARE(driver.requestCount(eCmd_ModelName), 2);
    service->Release();
}

// A device that starts unplugged appears when plugged in; one unplugged during its restart stays
// away from it, and plugged in again it comes back in the mode the restart left it in.
void TestSimDriver::cableDecidesWhetherADeviceIsThere()
{
    SimConfig config;
    config.deviceCount = 2;
    config.restartDelayMs = 200;
    config.unpluggedAtStart = {1};
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    IUsbDeviceNotifier *notifier = nullptr;
    QCOMPARE(service->QueryInterface(IID_IUsbDeviceNotifier, reinterpret_cast<void **>(&notifier)), S_OK);
    RecordingObserver *observer = new RecordingObserver;
    // Registered after the start, so the first device's presence is not reported and the record
    // begins with the second one being plugged in.
    QCOMPARE(notifier->SetDeviceObserver(observer), S_OK);
    QVERIFY(driver.isAttached(0));
    QVERIFY(!driver.isAttached(1));
    QCOMPARE(listCount(service), 1u);
    driver.setPlugged(1, true);
    QVERIFY(driver.isAttached(1));
    QCOMPARE(listCount(service), 2u);

    Opened o = openModel(service);
    // openModel takes the first match in the list, so it is device 0 that restarts.
    QVERIFY(taken(writeMessage(o.port, RequestBuilder().updateModeEntry())));
    QTRY_VERIFY(!driver.isAttached(0));
    driver.setPlugged(0, false);
    // Twice the restart delay: the restart would have ended by now if the cable were still in.
    QTest::qWait(2 * config.restartDelayMs);
    QVERIFY(!driver.isAttached(0));
    // Plugging in a device that is there changes nothing.
    driver.setPlugged(1, true);
    QVERIFY(driver.isAttached(1));
    driver.setPlugged(0, true);
    QVERIFY(driver.isAttached(0));
    QCOMPARE(driver.mode(0), SimDevice::Mode::Update);
    // Three entries in all. Unplugging device 0 while it is already away and plugging in device 1
    // while it is there add none. The location stays the same across the restart, but the address
    // does not.
    QTRY_COMPARE(observer->devices(), QStringList({"arrived 0499:170f at 1-2, address 2",
                                                   "left 0499:170f at 1-1, address 1",
                                                   "arrived 0499:170f at 1-1, address 4"}));
    driver.setPlugged(1, false);
    QVERIFY(!driver.isAttached(1));
    QCOMPARE(listCount(service), 1u);

    QCOMPARE(notifier->SetDeviceObserver(nullptr), S_OK);
    o.release();
    observer->Release();
    notifier->Release();
    service->Release();
}

void TestSimDriver::noNotificationAfterWithdrawal()
{
    SimConfig config;
    QVERIFY(config.addFault(QStringLiteral("duplicate:1:1:1000")));
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    Opened o = openModel(service);
    RecordingObserver *observer = new RecordingObserver;
    // Set before the observer is registered, as Notify reads the value without a lock.
    observer->setSlow(2);
    o.port->SetObserver(kObserverReceive, observer);

    RequestBuilder rb;
    ByteVector many;
    // 400 replies at 2 ms each: long enough for a loaded machine to withdraw in their middle.
    for (int i = 0; i < 200; ++i) {
        // All 200 requests go out in one write, and the duplicate fault answers each twice, which
        // makes the 400 replies.
        const ByteVector v = rb.versions();
        many.insert(many.end(), v.begin(), v.end());
    }
    QVERIFY(taken(writeMessage(o.port, many)));
    QTRY_VERIFY(observer->pieces().size() >= 5);
    // Withdrawn in the middle of the deliveries.
    o.port->SetObserver(kObserverWithdraw, observer);
    // Marked once the withdrawal has returned. A call still sleeping at that moment entered too
    // early to count as late, but it would add a piece afterwards, and the comparison with seen
    // catches that.
    observer->markWithdrawn();
    const std::size_t seen = observer->pieces().size();
    // Fewer than 400 shows that deliveries were really cut off; otherwise the test would pass
    // without testing anything.
    QVERIFY(seen < 400);
    QTRY_VERIFY(driver.isIdle());
    QTest::qWait(50);
    QCOMPARE(observer->afterWithdrawal(), 0);
    QCOMPARE(observer->pieces().size(), seen);
    QCOMPARE(observer->maxInside(), 1);

    o.release();
    observer->Release();
    service->Release();
}

void TestSimDriver::tellsOfTheDeviceLeavingAndComingBack_data()
{
    QTest::addColumn<bool>("hotplug");
    QTest::newRow("hotplug") << true;
    QTest::newRow("no hotplug") << false;
}

void TestSimDriver::tellsOfTheDeviceLeavingAndComingBack()
{
    QFETCH(bool, hotplug);
    SimConfig config;
    config.restartDelayMs = 50;
    config.hotplug = hotplug;
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    IUsbDeviceNotifier *notifier = nullptr;
    const HRESULT asked = service->QueryInterface(IID_IUsbDeviceNotifier, reinterpret_cast<void **>(&notifier));
    if (!hotplug) {
        // Without hotplug the interface itself is not offered, so a client can find out by asking
        // for it.
        QCOMPARE(asked, E_NOINTERFACE);
        QVERIFY(!notifier);
        service->Release();
        return;
    }
    QCOMPARE(asked, S_OK);
    // One object behind both interfaces.
    void *unknownOfService = nullptr;
    void *unknownOfNotifier = nullptr;
    service->QueryInterface(IID_IUnknown, &unknownOfService);
    notifier->QueryInterface(IID_IUnknown, &unknownOfNotifier);
    // COM identity: asking any interface of one object for IUnknown must give the same pointer, so
    // equal pointers show that service and notifier are one object.
    QCOMPARE(unknownOfNotifier, unknownOfService);
    static_cast<IUnknown *>(unknownOfService)->Release();
    static_cast<IUnknown *>(unknownOfNotifier)->Release();

    RecordingObserver *observer = new RecordingObserver;
    QCOMPARE(notifier->SetDeviceObserver(observer), S_OK);
    Opened o = openModel(service);
    QVERIFY(taken(writeMessage(o.port, RequestBuilder().updateModeEntry())));
    const QStringList restart{"left 0499:170f at 1-1, address 1", "arrived 0499:170f at 1-1, address 2"};
    QTRY_COMPARE(observer->devices(), restart);
    QVERIFY(driver.isAttached());
    o.release();

    // Withdrawn, it hears of the next restart no more.
    QCOMPARE(notifier->SetDeviceObserver(nullptr), S_OK);
    observer->markWithdrawn();
    // The earlier port belonged to the device that left, so the second restart needs a newly
    // opened one.
    o = openModel(service);
    QVERIFY(taken(writeMessage(o.port, RequestBuilder().restart())));
    // Back within 50 ms, too soon to see it away: its log tells that it left and came back.
    QTRY_COMPARE(logKinds(driver).count(QLatin1Char('A')), 2);
    // One departure and one arrival for each of the two restarts, although the observer was told
    // of the first alone.
    QCOMPARE(logKinds(driver).count(QLatin1Char('L')), 2);
    QCOMPARE(observer->devices(), restart);
    QCOMPARE(observer->afterWithdrawal(), 0);

    o.release();
    observer->Release();
    notifier->Release();
    service->Release();
}

void TestSimDriver::deliveriesAreCutAndJoined_data()
{
    QTest::addColumn<bool>("chunking");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("whole messages") << false << 0u;
    QTest::newRow("seed 1") << true << 1u;
    QTest::newRow("seed 12345") << true << 12345u;
}

// Compares the byte stream with the expected replies whatever the cuts, then checks whether the
// pieces were cut as configured.
void TestSimDriver::deliveriesAreCutAndJoined()
{
    QFETCH(bool, chunking);
    QFETCH(quint32, seed);

    SimConfig config;
    if (chunking)
        QVERIFY(config.setChunkSeed(QString::number(seed)));
    QVERIFY(config.addFault(QStringLiteral("duplicate:1:1:1000")));
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    Opened o = openModel(service);
    RecordingObserver *observer = new RecordingObserver;
    o.port->SetObserver(kObserverReceive, observer);

    RequestBuilder rb;
    std::vector<ByteVector> expected;
    for (int i = 0; i < 10; ++i) {
        QVERIFY(taken(writeMessage(o.port, i % 2 ? rb.versions() : rb.modelName())));
        // Even rounds ask for the model name, odd ones for the versions, whose replies the fault
        // doubles. That makes 5 replies of 26 bytes and 10 of 58, 710 bytes in all.
        expected.push_back(SimDevice().receive(i % 2 ? rb.versions() : rb.modelName())[0].message);
        if (i % 2)
            expected.push_back(expected.back());
    }
    // Waits for the length first, so the comparison of the contents runs once on the complete
    // stream.
    QTRY_COMPARE(observer->received().size(), joined(expected).size());
    QCOMPARE(observer->received(), joined(expected));

    const std::vector<ByteVector> pieces = observer->pieces();
    if (!chunking) {
        // Without chunking each piece is exactly one message, so the cuts are compared too.
        QCOMPARE(pieces, expected);
    } else {
        // Some piece is cut inside a message, and some piece reaches across messages.
        bool split = false;
        bool merged = false;
        for (const ByteVector &p : pieces) {
            // A whole message starts with F0 and ends with F7, so a piece lacking either was cut
            // inside one.
            split = split || p.front() != 0xF0 || p.back() != 0xF7;
            // F0 opens a message and cannot be a data byte within it, so two of them in one piece
            // mean that it reaches into a second message.
            merged = merged || std::count(p.begin(), p.end(), std::uint8_t(0xF0)) > 1;
        }
        QVERIFY(split);
        QVERIFY(merged);
    }
    o.port->SetObserver(kObserverWithdraw, observer);
    o.release();
    observer->Release();
    service->Release();
}

// The fault starts at the second write and lasts for two, so of four writes the second and third
// fail.
void TestSimDriver::failsTheNthWrite()
{
    SimConfig config;
    QVERIFY(config.addFault(QStringLiteral("writefail:2:2")));
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    Opened o = openModel(service);
    RequestBuilder rb;
    QVERIFY(taken(writeMessage(o.port, rb.modelName())));
    QCOMPARE(writeMessage(o.port, rb.modelName()), E_FAIL);
    QCOMPARE(writeMessage(o.port, rb.modelName()), E_FAIL);
    QVERIFY(taken(writeMessage(o.port, rb.modelName())));
    QTRY_VERIFY(driver.isIdle());
    // The failed writes never reach the device, which sees two requests, while the driver's own
    // count below includes all four.
    QCOMPARE(driver.requestCount(eCmd_ModelName), 2);
    QCOMPARE(driver.writeCount(), 4);
    o.release();
    service->Release();
}

void TestSimDriver::completesTheNthWriteAfterItsReply()
{
    // The replies to the second and third request come late, so a completion that is not held
    // back would come first.
    SimConfig config;
    QVERIFY(config.addFault(QStringLiteral("latecompletion:2:2")));
    QVERIFY(config.addFault(QStringLiteral("delay:1:2:2")));
    // Long enough that a completion sent at once would clearly come before the delayed reply.
    config.faultDelayMs = 300;
    SimDriver driver(config);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
    Opened o = openModel(service);
    RecordingObserver *observer = new RecordingObserver;
    o.port->SetObserver(kObserverReceive, observer);
    o.port->SetObserver(kObserverWriteCompletion, observer);
    RequestBuilder rb;
    // One request at a time, as the updater sends them; the device answers each.
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(taken(writeMessage(o.port, rb.modelName())));
        // Waits for both the completion and the reply before the next request, so each request
        // leaves its own pair of letters in the order string.
        QTRY_COMPARE(observer->completed().size(), std::size_t(i));
        QTRY_COMPARE(observer->pieces().size(), std::size_t(i));
    }
    const std::string order = observer->order();
    // Letters 0 and 1 belong to the first request, whose order is left open; 2 to 5 belong to the
    // delayed two.
    QCOMPARE(order.substr(2, 4), std::string("rcrc")); // the second and third: reply first
    QCOMPARE(order.size(), std::size_t(6));
    QTRY_VERIFY(driver.isIdle());
    o.port->SetObserver(kObserverWithdraw, observer);
    o.release();
    observer->Release();
    service->Release();
}

void TestSimDriver::writesTheDeviceLogFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimConfig config;
    config.deviceLogPath = dir.filePath(QStringLiteral("device.log"));
    {
        // The inner block destroys the driver before the file is read, so the lines are looked at
        // when nothing writes to them any more.
        SimDriver driver(config);
        QVERIFY(driver.logFileOpen());
        IUsbBulkPortService *service = nullptr;
        QCOMPARE(driver.createService(IID_IUsbBulkPortService, reinterpret_cast<void **>(&service)), S_OK);
        Opened o = openModel(service);
        RecordingObserver *observer = new RecordingObserver;
        o.port->SetObserver(kObserverReceive, observer);
        QVERIFY(taken(writeMessage(o.port, RequestBuilder().modelName())));
        QTRY_COMPARE(observer->pieces().size(), std::size_t(1));
        o.port->SetObserver(kObserverWithdraw, observer);
        o.release();
        observer->Release();
        service->Release();
    }
    QFile file(config.deviceLogPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // two lines and the empty rest after the last newline
    const QRegularExpression h2d(QStringLiteral("^(\\d+) H>D F0 43 30 3E 14 00 70 01 F7$"));
    // The reply again: nine fixed bytes, sixteen of content in upper-case hex and F7. The number
    // in front is captured to compare the order of the two lines.
    const QRegularExpression d2h(QStringLiteral("^(\\d+) D>H F0 43 10 3E 14 00 70 01 00( [0-9A-F]{2}){16} F7$"));
    const QRegularExpressionMatch first = h2d.match(QString::fromLatin1(lines[0]));
    const QRegularExpressionMatch second = d2h.match(QString::fromLatin1(lines[1]));
    QVERIFY2(first.hasMatch(), lines[0].constData());
    QVERIFY2(second.hasMatch(), lines[1].constData());
    QVERIFY(first.captured(1).toLongLong() <= second.captured(1).toLongLong());
    QVERIFY(lines[2].isEmpty());

    config.deviceLogPath = dir.filePath(QStringLiteral("no/such/dir/device.log"));
    // A log path that cannot be opened does not stop the driver from being built; it shows in
    // logFileOpen() alone.
    SimDriver unwritable(config);
    QVERIFY(!unwritable.logFileOpen());
}

// Runs the tests under a QCoreApplication without any GUI. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSimDriver)
#include "tst_simdriver.moc"
