#include "engine/commandmanager.h"
#include "engine/notifyevent.h"

#include "image/ufareadata.h"
#include "tests/messages/messagetestsupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace {

// Keeps the outcomes posted to the engine instead of letting them through.
class NotifyCatcher : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != NotifyEvent::kType)
            return false;
        const auto *notify = static_cast<NotifyEvent *>(event);
        outcomes.append({notify->reqId, notify->status});
        return true;
    }
    QList<QPair<int, int>> outcomes;
};

// Tells the engine, as its driver would, of devices coming and going, from a script: "L" the
// device left, "A" it arrived, "|" the task starts here. The device is the model at 1-1 unless
// the row says otherwise.
void tellDevices(CommandManager &engine, const QString &script, quint16 productId, const std::function<void()> &start)
{
    DeviceIdentity device;
    device.vendorId = CommandManager::kVendorId;
    device.productId = productId;
    device.bus = 1;
    device.ports = {1};
    const QString notices = script.contains(QLatin1Char('|')) ? script : QLatin1String("|") + script;
    for (const QChar step : notices) {
        if (step == QLatin1Char('|'))
            start();
        else if (step == QLatin1Char('L') || step == QLatin1Char('A'))
            engine.onDeviceChange(step == QLatin1Char('A'), device);
        ++device.address; // each stay its own address, as USB numbers them
        QCoreApplication::sendPostedEvents(&engine);
    }
}

int count(const QStringList &lines, const QString &line)
{
    return int(lines.count(line));
}

} // namespace

// The engine's own rules, without a device: request checks, reply outcomes, guards, version
// comparison and the retry branches of the completion report.
class tst_CommandManager : public QObject
{
    Q_OBJECT

private slots:
    void sendRequestRefusesArguments_data();
    void sendRequestRefusesArguments();
    void sendRequestAreaIndex();
    void sendRequestWithoutAreasFailsAtOnce();
    void replyOutcomes_data();
    void replyOutcomes();
    void notificationStopsItsGuard_data();
    void notificationStopsItsGuard();
    void guardsNeverFireEarly_data();
    void guardsNeverFireEarly();
    void parseVersion_data();
    void parseVersion();
    void areaNeedsUpdate_data();
    void areaNeedsUpdate();
    void reportDoneRetryBranches_data();
    void reportDoneRetryBranches();
    void pollTimerEventOfAnotherTimer();
    void replyHandledInsideReport();
    void arrivalMakesTheWaitingSearchAttempt_data();
    void arrivalMakesTheWaitingSearchAttempt();
    void restartSearchStartsWhenTheDeviceIsBack_data();
    void restartSearchStartsWhenTheDeviceIsBack();
    void isSameDevice_data();
    void isSameDevice();
};

void tst_CommandManager::sendRequestRefusesArguments_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<int>("area");
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("emitted");

    QTest::newRow("command 15") << 15 << 0 << 0 << 0 << -1;
    QTest::newRow("command -1") << -1 << 0 << 0 << 0 << -1;
    QTest::newRow("negative area") << 1 << -1 << 0 << 0 << -1;
    QTest::newRow("negative sector") << 1 << 0 << -1 << 0 << -1;
    QTest::newRow("negative block") << 7 << 1 << 0 << -1 << -1;
    QTest::newRow("command 0") << 0 << 0 << 0 << 0 << 0;
}

void tst_CommandManager::sendRequestRefusesArguments()
{
    QFETCH(int, cmd);
    QFETCH(int, area);
    QFETCH(int, sector);
    QFETCH(int, block);
    QFETCH(int, emitted);

    CommandManager engine;
    QSignalSpy requests(&engine, &CommandManager::commandRequest);
    QVERIFY(requests.isValid());
    DebugCapture trace;
    engine.sendRequest(cmd, area, sector, block);
    QCOMPARE(requests.size(), emitted < 0 ? 0 : 1);
    if (emitted >= 0)
        QCOMPARE(requests.at(0).at(0).toInt(), emitted);
    QVERIFY(trace.lines().isEmpty());
    QVERIFY(!engine.timer1.isActive());
}

void tst_CommandManager::sendRequestAreaIndex()
{
    CommandManager engine;
    QVERIFY(engine.loadImage(QStringLiteral(":/KT48xvLQ_main_V104.udf")));
    DebugCapture trace;
    engine.sendRequest(eCmd_UpdateAreaSetting, 1, 0, 0);
    engine.sendRequest(eCmd_UpdateAreaSetting, 0, 0, 0);
    engine.sendRequest(eCmd_UpdateDataTransmit, 2, 0, 15);
    const QStringList lines = trace.lines();
    QCOMPARE(lines.count(QStringLiteral("---> request -- eCmd_UpdateAreaSetting area=0 sector=0")), 2);
    QVERIFY(lines.contains(QStringLiteral("---> request -- eCmd_UpdateDataTransmit area=1 sector=0 block=15")));
    QVERIFY(lines.contains(QStringLiteral("  startTimeOut1 : id=6 time=5000")));
}

void tst_CommandManager::sendRequestWithoutAreasFailsAtOnce()
{
    CommandManager engine;
    QSignalSpy requests(&engine, &CommandManager::commandRequest);
    DebugCapture trace;
    engine.sendRequest(eCmd_MetaDataTransmit, 1, 0, 0);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).at(0).toInt(), int(eCmd_MetaDataTransmit));
    QVERIFY(trace.lines().isEmpty());
    // The wait that would never end is cut short: the guard expires at once.
    QVERIFY(engine.timer1.isActive());
    QCOMPARE(engine.timer1Cmd, int(eCmd_MetaDataTransmit));
    QCOMPARE(engine.timer1.interval(), 0);
}

void tst_CommandManager::replyOutcomes_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("status"); // -1: nothing posted
    QTest::addColumn<QString>("versions"); // what the engine keeps; it had "BOOT V1.00"

    const QString model = QStringLiteral("F0 43 30 3E 14 00 70 01 %1 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F7");
    const QString entry = QStringLiteral("4D 41 49 4E 00 00 00 00 56 31 2E 30 34 00 00 00"); // MAIN V1.04
    QTest::newRow("model name, status 1") << 4 << model.arg("01") << 1 << "BOOT V1.00";
    // A reply that cannot be read fails, whatever status byte it carries.
    QTest::newRow("model name, one byte short, status 1")
            << 4 << QString(model.arg("01")).remove(" 00 F7").append(" F7") << int(kStatusMalformed) << "BOOT V1.00";
    QTest::newRow("model name, one byte too many, status 0")
            << 4 << QString(model.arg("00")).replace(" F7", " 00 F7") << int(kStatusMalformed) << "BOOT V1.00";
    QTest::newRow("checksum, one byte too many, status 1")
            << 10 << "F0 43 10 3E 14 00 70 09 01 00 F7" << int(kStatusMalformed) << "BOOT V1.00";
    QTest::newRow("data block, status 2") << 7 << "F0 43 00 3E 00 06 14 00 70 06 02 00 00 01 00 F7" << 2 << "BOOT V1.00";
    QTest::newRow("versions, one entry") << 1 << "F0 43 10 3E 14 00 70 02 00 " + entry + " F7" << 0 << "MAIN V1.04";
    QTest::newRow("versions, status only") << 1 << "F0 43 10 3E 14 00 70 02 03 F7" << 3 << "";
    // Versions that cannot be read are not kept.
    QTest::newRow("versions, one byte too many")
            << 1 << "F0 43 10 3E 14 00 70 02 00 " + entry + " 00 F7" << int(kStatusMalformed) << "";
    QTest::newRow("versions, no status") << 1 << "F0 43 10 3E 14 00 70 02 F7" << int(kStatusMalformed) << "";
    QTest::newRow("restart: nothing") << 11 << "F0 43 30 3E 14 00 70 0A 00 F7" << -1 << "BOOT V1.00";
    QTest::newRow("port search: nothing") << 3 << "F0 43 30 3E 14 00 70 0A 00 F7" << -1 << "BOOT V1.00";
    QTest::newRow("command 15: nothing") << 15 << "F0 43 30 3E 14 00 70 0A 00 F7" << -1 << "BOOT V1.00";
}

void tst_CommandManager::replyOutcomes()
{
    QFETCH(int, cmd);
    QFETCH(QString, reply);
    QFETCH(int, status);
    QFETCH(QString, versions);

    CommandManager engine;
    engine.deviceVersions = {{QStringLiteral("BOOT"), QStringLiteral("V1.00")}};
    NotifyCatcher catcher;
    engine.installEventFilter(&catcher);
    const ByteVector bytes = hexBytes(qPrintable(reply));
    engine.onReply(cmd, bytes.data(), int(bytes.size()));
    QCoreApplication::sendPostedEvents(&engine);
    if (status < 0) {
        QVERIFY(catcher.outcomes.isEmpty());
    } else {
        QCOMPARE(catcher.outcomes.size(), 1);
        QCOMPARE(catcher.outcomes.at(0), qMakePair(cmd, status));
    }
    QStringList kept;
    for (const DeviceAreaVersion &area : engine.deviceAreaVersions())
        kept << area.name + QLatin1Char(' ') + area.version;
    QCOMPARE(kept.join(QStringLiteral(", ")), versions);
}

void tst_CommandManager::notificationStopsItsGuard_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<bool>("timer1Runs");
    QTest::addColumn<bool>("timer2Runs");
    QTest::addColumn<bool>("pollRuns");

    QTest::newRow("update-mode entry stops timer 2") << 2 << true << false << true;
    QTest::newRow("model name stops the poll") << 4 << true << true << false;
    QTest::newRow("the guarded command stops timer 1") << 1 << false << true << true;
    QTest::newRow("a stray reply leaves the guards running") << 7 << true << true << true;
}

void tst_CommandManager::notificationStopsItsGuard()
{
    QFETCH(int, cmd);
    QFETCH(bool, timer1Runs);
    QFETCH(bool, timer2Runs);
    QFETCH(bool, pollRuns);

    CommandManager engine;
    engine.startTimeOut1(eCmd_VersionNumber, 5000);
    engine.startTimeOut2();
    engine.startModelNamePoll();
    NotifyEvent event(cmd, 0);
    QCoreApplication::sendEvent(&engine, &event);
    QCOMPARE(engine.timer1.isActive(), timer1Runs);
    QCOMPARE(engine.timer2.isActive(), timer2Runs);
    QCOMPARE(engine.pollTimerId != 0, pollRuns);
    engine.stopAllTimers();
}

void tst_CommandManager::guardsNeverFireEarly_data()
{
    QTest::addColumn<int>("cmd"); // whose guard or poll
    QTest::addColumn<int>("intervalMs"); // the product's time
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("ticks");

    QTest::newRow("reply guard") << int(eCmd_VersionNumber) << 5000 << 0.05 << 1;
    QTest::newRow("update-mode entry guard") << int(eCmd_UpdateModeEntry) << 61000 << 0.005 << 1;
    QTest::newRow("model name poll") << int(eCmd_ModelName) << 1000 << 0.1 << 6;
    QTest::newRow("port search poll") << int(eCmd_PortSearch) << 3000 << 0.05 << 5;
}

// The guards and polls are the device's times: each expires, and each poll's k-th attempt comes,
// no sooner than its time after it started.
void tst_CommandManager::guardsNeverFireEarly()
{
    QFETCH(int, cmd);
    QFETCH(int, intervalMs);
    QFETCH(double, scale);
    QFETCH(int, ticks);

    CommandManager engine;
    engine.setTimeScale(scale);
    QElapsedTimer clock;
    QList<qint64> fired;
    const auto note = [&clock, &fired] { fired.append(clock.elapsed()); };
    connect(&engine.timer1, &QTimer::timeout, &engine, note);
    connect(&engine.timer2, &QTimer::timeout, &engine, note);
    connect(&engine, &CommandManager::commandRequest, &engine, note);
    clock.start();
    if (cmd == eCmd_VersionNumber)
        engine.startTimeOut1(cmd, intervalMs);
    else if (cmd == eCmd_UpdateModeEntry)
        engine.startTimeOut2();
    else if (cmd == eCmd_ModelName)
        engine.startModelNamePoll();
    else
        engine.startPortSearchPoll();
    QTRY_COMPARE_WITH_TIMEOUT(int(fired.size()), ticks, 10000);
    const qint64 interval = engine.scaled(intervalMs);
    for (int k = 1; k <= ticks; ++k)
        QVERIFY2(fired.at(k - 1) >= k * interval, qPrintable(QStringLiteral("%1: %2").arg(k).arg(fired.at(k - 1))));
    engine.stopAllTimers();
}

void tst_CommandManager::parseVersion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");

    QTest::newRow("V1.04") << "V1.04" << true << 1 << 4;
    QTest::newRow("V1.0") << "V1.0" << true << 1 << 0;
    QTest::newRow("1.04") << "1.04" << true << 1 << 4;
    QTest::newRow("V1.4") << "V1.4" << true << 1 << 4;
    QTest::newRow("1.0") << "1.0" << true << 1 << 0;
    QTest::newRow("padded with spaces") << "V1.04   " << true << 1 << 4;
    QTest::newRow("V1.00-RC") << "V1.00-RC" << true << 1 << 0;
    QTest::newRow("V1.4b") << "V1.4b" << true << 1 << 4;
    // Every digit on either side of the dot.
    QTest::newRow("V12.34") << "V12.34" << true << 12 << 34;
    QTest::newRow("V1.045") << "V1.045" << true << 1 << 45;
    QTest::newRow("V11.04") << "V11.04" << true << 11 << 4;
    QTest::newRow("V2.104") << "V2.104" << true << 2 << 104;
    QTest::newRow("V10.00") << "V10.00" << true << 10 << 0;
    QTest::newRow(".104") << ".104" << false << 0 << 0;
    QTest::newRow("V1.") << "V1." << false << 0 << 0;
    QTest::newRow("V1.2.3") << "V1.2.3" << false << 0 << 0;
    QTest::newRow("V1.23.4") << "V1.23.4" << false << 0 << 0;
    QTest::newRow("V1") << "V1" << false << 0 << 0;
    QTest::newRow("V1.x4") << "V1.x4" << false << 0 << 0;
    QTest::newRow("signed minor") << "V1.-4" << false << 0 << 0;
    QTest::newRow("digit in the prefix") << "1V2.04" << false << 0 << 0;
    QTest::newRow("major too large") << "V99999999999.04" << false << 0 << 0;
    QTest::newRow("several letters") << "ver12.345" << true << 12 << 345;
    QTest::newRow("empty") << "" << false << 0 << 0;
    QTest::newRow("letters only") << "V" << false << 0 << 0;
    QTest::newRow("no major") << "V.04" << false << 0 << 0;
    QTest::newRow("non-ASCII digit") << QStringLiteral("V1.\u0664") << false << 0 << 0;
}

void tst_CommandManager::parseVersion()
{
    QFETCH(QString, text);
    QFETCH(bool, read);
    QFETCH(int, major);
    QFETCH(int, minor);

    int ma = -1, mi = -1;
    QCOMPARE(CommandManager::parseVersion(text, &ma, &mi), read);
    QCOMPARE(ma, read ? major : -1);
    QCOMPARE(mi, read ? minor : -1);
}

void tst_CommandManager::areaNeedsUpdate_data()
{
    QTest::addColumn<QString>("image"); // the version of both image areas
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("needs");

    QTest::newRow("older") << "V1.04" << "MAIN" << "V1.03" << true;
    QTest::newRow("newer") << "V1.04" << "MAIN" << "V1.05" << true;
    QTest::newRow("same") << "V1.04" << "MAIN" << "V1.04" << false;
    QTest::newRow("same, other spelling") << "V1.04" << "MAIN" << "1.04" << false;
    QTest::newRow("same, one minor digit") << "V1.04" << "MAIN" << "V1.4" << false;
    QTest::newRow("empty version") << "V1.04" << "MAIN" << "" << true;
    QTest::newRow("unreadable version") << "V1.04" << "MAIN" << "V104" << false;
    QTest::newRow("unreadable image version") << "V1.04.1" << "MAIN" << "V1.03" << false;
    QTest::newRow("name in lower case") << "V1.04" << "main" << "V1.03" << false;
    QTest::newRow("area not reported") << "V1.04" << "BOOT" << "V1.03" << false;
    // Numbers of more than one digit, which differ only in the digits a short reading drops.
    QTest::newRow("V11.04 over V1.04") << "V11.04" << "MAIN" << "V1.04" << true;
    QTest::newRow("V1.04 over V11.04") << "V1.04" << "MAIN" << "V11.04" << true;
    QTest::newRow("V2.104 over V2.10") << "V2.104" << "MAIN" << "V2.10" << true;
    QTest::newRow("V10.00 over V1.00") << "V10.00" << "MAIN" << "V1.00" << true;
    QTest::newRow("V12.34 over V2.34") << "V12.34" << "MAIN" << "V2.34" << true;
    QTest::newRow("V1.045 over V1.04") << "V1.045" << "MAIN" << "V1.04" << true;
    QTest::newRow("V10.00 over V10.00") << "V10.00" << "MAIN" << "V10.00" << false;
}

void tst_CommandManager::areaNeedsUpdate()
{
    QFETCH(QString, image);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(bool, needs);

    CommandManager engine;
    QVERIFY(engine.loadImage(QStringLiteral(":/KT48xvLQ_main_V104.udf")));
    for (UFAreaData *area : engine.image.data.areas)
        area->version = image;
    engine.deviceVersions = {{QStringLiteral("DICE"), QStringLiteral("V1.10")}, {name, version}};
    QCOMPARE(engine.areaNeedsUpdate(0), needs);
    QCOMPARE(engine.areaNeedsUpdate(1), needs);
    QVERIFY(!engine.areaNeedsUpdate(2));

    engine.selectAreasToUpdate();
    QCOMPARE(engine.anyAreaSelected(), needs);
    QCOMPARE(engine.compound, needs ? 1 : 0);
    QCOMPARE(engine.totalBlockCount(), needs ? 208 : 0);

    // Told to write every area, it takes both whatever the device reports.
    engine.setWriteAllAreas(true);
    engine.selectAreasToUpdate();
    QVERIFY(engine.image.data.areas.at(0)->selected && engine.image.data.areas.at(1)->selected);
    QCOMPARE(engine.compound, 1);
    QCOMPARE(engine.totalBlockCount(), 208);
}

void tst_CommandManager::reportDoneRetryBranches_data()
{
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("reqId");
    QTest::addColumn<int>("process"); // where the engine stands after the report

    // A failure leaves the failing process whether or not anything is tried again.
    QTest::newRow("success asks nothing") << false << 7 << int(eProcess_ChecksumNotify);
    QTest::newRow("restart failure: nothing") << true << 11 << int(eProcess_None);
    QTest::newRow("update-mode failure: nothing") << true << 2 << int(eProcess_None);
    QTest::newRow("checksum failure: the area again") << true << 10 << int(eProcess_UpdateAreaSettingRequest);
    QTest::newRow("block failure: the update again") << true << 7 << int(eProcess_PortSearch);
}

void tst_CommandManager::reportDoneRetryBranches()
{
    QFETCH(bool, error);
    QFETCH(int, reqId);
    QFETCH(int, process);

    CommandManager engine;
    QVERIFY(engine.loadImage(QStringLiteral(":/KT48xvLQ_main_V104.udf")));
    engine.currentProcess = eProcess_ChecksumNotify;
    engine.currentArea = 2;
    engine.currentSector = 0;
    engine.progress = 208;
    connect(&engine, &CommandManager::commandDone, this, [](bool, int, int *result) { *result = 1; });
    engine.reportDone(error, reqId);
    QCOMPARE(engine.currentProcess, process);
    if (reqId == eCmd_ChecksumNotify) {
        QCOMPARE(engine.progress, 192); // the second area starts after the first one's 192 blocks
        QCOMPARE(engine.statusRetries, 2);
    }
    engine.stopAllTimers();
}

void tst_CommandManager::pollTimerEventOfAnotherTimer()
{
    CommandManager engine;
    engine.startModelNamePoll();
    const int retries = engine.retries;
    QTimerEvent other(engine.pollTimerId + 1000);
    QCoreApplication::sendEvent(&engine, &other);
    QCOMPARE(engine.retries, retries);
    QVERIFY(engine.pollTimerId != 0);
    engine.stopAllTimers();
}

void tst_CommandManager::replyHandledInsideReport()
{
    // A receiver's nested event loop hands the engine the next reply while the report of the
    // previous one is still out: the outer handler must not advance a second time.
    CommandManager engine;
    QVERIFY(engine.loadImage(QStringLiteral(":/KT48xvLQ_main_V104.udf")));
    engine.currentProcess = eProcess_UpdateDataTransmit;
    engine.currentArea = 1;
    engine.sectorBlocks = 16;
    engine.countProgress = true;
    bool nested = false;
    connect(&engine, &CommandManager::commandDone, this, [&](bool, int, int *) {
        if (nested)
            return;
        nested = true;
        engine.handleNotification(eCmd_UpdateDataTransmit, 0);
    });
    QSignalSpy progress(&engine, &CommandManager::progressValueChanged);
    engine.handleNotification(eCmd_UpdateDataTransmit, 0);
    // Two replies to block 0, a twin among them: one step on, to block 1, and one count.
    QCOMPARE(engine.currentBlock, 1);
    QCOMPARE(engine.progress, 1);
    QCOMPARE(progress.size(), 1);
    engine.stopAllTimers();
}

void tst_CommandManager::arrivalMakesTheWaitingSearchAttempt_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<int>("attempts");
    const int model = CommandManager::kProductId;
    QTest::newRow("left, then back") << "LA" << model << QString() << 1;
    QTest::newRow("left, then back at the chosen place") << "LA" << model << "1-1" << 1;
    QTest::newRow("back without having left") << "A" << model << QString() << 0;
    QTest::newRow("left only") << "L" << model << QString() << 0;
    QTest::newRow("back, then left") << "AL" << model << QString() << 0;
    QTest::newRow("left before the update began") << "L|A" << model << QString() << 0;
    QTest::newRow("left, back, back again") << "LAA" << model << QString() << 1;
    QTest::newRow("left and back twice") << "LALA" << model << QString() << 2;
    QTest::newRow("another model") << "LA" << 0x1234 << QString() << 0;
    QTest::newRow("at another place") << "LA" << model << "1-7" << 0;
}

void tst_CommandManager::arrivalMakesTheWaitingSearchAttempt()
{
    QFETCH(QString, script);
    QFETCH(int, productId);
    QFETCH(QString, devicePath);
    QFETCH(int, attempts);
    // At the product's own times: the poll's first attempt is 3 s away, and nothing here waits.
    CommandManager engine;
    engine.setDevicePath(devicePath);
    QSignalSpy requests(&engine, &CommandManager::commandRequest);
    tellDevices(engine, script, quint16(productId), [&engine] { engine.startTask(eTask_Update); });
    int searches = 0;
    for (const QList<QVariant> &request : requests)
        searches += request.at(0).toInt() == eCmd_PortSearch ? 1 : 0;
    QCOMPARE(searches, attempts);
    QCOMPARE(engine.currentProcess, int(eProcess_PortSearch));
    QCOMPARE(engine.retries, 5); // the poll's own attempts are all still to come
    engine.stopAllTimers();
}

void tst_CommandManager::restartSearchStartsWhenTheDeviceIsBack_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("early");
    QTest::newRow("left, then back") << "LA" << true;
    QTest::newRow("no notices") << "" << false;
    QTest::newRow("left only") << "L" << false;
    QTest::newRow("back without having left") << "A" << false;
}

void tst_CommandManager::restartSearchStartsWhenTheDeviceIsBack()
{
    QFETCH(QString, script);
    QFETCH(bool, early);
    CommandManager engine;
    const double scale = 0.05; // the restart delay is 250 ms
    engine.setTimeScale(scale);
    DebugCapture trace;
    tellDevices(engine, script, CommandManager::kProductId, [&engine] { engine.startTask(eTask_Restart); });
    const QString searchTrace = QStringLiteral("\n*** process -- eProcess_PortSearch");
    QCOMPARE(count(trace.lines(), searchTrace), early ? 1 : 0);
    QCOMPARE(engine.currentProcess, int(early ? eProcess_PortSearch : eProcess_RestartRequest));
    // Once the delay is over the search has started exactly once: an early start is not repeated.
    QTest::qWait(int(5000 * scale) + 100);
    QCOMPARE(count(trace.lines(), searchTrace), 1);
    engine.stopAllTimers();
}

void tst_CommandManager::isSameDevice_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QString>("candidatePlace");
    QTest::addColumn<QByteArray>("candidateSerial");
    QTest::addColumn<bool>("same");
    QTest::newRow("nothing followed yet") << "" << QByteArray() << "1-2" << QByteArray("KT0002") << true;
    QTest::newRow("same place, same serial") << "1-1" << QByteArray("KT0001") << "1-1" << QByteArray("KT0001") << true;
    QTest::newRow("same place, no serials") << "1-1" << QByteArray() << "1-1" << QByteArray() << true;
    QTest::newRow("same place, serial gone in update mode") << "1-1" << QByteArray("KT0001") << "1-1" << QByteArray()
                                                            << true;
    QTest::newRow("same place, another serial") << "1-1" << QByteArray("KT0001") << "1-1" << QByteArray("KT0002")
                                                << false;
    QTest::newRow("moved, same serial") << "1-1" << QByteArray("KT0001") << "1-3.2" << QByteArray("KT0001") << true;
    QTest::newRow("elsewhere, another serial") << "1-1" << QByteArray("KT0001") << "1-2" << QByteArray("KT0002")
                                               << false;
    QTest::newRow("elsewhere, no serial") << "1-1" << QByteArray("KT0001") << "1-2" << QByteArray() << false;
    QTest::newRow("elsewhere, none followed had one") << "1-1" << QByteArray() << "1-2" << QByteArray() << false;
}

void tst_CommandManager::isSameDevice()
{
    QFETCH(QString, place);
    QFETCH(QByteArray, serial);
    QFETCH(QString, candidatePlace);
    QFETCH(QByteArray, candidateSerial);
    QFETCH(bool, same);
    DeviceIdentity candidate;
    candidate.bus = quint8(candidatePlace.section(QLatin1Char('-'), 0, 0).toUInt());
    for (const QString &port : candidatePlace.section(QLatin1Char('-'), 1).split(QLatin1Char('.')))
        candidate.ports.push_back(quint8(port.toUInt()));
    candidate.serialNumber = candidateSerial;
    QCOMPARE(candidate.location(), candidatePlace);
    QCOMPARE(CommandManager::isSameDevice(place, serial, candidate), same);
}

QTEST_GUILESS_MAIN(tst_CommandManager)
#include "tst_commandmanager.moc"
