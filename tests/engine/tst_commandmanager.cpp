#include "updaterun.h"

#include "driverinterface/model.h"
#include "engine/notifyevent.h"

#include "tests/messages/messagetestsupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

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
    device.vendorId = Model::kVendorId;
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

// The process entered last, as its trace names it.
QString lastProcess(const QStringList &lines)
{
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (line->startsWith(QLatin1String("\n*** process -- ")))
            return *line;
    }
    return QString();
}

// Hands the engine a reply with these versions, as the device would, and lets it take the outcome.
void reportVersions(CommandManager &engine, const QList<QPair<QByteArray, QByteArray>> &areas)
{
    ByteVector bytes = hexBytes("F0 43 10 3E 14 00 70 02 00");
    for (const auto &area : areas) {
        for (const QByteArray &text : {area.first, area.second}) {
            for (int i = 0; i < 8; ++i)
                bytes.push_back(i < text.size() ? std::uint8_t(text.at(i)) : 0);
        }
    }
    bytes.push_back(0xF7);
    engine.onReply(eCmd_VersionNumber, bytes.data(), int(bytes.size()));
    QCoreApplication::sendPostedEvents(&engine);
}

// When each trace line that starts with line came, in milliseconds of the capture's clock.
QList<qint64> timesOf(const DebugCapture &trace, const QString &line)
{
    const QStringList lines = trace.lines();
    const QList<qint64> times = trace.times();
    QList<qint64> result;
    for (int i = 0; i < lines.size() && i < times.size(); ++i) {
        if (lines.at(i).startsWith(line))
            result.append(times.at(i));
    }
    return result;
}

} // namespace

// The engine's own rules, through its public entries: reply outcomes, guards, version
// comparison, the steps' requests and the user's retry after a failure.
class tst_CommandManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stepRequestsNameTheirPlace();
    void stepWithoutAreasFailsAtOnce();
    void replyOutcomes_data();
    void replyOutcomes();
    void guardsNeverFireEarly_data();
    void guardsNeverFireEarly();
    void parseVersion_data();
    void parseVersion();
    void areaNeedsUpdate_data();
    void areaNeedsUpdate();
    void userRetryAfterFailure_data();
    void userRetryAfterFailure();
    void pollTimerEventOfAnotherTimer();
    void arrivalMakesTheWaitingSearchAttempt_data();
    void arrivalMakesTheWaitingSearchAttempt();
    void restartSearchStartsWhenTheDeviceIsBack_data();
    void restartSearchStartsWhenTheDeviceIsBack();
    void isSameDevice_data();
    void isSameDevice();

private:
    QTemporaryDir m_dir;
};

void tst_CommandManager::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("KT48XVLQ_LOCK_DIR", QFile::encodeName(m_dir.path()));
}

// Each step's request names the area by its index from 0, and the sector and block it carries.
void tst_CommandManager::stepRequestsNameTheirPlace()
{
    SimDriver driver(fastDevice());
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);
    const QStringList lines = trace.lines();
    QCOMPARE(lines.count(QStringLiteral("---> request -- eCmd_MetaDataTransmit area=0")), 1);
    QCOMPARE(lines.count(QStringLiteral("---> request -- eCmd_MetaDataTransmit area=1")), 1);
    QCOMPARE(lines.count(QStringLiteral("---> request -- eCmd_UpdateAreaSetting area=0 sector=0")), 1);
    QCOMPARE(lines.count(QStringLiteral("---> request -- eCmd_UpdateAreaSetting area=0 sector=11")), 1);
    QVERIFY(lines.contains(QStringLiteral("---> request -- eCmd_UpdateDataTransmit area=1 sector=0 block=15")));
    QVERIFY(lines.contains(QStringLiteral("  startTimeOut1 : id=6 time=5000")));
}

// A request that cannot be built fails as its guard's expiry would, without the wait.
void tst_CommandManager::stepWithoutAreasFailsAtOnce()
{
    SimDriver driver(fastDevice());
    driver.install();
    CommandManager engine; // at the product's own times, and with no image loaded
    QList<QPair<bool, int>> reports;
    connect(&engine, &CommandManager::commandDone, this, [&](bool error, int reqId, int *) {
        reports.append({error, reqId});
        if (!error && reqId == eCmd_VersionNumber && engine.currentTask() == eTask_Identify)
            engine.startTask(eTask_Update);
    });
    QElapsedTimer sinceRequest;
    connect(&engine, &CommandManager::commandRequest, this, [&](int cmd) {
        if (cmd == eCmd_MetaDataTransmit)
            sinceRequest.start();
    });
    DebugCapture trace;
    engine.startTask(eTask_Identify);
    QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty() && reports.last().first, 60000);
    QCOMPARE(reports.last(), qMakePair(true, int(eCmd_MetaDataTransmit)));
    QVERIFY(sinceRequest.isValid());
    QVERIFY2(sinceRequest.elapsed() < 5000, qPrintable(QString::number(sinceRequest.elapsed())));
    QVERIFY(!trace.lines().contains(QStringLiteral("---> request -- eCmd_MetaDataTransmit area=0")));
    QCOMPARE(driver.requestCount(eCmd_MetaDataTransmit), 0);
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
    reportVersions(engine, {{"BOOT", "V1.00"}});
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

void tst_CommandManager::guardsNeverFireEarly_data()
{
    QTest::addColumn<QStringList>("faults"); // what keeps the device from answering
    QTest::addColumn<QString>("start"); // the trace line from which the time counts
    QTest::addColumn<QString>("tick"); // the trace line of each expiry or attempt
    QTest::addColumn<int>("intervalMs"); // the product's time
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("ticks");

    QTest::newRow("reply guard") << QStringList{"drop:1:1"} << "  startTimeOut1 : id=1 time=5000" << "slotTimeOut : "
                                 << 5000 << 0.05 << 1;
    // The model name's process guards the entry anew; the port search has to outlast the restart.
    QTest::newRow("update-mode entry guard") << QStringList{"drop:2:1"} << "  startTimeOut2 : " << "slotTimeOut2 : "
                                             << 61000 << 0.05 << 1;
    QTest::newRow("model name poll") << QStringList{"drop:2:1", "drop:4:1:100"} << "\n*** process -- eProcess_ModelNameRequest"
                                     << "---> request -- eCmd_ModelName" << 1000 << 0.1 << 6;
    QTest::newRow("port search poll") << QStringList{"noreturn:1"} << "\n*** process -- eProcess_PortSearch"
                                      << "---> request -- eCmd_PortSearch" << 3000 << 0.05 << 5;
}

// The guards and polls are the device's times: each expires, and each poll's k-th attempt comes,
// no sooner than its time after it started.
void tst_CommandManager::guardsNeverFireEarly()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, start);
    QFETCH(QString, tick);
    QFETCH(int, intervalMs);
    QFETCH(double, scale);
    QFETCH(int, ticks);

    // Without notices, nothing but the polls finds the device.
    SimConfig config = fastDevice(false);
    QString faultError;
    QVERIFY2(addFaults(&config, faults, &faultError), qPrintable(faultError));
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(scale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QVERIFY(run.failedCommand != 0);
    const QList<qint64> starts = timesOf(trace, start);
    QVERIFY(!starts.isEmpty());
    QList<qint64> fired;
    for (const qint64 time : timesOf(trace, tick)) {
        if (time >= starts.last())
            fired.append(time - starts.last());
    }
    QCOMPARE(int(fired.size()), ticks);
    const qint64 interval = std::lround(intervalMs * scale);
    for (int k = 1; k <= ticks; ++k)
        QVERIFY2(fired.at(k - 1) >= k * interval, qPrintable(QStringLiteral("%1: %2").arg(k).arg(fired.at(k - 1))));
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
    const QList<UFAreaData *> &areas = engine.updateFile().data.areas;
    for (UFAreaData *area : areas)
        area->version = image;
    reportVersions(engine, {{"DICE", "V1.10"}, {name.toLatin1(), version.toLatin1()}});
    QCOMPARE(engine.areaNeedsUpdate(0), needs);
    QCOMPARE(engine.areaNeedsUpdate(1), needs);
    QVERIFY(!engine.areaNeedsUpdate(2));

    engine.selectAreasToUpdate();
    QCOMPARE(engine.anyAreaSelected(), needs);
    QCOMPARE(areas.at(0)->selected && areas.at(1)->selected, needs);
    QCOMPARE(engine.totalBlockCount(), needs ? 208 : 0);

    // Told to write every area, it takes both whatever the device reports.
    engine.setWriteAllAreas(true);
    engine.selectAreasToUpdate();
    QVERIFY(areas.at(0)->selected && areas.at(1)->selected);
    QCOMPARE(engine.totalBlockCount(), 208);
}

void tst_CommandManager::userRetryAfterFailure_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("failedCommand");
    QTest::addColumn<int>("failure"); // the failure's "NG" among those traced, from 1
    QTest::addColumn<QStringList>("then"); // the processes entered after the failure
    QTest::addColumn<QList<int>>("progress");

    QList<int> twice;
    for (int v = 1; v <= 208; ++v)
        twice.append(v);
    QList<int> again = twice;
    for (int v = 193; v <= 208; ++v)
        twice.append(v);
    QList<int> fromStart{1, 2, 3, 4};
    fromStart += again;
    // A failure ends the task before it is reported, and so before the retry.
    const QString none = QStringLiteral("\n*** process -- eProcess_None");

    // The second area's checksum fails: that area is written again, counted from its own start.
    QTest::newRow("checksum failure: the area again")
            << QStringList{"status:10:2"} << int(eCmd_ChecksumNotify) << 1
            << QStringList{none, "\n*** process -- eProcess_UpdateAreaSettingRequest------------------"} << twice;
    // Tried twice again by the engine, the third loss fails.
    QTest::newRow("block failure: the update again")
            << QStringList{"drop:7:5:3"} << int(eCmd_UpdateDataTransmit) << 3
            << QStringList{none, "\n*** process -- eProcess_UpdateModeEntryRequest", "\n*** process -- eProcess_PortSearch"}
            << fromStart;
}

// The user asks for another try after a failure, as the dialog's retry does: the answer to every
// report, successes included, which go on as before.
void tst_CommandManager::userRetryAfterFailure()
{
    QFETCH(QStringList, faults);
    QFETCH(int, failedCommand);
    QFETCH(int, failure);
    QFETCH(QStringList, then);
    QFETCH(QList<int>, progress);

    SimConfig config = fastDevice();
    QString faultError;
    QVERIFY2(addFaults(&config, faults, &faultError), qPrintable(faultError));
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    run.userRetries = 1;
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);
    QCOMPARE(run.count(true, failedCommand), 1);
    QCOMPARE(run.progress, progress);

    const QStringList lines = trace.lines();
    int at = -1;
    for (int n = 0; n < failure; ++n) {
        at = int(lines.indexOf(QStringLiteral("         --- NG"), at + 1));
        QVERIFY(at >= 0);
    }
    for (const QString &process : then) {
        int next = at + 1;
        while (next < lines.size() && !lines.at(next).startsWith(QLatin1String("\n*** process -- ")))
            ++next;
        QVERIFY(next < lines.size());
        QCOMPARE(lines.at(next), process);
        at = next;
    }
}

// A timer event of another timer is not one of the poll's attempts: the poll still makes all of
// its own, at its own times.
void tst_CommandManager::pollTimerEventOfAnotherTimer()
{
    CommandManager engine; // no driver: the search never finds a device
    const double scale = 0.02;
    engine.setTimeScale(scale);
    int searches = 0;
    connect(&engine, &CommandManager::commandRequest, this, [&searches](int cmd) { searches += cmd == eCmd_PortSearch; });
    QList<QPair<bool, int>> reports;
    connect(&engine, &CommandManager::commandDone, this,
            [&reports](bool error, int reqId, int *) { reports.append({error, reqId}); });
    QObject other;
    const int otherTimer = other.startTimer(100000);
    QElapsedTimer clock;
    clock.start();
    engine.startTask(eTask_Update);
    for (int i = 0; i < 10; ++i) {
        QTimerEvent event(otherTimer);
        QCoreApplication::sendEvent(&engine, &event);
    }
    QCOMPARE(searches, 0);
    QVERIFY(engine.isWaiting());
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 10000);
    QCOMPARE(reports.at(0), qMakePair(true, int(eCmd_PortSearch)));
    QCOMPARE(searches, 5);
    QVERIFY(clock.elapsed() >= 5 * std::lround(3000 * scale));
}

void tst_CommandManager::arrivalMakesTheWaitingSearchAttempt_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<int>("attempts");
    const int model = Model::kProductId;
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
    // The poll's first attempt is 30 ms away, and nothing here lets it come.
    CommandManager engine;
    engine.setTimeScale(0.01);
    engine.setDevicePath(devicePath);
    QSignalSpy requests(&engine, &CommandManager::commandRequest);
    QSignalSpy reports(&engine, &CommandManager::commandDone);
    DebugCapture trace;
    tellDevices(engine, script, quint16(productId), [&engine] { engine.startTask(eTask_Update); });
    const auto searches = [&requests] {
        int n = 0;
        for (const QList<QVariant> &request : requests)
            n += request.at(0).toInt() == eCmd_PortSearch ? 1 : 0;
        return n;
    };
    QCOMPARE(searches(), attempts);
    QCOMPARE(lastProcess(trace.lines()), QStringLiteral("\n*** process -- eProcess_PortSearch"));
    // The poll's own attempts are all still to come.
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 10000);
    QCOMPARE(searches(), attempts + 5);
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
    tellDevices(engine, script, Model::kProductId, [&engine] { engine.startTask(eTask_Restart); });
    const QString searchTrace = QStringLiteral("\n*** process -- eProcess_PortSearch");
    QCOMPARE(count(trace.lines(), searchTrace), early ? 1 : 0);
    QCOMPARE(lastProcess(trace.lines()), early ? searchTrace : QStringLiteral("\n*** process -- eProcess_RestartRequest"));
    // Once the delay is over the search has started exactly once: an early start is not repeated.
    QTest::qWait(int(5000 * scale) + 100);
    QCOMPARE(count(trace.lines(), searchTrace), 1);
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
    // A transport that reaches the device otherwise than by a bus path names its places itself.
    QTest::newRow("a place of its own, the same") << "midi:2" << QByteArray() << "midi:2" << QByteArray() << true;
    QTest::newRow("a place of its own, another") << "midi:2" << QByteArray() << "midi:3" << QByteArray() << false;
}

void tst_CommandManager::isSameDevice()
{
    QFETCH(QString, place);
    QFETCH(QByteArray, serial);
    QFETCH(QString, candidatePlace);
    QFETCH(QByteArray, candidateSerial);
    QFETCH(bool, same);
    DeviceIdentity candidate;
    if (candidatePlace.contains(QLatin1Char('-'))) {
        candidate.bus = quint8(candidatePlace.section(QLatin1Char('-'), 0, 0).toUInt());
        for (const QString &port : candidatePlace.section(QLatin1Char('-'), 1).split(QLatin1Char('.')))
            candidate.ports.push_back(quint8(port.toUInt()));
    } else {
        candidate.place = candidatePlace;
    }
    candidate.serialNumber = candidateSerial;
    QCOMPARE(candidate.location(), candidatePlace);
    QCOMPARE(CommandManager::isSameDevice(place, serial, candidate), same);
}

QTEST_GUILESS_MAIN(tst_CommandManager)
#include "tst_commandmanager.moc"
