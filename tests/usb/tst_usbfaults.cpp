// Whole updates over the USB driver, all in this process: the engine, libusb under umockdev's
// preload, the emulated device and the simulated one behind it, at the engine tables' time scale.
// Each run must end the way the update's rules give, stop everything after a failure, and never
// report success with flash that differs from the image.
#include "messages/bytevector.h"
#include "platform/com.h"
#include "transportkit/devicelog.h"
#include "driverinterface/usbbulkport.h"
#include "tests/engine/twoareaimage.h"
#include "tests/engine/updaterun.h"
#include "tools/usbtestbed/preload.h"
#include "usbbus.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Where in an update a fault strikes: the n-th request of a command.
struct Place
{
    const char *name;
    int command;
    int n;
};

const Place kPlaces[] = {
    {"identification", eCmd_VersionNumber, 1},
    // The first block of the second sector.
    {"a block", eCmd_UpdateDataTransmit, 3},
    {"erase-and-program", eCmd_SectorEraseAndUpdate, 1},
    {"checksum", eCmd_ChecksumNotify, 1},
};

// Faults as SimConfig::addFault takes them, at a place: {command} and {n} stand for its request,
// {write} for the write to the driver that carries it, {reply} for the device's message that
// answers it. Most lose the exchange they strike; a stalled reply only comes late, once the port
// has cleared the halt.
struct Fault
{
    const char *pattern;
    bool loses;
};

const Fault kFaults[] = {
    {"drop:{command}:{n}", true},
    {"writefail:{write}", true},
    // What a real bus does to the transfers themselves.
    {"stall:out:{write}", true},
    {"error:out:{write}", true},
    {"errordata:out:{write}", true},
    {"short:out:{write}", true},
    {"stall:in:{reply}", false},
    {"error:in:{reply}", true},
    {"errordata:in:{reply}", true},
    {"overflow:in:{reply}", true},
};

bool strikesTransfers(const Fault &fault)
{
    const QLatin1String pattern(fault.pattern);
    return pattern.contains(QLatin1String(":out:")) || pattern.contains(QLatin1String(":in:"));
}

// The messages of a device log in one direction (" H>D " or " D>H "), as hex.
QStringList messagesOf(const QStringList &lines, const char *direction)
{
    QStringList messages;
    for (const QString &line : lines) {
        const qsizetype at = line.indexOf(QLatin1String(direction));
        if (at > 0)
            messages << line.mid(at + 5);
    }
    return messages;
}

QStringList linesOf(const DeviceLog &log)
{
    QStringList lines;
    for (const std::string &line : log.lines())
        lines << QString::fromStdString(line);
    return lines;
}

// The outcome the update's rules give to one lost or refused exchange: 0 when the run completes,
// else the command whose failure is reported.
int expectedFailure(int command)
{
    switch (command) {
    case eCmd_VersionNumber:
    case eCmd_ChecksumNotify:
        // Never sent twice.
        return command;
    default:
        // Retried: three sends get over one fault.
        return 0;
    }
}

ByteVector message(std::uint8_t id, std::size_t length)
{
    ByteVector bytes{0xF0, 0x43, id};
    while (bytes.size() < length - 1)
        bytes.push_back(std::uint8_t(bytes.size() & 0x7F));
    bytes.push_back(0xF7);
    return bytes;
}

QString hexOf(const ByteVector &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper();
}

// Takes the port's write completions as the updater's send observer does, keeping their counts.
class CompletionCounts final : public ComObject<IUsbBulkPortObserver>
{
public:
    HRESULT Notify(ULONG, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) override
    {
        if (kind != kNotifyWriteCompleted)
            return E_FAIL;
        CoTaskMemFree(reinterpret_cast<void *>(p2));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts.append(int(p1));
        return S_OK;
    }
    QList<int> counts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

private:
    ~CompletionCounts() = default;

    std::mutex m_mutex;
    QList<int> m_counts;
};

} // namespace

class tst_UsbFaults : public QObject
{
    Q_OBJECT

public:
    static void initMain();

private slots:
    void initTestCase();
    void faults_data();
    void faults();
    void cutMessagesNeverArriveSpliced_data();
    void cutMessagesNeverArriveSpliced();

private:
    // What a clean run shows of the exchanges.
    struct CleanRun
    {
        QList<int> writes;  // the command of each write, in order
        QList<int> replies; // per write, the ordinal of the device's next message: its reply
    };

    int writeOf(const Place &place) const;
    QString faultAt(const Fault &fault, const Place &place, const QString &suffix = QString()) const;
    void run(const QString &layout, const QStringList &faults, int resent, int failedCommand,
             CleanRun *clean = nullptr);

    QTemporaryDir m_dir;
    QString m_imagePath;
    UpdateFile m_image;
    CleanRun m_clean;
};

// libusb runs here, so this process needs the preload; run by hand or by CTest alike.
void tst_UsbFaults::initMain()
{
    if (underPreload())
        return;
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "tst_usbfaults: cannot read its own command line\n");
        exit(EXIT_FAILURE);
    }
    QByteArray cmdline = file.readAll();
    std::vector<char *> argv;
    for (qsizetype at = 0; at < cmdline.size(); at += qstrlen(cmdline.constData() + at) + 1)
        argv.push_back(cmdline.data() + at);
    argv.push_back(nullptr);
    restartUnderPreload(argv.data());
    fprintf(stderr, "tst_usbfaults: cannot restart under %s: %s\n", kUmockdevPreload, strerror(errno));
    exit(EXIT_FAILURE);
}

void tst_UsbFaults::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_imagePath = m_dir.filePath(QStringLiteral("usbfaults.udf"));
    QVERIFY(writeTwoAreaImage(m_imagePath));
    QVERIFY(m_image.load(m_imagePath));

    // A clean run tells which write carries which command, and which message answers it.
    run(QStringLiteral("vendor"), {}, 0, 0, &m_clean);
    for (const Place &place : kPlaces)
        QVERIFY2(writeOf(place) > 0, place.name);
}

void tst_UsbFaults::faults_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("resent"); // the command sent once more to get over the fault; 0 for none
    QTest::addColumn<int>("failedCommand");

    QTest::newRow("clean, vendor") << QStringLiteral("vendor") << QStringList() << 0 << 0;
    QTest::newRow("clean, USB-MIDI") << QStringLiteral("midi") << QStringList() << 0 << 0;
    for (const Fault &fault : kFaults) {
        for (const Place &place : kPlaces) {
            const int failedCommand = fault.loses ? expectedFailure(place.command) : 0;
            const int resent = fault.loses && failedCommand == 0 ? place.command : 0;
            const QString text = faultAt(fault, place);
            QTest::addRow("%s at %s", qPrintable(text), place.name)
                    << QStringLiteral("vendor") << QStringList{text} << resent << failedCommand;
        }
    }
    // USB-MIDI packets, cut where a transfer fails.
    const Place &block = kPlaces[1];
    for (const Fault &fault : kFaults) {
        const QString text = faultAt(fault, block);
        if (strikesTransfers(fault))
            QTest::addRow("%s at %s, USB-MIDI", qPrintable(text), block.name)
                    << QStringLiteral("midi") << QStringList{text} << (fault.loses ? block.command : 0) << 0;
    }
    // An endpoint that stalls whatever the port does: every send of the block is lost, and the
    // update fails at it. Cleared IN halts are given up on after a few.
    for (const char *pattern : {"stall:out:{write}", "stall:in:{reply}"}) {
        const QString text = faultAt({pattern, true}, block, QStringLiteral(":1000"));
        QTest::addRow("%s at %s", qPrintable(text), block.name)
                << QStringLiteral("vendor") << QStringList{text} << 0 << int(block.command);
    }
}

QString tst_UsbFaults::faultAt(const Fault &fault, const Place &place, const QString &suffix) const
{
    const int write = writeOf(place);
    return QString::fromLatin1(fault.pattern)
                   .replace(QLatin1String("{command}"), QString::number(place.command))
                   .replace(QLatin1String("{n}"), QString::number(place.n))
                   .replace(QLatin1String("{write}"), QString::number(write))
                   .replace(QLatin1String("{reply}"), QString::number(m_clean.replies.value(write - 1)))
           + suffix;
}

// The write, counted from 1, that carries the place's request in the clean run.
int tst_UsbFaults::writeOf(const Place &place) const
{
    int seen = 0;
    for (int i = 0; i < m_clean.writes.size(); ++i) {
        seen += m_clean.writes.at(i) == place.command ? 1 : 0;
        if (seen == place.n)
            return i + 1;
    }
    return 0;
}

void tst_UsbFaults::faults()
{
    QFETCH(QString, layout);
    QFETCH(QStringList, faults);
    QFETCH(int, resent);
    QFETCH(int, failedCommand);
    run(layout, faults, resent, failedCommand);
}

void tst_UsbFaults::run(const QString &layout, const QStringList &faults, int resent, int failedCommand,
                        CleanRun *clean)
{
    SimConfig config = fastDevice();
    QString faultError;
    QVERIFY2(addFaults(&config, faults, &faultError), qPrintable(faultError));
    UsbBus bus(config);
    QString error;
    QVERIFY2(bus.start(layout, &error), qPrintable(error));
    UpdateRun run(kTableScale);
    run.start(m_imagePath);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 30000);
    QVERIFY2(bus.followError().isEmpty(), qPrintable(bus.followError()));
    QCOMPARE(run.failedCommand, failedCommand);
    QCOMPARE(bus.simulator.misusedWriteCount(), 0);

    if (failedCommand == 0) {
        QCOMPARE(run.progress.last(), 8);
        QCOMPARE(firstSectorNotInFlash(bus.simulator, m_image), -1);
        QStringList versions;
        for (const DeviceAreaVersion &area : run.engine.deviceAreaVersions())
            versions << area.name + QLatin1Char(' ') + area.version;
        QVERIFY2(versions.contains("MAIN V1.04") && versions.contains("DICE V1.20"), qPrintable(versions.join(", ")));
        // The fault struck where it was meant to, and the step got over it by sending once more.
        if (resent != 0)
            QCOMPARE(run.requests.count(resent), m_clean.writes.count(resent) + 1);
    } else {
        // One failure report, the last; nothing is sent or reported after it.
        QCOMPARE(run.reports.last(), qMakePair(true, failedCommand));
        QCOMPARE(run.count(true, failedCommand), 1);
    }
    // Every guard and poll has ended, and stays ended: a reply still on its way is ignored.
    QVERIFY(!run.engine.isWaiting());
    const int reports = int(run.reports.size());
    const int writes = bus.simulator.writeCount();
    QTest::qWait(300);
    QCOMPARE(int(run.reports.size()), reports);
    QCOMPARE(run.requestsAfterEnd, 0);
    QCOMPARE(bus.simulator.writeCount(), writes);
    QVERIFY(!run.engine.isWaiting());

    // A failed transfer loses messages, but never splices two: every message the device took is
    // one the host sent, and every message the host took is one the device sent.
    const QStringList deviceLog = linesOf(bus.simulator.log());
    const QStringList hostLog = bus.hostLog();
    const QStringList sent = messagesOf(hostLog, " H>D ");
    for (const QString &message : messagesOf(deviceLog, " H>D "))
        QVERIFY2(sent.contains(message), qPrintable(QStringLiteral("the device took ") + message));
    const QStringList answered = messagesOf(deviceLog, " D>H ");
    for (const QString &message : messagesOf(hostLog, " D>H "))
        QVERIFY2(answered.contains(message), qPrintable(QStringLiteral("the host took ") + message));

    if (clean) {
        // Every request is one write but the port search and the area status, which the device
        // sends by itself; a request cut into several writes would shift every count after it.
        for (int cmd : run.requests) {
            if (cmd != eCmd_PortSearch && cmd != eCmd_UpdateAreaStatus)
                clean->writes.append(cmd);
        }
        QCOMPARE(writes, int(clean->writes.size()));
        // The host waits for each reply before its next request, so the device's next message
        // after a request is its reply.
        int messages = 0;
        for (const QString &line : deviceLog) {
            if (line.contains(QLatin1String(" H>D ")))
                clean->replies.append(messages + 1);
            else if (line.contains(QLatin1String(" D>H ")))
                ++messages;
        }
        QCOMPARE(int(clean->replies.size()), writes);
    }
}

// A message cut across two writes, the first of which fails or goes out in part: the rest of the
// message must not follow, or the device would take the next message's bytes as its own.
void tst_UsbFaults::cutMessagesNeverArriveSpliced_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("firstTaken"); // of the first write's 60 bytes; -1: the write went whole

    for (const QString &layout : {QStringLiteral("vendor"), QStringLiteral("midi")}) {
        const auto row = [&layout](const char *fault) -> QTestData & {
            return QTest::addRow("%s, %s", *fault ? fault : "no fault", qPrintable(layout)) << layout
                                                                                          << QString::fromLatin1(fault);
        };
        row("") << -1;
        row("stall:out:1") << 0;
        row("error:out:1") << 0;
        // Half of the transfer: 30 bytes, or 10 packets carrying 30.
        row("errordata:out:1") << 30;
        row("short:out:1") << 30;
    }
}

void tst_UsbFaults::cutMessagesNeverArriveSpliced()
{
    QFETCH(QString, layout);
    QFETCH(QString, fault);
    QFETCH(int, firstTaken);

    SimConfig config = fastDevice();
    QString error;
    QVERIFY2(fault.isEmpty() || config.addFault(fault, &error), qPrintable(error));
    UsbBus bus(config);
    QVERIFY2(bus.start(layout, &error), qPrintable(error));

    QCOMPARE(CoInitialize(nullptr), S_OK);
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_UsbBulkPortService, nullptr, CLSCTX_INPROC_SERVER, IID_IUsbBulkPortService,
                              reinterpret_cast<void **>(&service)),
             S_OK);
    UsbBulkDeviceList list{};
    QCOMPARE(service->GetDeviceList(&list), S_OK);
    CoTaskMemFree(list.devices);
    IUsbBulkDevice *device = nullptr;
    QCOMPARE(service->GetDevice(0, &device), S_OK);
    IUsbBulkPort *port = nullptr;
    QCOMPARE(device->GetPort(0, &port), S_OK);
    auto *completions = new CompletionCounts;
    QCOMPARE(port->SetObserver(kObserverWriteCompletion, completions), S_OK);

    const ByteVector cut = message(1, 100);
    const ByteVector second = message(2, 20);
    const ByteVector third = message(3, 12);
    ByteVector rest(cut.begin() + 60, cut.end());
    rest.insert(rest.end(), second.begin(), second.end());
    for (const ByteVector &block : {ByteVector(cut.begin(), cut.begin() + 60), rest, third}) {
        void *copy = CoTaskMemAlloc(block.size());
        std::memcpy(copy, block.data(), block.size());
        QCOMPARE(port->Write(kWriteModeBulk, ULONG(block.size()), copy, copy), E_PENDING);
    }
    QTRY_COMPARE(completions->counts().size(), 3);

    const bool whole = firstTaken < 0;
    QStringList arrived{hexOf(second), hexOf(third)};
    if (whole)
        arrived.prepend(hexOf(cut));
    QTRY_COMPARE(messagesOf(linesOf(bus.simulator.log()), " H>D "), arrived);
    // Each write's count is what reached the device of it; what followed a cut was left out.
    const QList<int> counts{whole ? 60 : firstTaken, int(whole ? rest.size() : second.size()), int(third.size())};
    QCOMPARE(completions->counts(), counts);
    // The device log tells of the failed write.
    QCOMPARE(bus.hostLog().filter(QStringLiteral(" -- a write of 60 bytes")).size(), whole ? 0 : 1);

    port->SetObserver(kObserverWithdraw, nullptr);
    completions->Release();
    port->Release();
    device->Release();
    service->Release();
    CoUninitialize();
}

QTEST_GUILESS_MAIN(tst_UsbFaults)
#include "tst_usbfaults.moc"
