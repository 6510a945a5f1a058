#include "updaterun.h"

#include "platform/devicelock.h"

#include "sim/replygaps.h"
#include "tests/messages/messagetestsupport.h"
#include "tools/udf/udfwriter.h"

#include <QRegularExpression>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// The processes entered, in order, read from the trace.
QList<int> processes(const QStringList &trace)
{
    static const QStringList names = {"None", "UpdateModeEntryRequest", "PortSearch", "ModelNameRequest",
                                      "VersionNumberRequest", "MetaDataTransmit", "UpdateAreaSettingRequest",
                                      "UpdateDataTransmit", "UpdateAreaStatus", "SectorEraseAndUpdateRequest",
                                      "ChecksumNotify", "RestartRequest", "CompoundMetaDataTransmit",
                                      "SectorEraseRequest", "SectorUpdateRequest"};
    static const QRegularExpression line(QStringLiteral("^\\n\\*\\*\\* process -- eProcess_([A-Za-z]+)"));
    QList<int> result;
    for (const QString &text : trace) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch())
            result.append(int(names.indexOf(m.captured(1))));
    }
    return result;
}

QList<int> sectorRun(int blocks, const QList<int> &program)
{
    QList<int> run{eProcess_UpdateAreaSettingRequest};
    for (int b = 0; b < blocks; ++b)
        run.append(eProcess_UpdateDataTransmit);
    run.append(eProcess_UpdateAreaStatus);
    run.append(program);
    return run;
}

QList<int> oneTo(int n)
{
    QList<int> values;
    for (int v = 1; v <= n; ++v)
        values.append(v);
    return values;
}

} // namespace

// Whole runs of the engine against the simulated device, through the real port layer and threads.
class tst_Update : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void embeddedImageAtRealTime();
    void embeddedImage();
    void searchesWithAndWithoutHotplug_data();
    void searchesWithAndWithoutHotplug();
    void onlySecondAreaSelected();
    void negativeSectorTimeSendsNothing_data();
    void negativeSectorTimeSendsNothing();
    void eraseThenProgramForDice_data();
    void eraseThenProgramForDice();
    void faults_data();
    void faults();
    void lateRepliesAfterFailureAreIgnored_data();
    void lateRepliesAfterFailureAreIgnored();
    void areaStatusFailureRepeatsTheSector();
    void nestedEventLoopInReports_data();
    void nestedEventLoopInReports();
    void deviceNotAttached();
    void upToDate();
    void deviceLockedByAnotherUpdater_data();
    void deviceLockedByAnotherUpdater();
    void followsTheDeviceItOpened_data();
    void followsTheDeviceItOpened();
    void restartThatNeverHappenedFails_data();
    void restartThatNeverHappenedFails();
    void deviceListedBeforeItListens_data();
    void deviceListedBeforeItListens();

private:
    QString writeImage(const FileLayout &layout);
    // Loads the file into the run's engine, starting nothing, and hands back the engine's copy of
    // its first area: there a test gives it contents that no file may hold, to reach the engine's
    // own guards behind the file check.
    static UFAreaData *loadToAlter(UpdateRun &run, const QString &path);
    void checkWholeUpdate(double timeScale, SimConfig config);
    QTemporaryDir m_dir;
    UpdateFile m_image;
};

void tst_Update::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("KT48XVLQ_LOCK_DIR", QFile::encodeName(m_dir.path()));
    QVERIFY(m_image.load(kEmbeddedImage));
}

QString tst_Update::writeImage(const FileLayout &layout)
{
    static int n = 0;
    const QString path = m_dir.filePath(QStringLiteral("image%1.udf").arg(++n));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(writeUpdateFile(layout)) < 0)
        return {};
    return path;
}

UFAreaData *tst_Update::loadToAlter(UpdateRun &run, const QString &path)
{
    if (!run.engine.loadImage(path) || run.engine.updateFile().data.areas.isEmpty())
        return nullptr;
    return run.engine.updateFile().data.areas.first();
}

void tst_Update::checkWholeUpdate(double timeScale, SimConfig config)
{
    // The driver's measure of the host's time per block sees each block request after a reply.
    ReplyGaps gaps;
    config.replyGaps = &gaps;
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(timeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 120000);
    QCOMPARE(run.failedCommand, 0);
    QCOMPARE(driver.misusedWriteCount(), 0);

    // Identification reports the port before it asks for the versions.
    const QStringList lines = trace.lines();
    QCOMPARE(run.reports.value(0), qMakePair(false, int(eCmd_PortSearch)));
    QVERIFY(lines.indexOf(QStringLiteral("---> request -- eCmd_VersionNumber"))
            > lines.indexOf(QStringLiteral("<--- notify -- eProcess_PortSearch task1")));

    QList<int> expected{eProcess_VersionNumberRequest, eProcess_UpdateModeEntryRequest, eProcess_PortSearch,
                        eProcess_ModelNameRequest, eProcess_VersionNumberRequest,
                        eProcess_CompoundMetaDataTransmit, eProcess_MetaDataTransmit};
    for (int s = 0; s < 12; ++s)
        expected += sectorRun(16, {eProcess_SectorEraseAndUpdateRequest});
    expected += {eProcess_ChecksumNotify, eProcess_MetaDataTransmit};
    expected += sectorRun(16, {eProcess_SectorEraseAndUpdateRequest});
    expected += {eProcess_ChecksumNotify, eProcess_RestartRequest, eProcess_PortSearch, eProcess_VersionNumberRequest};
    QCOMPARE(processes(lines), expected);

    QCOMPARE(run.progress, oneTo(208));
    QCOMPARE(run.engine.totalBlockCount(), 208);
    QCOMPARE(run.count(false, eCmd_ChecksumNotify), 1);

    bool mainUpdated = false;
    for (const DeviceAreaVersion &entry : run.engine.deviceAreaVersions())
        mainUpdated |= entry.name == QLatin1String("MAIN") && entry.version == QLatin1String("V1.04");
    QVERIFY(mainUpdated);

    QCOMPARE(firstSectorNotInFlash(driver, m_image), -1);
    QCOMPARE(gaps.summary().count, 208);
}

void tst_Update::embeddedImageAtRealTime()
{
    checkWholeUpdate(1.0, SimConfig());
}

void tst_Update::embeddedImage()
{
    SimConfig config = fastDevice();
    config.chunking = true;
    config.chunkSeed = 7;
    checkWholeUpdate(kTimeScale, config);
}

// The part of the trace from the first line equal to from (after the line at index start) through
// the next line equal to to, and when each came.
struct TraceSpan
{
    QStringList lines;
    QList<qint64> times;
    int end = -1;
};

TraceSpan traceSpan(const DebugCapture &trace, int start, const QString &from, const QString &to)
{
    const QStringList lines = trace.lines();
    const QList<qint64> times = trace.times();
    TraceSpan span;
    const int first = int(lines.indexOf(from, start));
    const int last = first < 0 ? -1 : int(lines.indexOf(to, first + 1));
    if (last < 0)
        return span;
    span.lines = lines.mid(first, last - first + 1);
    span.times = times.mid(first, last - first + 1);
    span.end = last;
    return span;
}

void tst_Update::searchesWithAndWithoutHotplug_data()
{
    QTest::addColumn<bool>("hotplug");
    QTest::newRow("hotplug") << true;
    QTest::newRow("no hotplug") << false;
}

// Without hotplug the searches keep the times and traces they always had: the first attempt one
// interval after the search starts, and the restart's search after its delay. With it, each
// search is made the moment the device is back, and the polls stay behind as guards.
void tst_Update::searchesWithAndWithoutHotplug()
{
    QFETCH(bool, hotplug);
    SimConfig config = fastDevice(); // back from a restart in 100 ms, before any poll
    config.hotplug = hotplug;
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);

    const QString searchProcess = QStringLiteral("\n*** process -- eProcess_PortSearch");
    const QString request = QStringLiteral("---> request -- eCmd_PortSearch");
    const QString search = QStringLiteral("--- searchPort");
    const QString ok = QStringLiteral("         --- OK");
    const QStringList back = hotplug ? QStringList{"<--- device left", "<--- device arrived"} : QStringList();
    // The polls and the delay are the device's times: never shorter.
    const qint64 pollInterval = qRound64(3000 * kTimeScale);
    const qint64 restartDelay = qRound64(5000 * kTimeScale);

    // The update: update-mode entry, then the search that finds the device in update mode.
    const TraceSpan update = traceSpan(trace, 0, searchProcess, QStringLiteral("\n*** process -- eProcess_ModelNameRequest"));
    const QStringList updateLines = QStringList{searchProcess} + back
            + QStringList{request, search, "<--- notify -- eProcess_PortSearch task2", ok,
                          "\n*** process -- eProcess_ModelNameRequest"};
    QCOMPARE(update.lines, updateLines);
    const qint64 firstAttempt = update.times.at(update.lines.indexOf(search)) - update.times.first();
    QVERIFY2(hotplug ? firstAttempt < pollInterval : firstAttempt >= pollInterval, qPrintable(QString::number(firstAttempt)));

    // The restart: its search, then the versions.
    const TraceSpan restart = traceSpan(trace, update.end, QStringLiteral("\n*** process -- eProcess_RestartRequest"),
                                        QStringLiteral("\n*** process -- eProcess_VersionNumberRequest"));
    const QStringList restartLines = QStringList{"\n*** process -- eProcess_RestartRequest", "---> request -- eCmd_Restart"}
            + back
            + QStringList{searchProcess, request, search, "<--- notify -- eProcess_PortSearch task3", ok,
                          "\n*** process -- eProcess_VersionNumberRequest"};
    QCOMPARE(restart.lines, restartLines);
    const qint64 searchStart = restart.times.at(restart.lines.indexOf(searchProcess)) - restart.times.first();
    const qint64 attempt = restart.times.at(restart.lines.indexOf(search)) - restart.times.first();
    if (hotplug) {
        QVERIFY2(attempt < restartDelay, qPrintable(QString::number(attempt)));
    } else {
        QVERIFY2(searchStart >= restartDelay, qPrintable(QString::number(searchStart)));
        QVERIFY2(attempt >= searchStart + pollInterval, qPrintable(QString::number(attempt)));
    }
    // The restart's own delay, which runs out after the versions were read, starts nothing.
    QTest::qWait(int(5000 * kTimeScale));
    QCOMPARE(trace.lines().count(searchProcess), 2);
}

void tst_Update::onlySecondAreaSelected()
{
    FileLayout layout;
    for (const UFAreaData *area : m_image.data.areas) {
        AreaLayout a;
        a.modelName = area->modelName.toLatin1();
        a.areaName = area->areaName.toLatin1();
        a.version = area->version.toLatin1();
        for (const UFSector *s : area->sectors)
            a.sectors.append({s->number, s->eraseTime, s->writeTime, s->data, {}, {}});
        layout.areas.append(a);
    }
    layout.areas[0].areaName = "BOOT";
    layout.areas[0].version = "V1.00"; // what the device has

    SimDriver driver(fastDevice());
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    run.start(writeImage(layout));
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);

    const QList<int> entered = processes(trace.lines());
    QVERIFY(!entered.contains(eProcess_CompoundMetaDataTransmit));
    QCOMPARE(run.engine.totalBlockCount(), 16);
    QCOMPARE(run.progress.size(), 16);
    QCOMPARE(run.progress.first(), 1);
    QCOMPARE(run.progress.last(), 16);
    QVERIFY(trace.lines().contains(QStringLiteral("---> request -- eCmd_MetaDataTransmit area=1")));
    QVERIFY(!trace.lines().contains(QStringLiteral("---> request -- eCmd_MetaDataTransmit area=0")));
    QVERIFY(driver.flashSector(0x50).empty());
    QCOMPARE(driver.flashSector(0x60).size(), std::size_t(4096));
}

void tst_Update::negativeSectorTimeSendsNothing_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("eraseTime");
    QTest::addColumn<int>("writeTime");
    QTest::addColumn<int>("failedCommand");

    QTest::newRow("erase and program, erase time") << QByteArray("BOOT") << 0x8000 << 10 << int(eCmd_SectorEraseAndUpdate);
    QTest::newRow("erase and program, write time") << QByteArray("BOOT") << 10 << 0xFFFF << int(eCmd_SectorEraseAndUpdate);
    QTest::newRow("dice, program") << QByteArray("DICE") << 10 << 0x8000 << int(eCmd_SectorUpdate);
}

void tst_Update::negativeSectorTimeSendsNothing()
{
    QFETCH(QByteArray, name);
    QFETCH(int, eraseTime);
    QFETCH(int, writeTime);
    QFETCH(int, failedCommand);

    FileLayout layout;
    AreaLayout area;
    area.modelName = "KT48xvLQ";
    area.areaName = name;
    area.version = "V2.00";
    area.sectors = {{0x70, 10, 10, QByteArray(256, 'k'), {}, {}}};
    layout.areas = {area};

    SimConfig config = fastDevice();
    QVERIFY(config.setAreaVersion(QString::fromLatin1(name) + QStringLiteral("=V1.00")));
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTimeScale);
    UFAreaData *loaded = loadToAlter(run, writeImage(layout));
    QVERIFY(loaded);
    loaded->sectors.at(0)->eraseTime = quint16(eraseTime);
    loaded->sectors.at(0)->writeTime = quint16(writeTime);
    run.engine.startTask(eTask_Identify);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, failedCommand);
    QCOMPARE(driver.requestCount(failedCommand), 0);
}

void tst_Update::eraseThenProgramForDice_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("dice");
    QTest::addColumn<int>("failedCommand");

    QTest::newRow("DICE") << QByteArray("DICE") << true << 0;
    // The device programs its DICE area and reports Dice, which it added for the test, unchanged.
    QTest::newRow("Dice") << QByteArray("Dice") << true << int(eCmd_VersionNumber);
    QTest::newRow("BOOT") << QByteArray("BOOT") << false << 0;
}

void tst_Update::eraseThenProgramForDice()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, dice);
    QFETCH(int, failedCommand);

    // The file check takes area names in capitals only; other spellings reach the engine altered.
    FileLayout layout;
    AreaLayout area;
    area.modelName = "KT48xvLQ";
    area.areaName = name.toUpper();
    area.version = "V2.00";
    QByteArray data(512, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + 3);
    area.sectors = {{0x70, 10, 10, data, {}, {}}, {0x71, 10, 10, data.left(300), {}, {}}};
    layout.areas = {area};

    SimConfig config = fastDevice();
    // The option would set DICE for Dice: that area is added as it is.
    if (name == name.toUpper())
        QVERIFY(config.setAreaVersion(QString::fromLatin1(name) + QStringLiteral("=V1.00")));
    else
        config.areas.push_back({name.toStdString(), "V1.00"});
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    UFAreaData *loaded = loadToAlter(run, writeImage(layout));
    QVERIFY(loaded);
    loaded->areaName = QString::fromLatin1(name);
    run.engine.startTask(eTask_Identify);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, failedCommand);

    const QList<int> program = dice ? QList<int>{eProcess_SectorEraseRequest, eProcess_SectorUpdateRequest}
                                    : QList<int>{eProcess_SectorEraseAndUpdateRequest};
    QList<int> expected{eProcess_MetaDataTransmit};
    expected += sectorRun(2, program);
    expected += sectorRun(2, program);
    expected += eProcess_ChecksumNotify;
    const QList<int> entered = processes(trace.lines());
    const int first = int(entered.indexOf(eProcess_MetaDataTransmit));
    QCOMPARE(entered.mid(first, expected.size()), expected);
    QCOMPARE(driver.flashSector(0x71).size(), std::size_t(300));
    QCOMPARE(driver.requestCount(dice ? eCmd_SectorErase : eCmd_SectorEraseAndUpdate), 2);
    QCOMPARE(driver.requestCount(dice ? eCmd_SectorEraseAndUpdate : eCmd_SectorErase), 0);
}

void tst_Update::faults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("failedCommand"); // 0: the update completes
    QTest::addColumn<int>("command");       // whose requests are counted
    QTest::addColumn<int>("requests");      // as the engine sent them
    QTest::addColumn<bool>("hotplug");

    QTest::newRow("block reply lost once") << QStringList{"drop:7:5"} << 0 << 7 << 209 << true;
    QTest::newRow("block reply lost three times") << QStringList{"drop:7:5:3"} << 7 << 7 << 7 << true;
    QTest::newRow("erase and program failing once") << QStringList{"status:9:2"} << 0 << 9 << 14 << true;
    QTest::newRow("checksum reply lost") << QStringList{"drop:10:1"} << 10 << 10 << 1 << true;
    // With notices, the model-name poll goes on for as long as the polls alone would have.
    QTest::newRow("model name never answered") << QStringList{"drop:2:1", "drop:4:1:100"} << 4 << 4 << 6 << false;
    QTest::newRow("update-mode entry before the model name") << QStringList{"delay:4:1"} << 4 << 4 << 1 << true;
    QTest::newRow("three area status failures") << QStringList{"status:8:1", "status:8:3", "status:8:5"} << 8 << 8 << 5 << true;
    QTest::newRow("a reply twice: the second is ignored") << QStringList{"duplicate:6:1"} << 0 << 6 << 13 << true;
    QTest::newRow("last block's reply lost: the status comes first") << QStringList{"drop:7:16"} << 0 << 7 << 209 << true;
    QTest::newRow("a reply of the wrong length fails: the setting again") << QStringList{"badlength:6:1"} << 0 << 6 << 14
                                                                          << true;
    QTest::newRow("device gone for good after update-mode entry") << QStringList{"noreturn:1"} << 3 << 3 << 5 << true;
}

void tst_Update::faults()
{
    QFETCH(QStringList, faults);
    QFETCH(int, failedCommand);
    QFETCH(int, command);
    QFETCH(int, requests);
    QFETCH(bool, hotplug);

    SimConfig config = fastDevice(hotplug);
    QString faultError;
    QVERIFY2(addFaults(&config, faults, &faultError), qPrintable(faultError));
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, failedCommand);
    static const QStringList names = {"", "VersionNumber", "UpdateModeEntry", "PortSearch", "ModelName",
                                      "MetaDataTransmit", "UpdateAreaSetting", "UpdateDataTransmit",
                                      "UpdateAreaStatus", "SectorEraseAndUpdate", "ChecksumNotify"};
    const QString request = QStringLiteral("---> request -- eCmd_") + names.at(command);
    const QStringList lines = trace.lines();
    QCOMPARE(int(std::count_if(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.startsWith(request); })),
             requests);
    if (failedCommand == 0) {
        QCOMPARE(run.progress.last(), 208);
        QCOMPARE(driver.flashSector(0x5B).size(), std::size_t(4096));
    } else {
        // One failure report, nothing after it.
        QCOMPARE(run.reports.last(), qMakePair(true, failedCommand));
        QCOMPARE(run.count(true, failedCommand), 1);
    }
}

void tst_Update::lateRepliesAfterFailureAreIgnored_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("delayMs"); // past every attempt's guard at this time scale
    QTest::addColumn<int>("failedCommand");

    // Every reply to the step comes, but each only after its guard has expired.
    QTest::newRow("versions") << "delay:1:1:3" << 2500 << int(eCmd_VersionNumber);
    QTest::newRow("meta data") << "delay:5:1:3" << 2500 << int(eCmd_MetaDataTransmit);
    QTest::newRow("area setting") << "delay:6:1:3" << 2500 << int(eCmd_UpdateAreaSetting);
    QTest::newRow("block") << "delay:7:20:3" << 2500 << int(eCmd_UpdateDataTransmit);
    QTest::newRow("erase and program") << "delay:9:2:3" << 7000 << int(eCmd_SectorEraseAndUpdate);
    QTest::newRow("checksum") << "delay:10:1:3" << 4000 << int(eCmd_ChecksumNotify);
}

void tst_Update::lateRepliesAfterFailureAreIgnored()
{
    QFETCH(QString, fault);
    QFETCH(int, delayMs);
    QFETCH(int, failedCommand);

    SimConfig config = fastDevice();
    config.faultDelayMs = delayMs;
    QVERIFY(config.addFault(fault));
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, failedCommand);
    const int reports = int(run.reports.size());
    const int writes = driver.writeCount();

    // The late replies arrive now: they resume nothing, and nothing more is sent or reported.
    QTest::qWait(delayMs + 500);
    QCOMPARE(int(run.reports.size()), reports);
    QCOMPARE(run.requestsAfterEnd, 0);
    QCOMPARE(driver.writeCount(), writes);
}

void tst_Update::areaStatusFailureRepeatsTheSector()
{
    SimConfig config = fastDevice();
    QVERIFY(config.addFault(QStringLiteral("status:8:2")));
    SimDriver driver(config);
    driver.install();
    DebugCapture trace;
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);
    // The second sector goes twice; its second pass does not count.
    QCOMPARE(driver.requestCount(eCmd_UpdateDataTransmit), 208 + 16);
    QCOMPARE(run.progress, oneTo(208));
    QCOMPARE(driver.flashSector(0x51).size(), std::size_t(4096));
}

void tst_Update::nestedEventLoopInReports_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("plain") << QString();
    QTest::newRow("a block's reply twice, the second inside the report") << QStringLiteral("duplicate:7:10");
}

void tst_Update::nestedEventLoopInReports()
{
    QFETCH(QString, fault);

    // A receiver that opens a message box runs a nested event loop inside the report: replies and
    // timers reach the engine before the report returns.
    SimConfig config = fastDevice();
    if (!fault.isEmpty())
        QVERIFY(config.addFault(fault));
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTimeScale);
    int nested = 0;
    int blocks = 0;
    connect(&run.engine, &CommandManager::commandDone, this, [&](bool, int reqId, int *) {
        // The tenth block's report waits long enough for that reply's twin to arrive inside it.
        if (reqId == eCmd_UpdateDataTransmit && ++blocks != 10)
            return;
        if (reqId != eCmd_PortSearch && reqId != eCmd_VersionNumber && reqId != eCmd_UpdateAreaStatus
            && reqId != eCmd_UpdateDataTransmit)
            return;
        ++nested;
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    });
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);
    QVERIFY(nested > 13);
    // Every block went once: none skipped or sent twice by a handler that ran on after its report.
    QCOMPARE(driver.requestCount(eCmd_UpdateDataTransmit), 208);
    QCOMPARE(run.progress, oneTo(208));
    QCOMPARE(run.count(false, eCmd_ChecksumNotify), 1);
    QCOMPARE(firstSectorNotInFlash(driver, m_image), -1);
}

void tst_Update::deviceNotAttached()
{
    SimConfig config = fastDevice();
    config.deviceCount = 0;
    config.otherDevices = {{0x0499, 0x1234, 1}};
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTimeScale);
    run.start();
    QVERIFY(run.finished);
    QCOMPARE(run.failedCommand, int(eCmd_PortSearch));
    QVERIFY(run.engine.isDriverPresent());
}

void tst_Update::upToDate()
{
    SimConfig config = fastDevice();
    QVERIFY(config.setAreaVersion(QStringLiteral("MAIN=V1.04")));
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 10000);
    QCOMPARE(run.failedCommand, 0);
    QVERIFY(!run.engine.anyAreaSelected());
    QCOMPARE(run.reports, (QList<QPair<bool, int>>{{false, eCmd_PortSearch}, {false, eCmd_VersionNumber}}));
}

void tst_Update::deviceLockedByAnotherUpdater_data()
{
    QTest::addColumn<int>("deviceCount");
    QTest::addColumn<QString>("heldByOther");
    QTest::addColumn<bool>("identified");
    QTest::addColumn<qint32>("failure");
    const qint32 inUse = CommandManager::kInUseByUpdater;
    QTest::newRow("attached and held") << 1 << "1-1" << false << inUse;
    // The other updater's device is away, re-enumerating into update mode.
    QTest::newRow("away and held") << 0 << "1-1" << false << inUse;
    QTest::newRow("another device held") << 1 << "1-2" << true << qint32(S_OK);
    QTest::newRow("away, nothing held") << 0 << "" << false << qint32(S_OK);
}

void tst_Update::deviceLockedByAnotherUpdater()
{
    QFETCH(int, deviceCount);
    QFETCH(QString, heldByOther);
    QFETCH(bool, identified);
    QFETCH(qint32, failure);
    DeviceLock other;
    if (!heldByOther.isEmpty())
        QCOMPARE(other.acquire(heldByOther), DeviceLock::Result::Acquired);
    SimConfig config = fastDevice();
    config.deviceCount = deviceCount;
    SimDriver driver(config);
    driver.install();
    DeviceLock lock;
    UpdateRun run(kTimeScale);
    run.identifyOnly = true;
    run.engine.setDeviceLock(&lock);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 10000);
    QCOMPARE(run.failedCommand == 0, identified);
    QCOMPARE(run.engine.portOpenFailure(), HRESULT(failure));
    QCOMPARE(lock.heldPath(), identified ? QStringLiteral("1-1") : QString());
    // Nothing went to a device another updater holds.
    QCOMPARE(run.requests.contains(eCmd_VersionNumber), identified);
}

void tst_Update::followsTheDeviceItOpened_data()
{
    QTest::addColumn<bool>("hotplug");
    QTest::addColumn<int>("restartDelayMs");
    QTest::addColumn<bool>("completes");
    for (const bool hotplug : {true, false}) {
        const char *notices = hotplug ? "hotplug" : "no hotplug";
        QTest::addRow("back from each restart, %s", notices) << hotplug << 100 << true;
        QTest::addRow("not back from update mode, %s", notices) << hotplug << 60000 << false;
    }
}

// Another updater holds the first device and ends while this run's device, the second, is away
// entering update mode: the search waits for the second, and never takes the first.
void tst_Update::followsTheDeviceItOpened()
{
    QFETCH(bool, hotplug);
    QFETCH(int, restartDelayMs);
    QFETCH(bool, completes);
    auto other = std::make_unique<DeviceLock>();
    QCOMPARE(other->acquire(QStringLiteral("1-1")), DeviceLock::Result::Acquired);
    SimConfig config = fastDevice(hotplug);
    config.deviceCount = 2;
    config.restartDelayMs = restartDelayMs;
    SimDriver driver(config);
    driver.install();
    DeviceLock lock;
    UpdateRun run(kTimeScale);
    run.engine.setDeviceLock(&lock);
    connect(&run.engine, &CommandManager::commandRequest, this, [&other](int cmd) {
        if (cmd == eCmd_UpdateModeEntry)
            other.reset();
    });
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);

    QCOMPARE(run.engine.followedDevicePath(), QStringLiteral("1-2"));
    QCOMPARE(lock.heldPath(), QStringLiteral("1-2"));
    for (int cmd = eCmd_VersionNumber; cmd <= eCmd_SectorUpdate; ++cmd)
        QCOMPARE(driver.requestCount(cmd, 0), 0);
    QCOMPARE(driver.mode(0), SimDevice::Mode::Normal);
    if (completes) {
        QCOMPARE(run.failedCommand, 0);
        for (const UFAreaData *area : m_image.data.areas) {
            for (const UFSector *sector : area->sectors) {
                const ByteVector flash = driver.flashSector(sector->number, 1);
                QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size())),
                         sector->data);
            }
        }
    } else {
        QCOMPARE(run.failedCommand, int(eCmd_PortSearch));
        QCOMPARE(run.engine.failureCause(),
                 QStringLiteral("The KT48xvLQ at 1-2 did not come back from its restart into update mode; the "
                                "KT48xvLQ at 1-1 is not known to be the same device and was left alone."));
    }
}

void tst_Update::restartThatNeverHappenedFails_data()
{
    QTest::addColumn<bool>("hotplug");
    QTest::addColumn<QString>("doubt");
    // Without notices the device still in update mode gives itself away by the area it has not
    // finished; with them, by never leaving.
    QTest::newRow("hotplug") << true << "it did not restart";
    QTest::newRow("no hotplug") << false << "it reports no version for MAIN";
}

// The restart request never reaches the device: the run fails and says the firmware is written
// but unconfirmed, instead of reading the versions of a device still in update mode as done.
void tst_Update::restartThatNeverHappenedFails()
{
    QFETCH(bool, hotplug);
    QFETCH(QString, doubt);
    SimConfig config = fastDevice(hotplug);
    constexpr int kRestartWrite = 244; // the embedded image's restart request, counted in writes
    QVERIFY(config.addFault(QStringLiteral("writefail:%1").arg(kRestartWrite)));
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QVERIFY(run.requests.contains(eCmd_Restart));
    QCOMPARE(driver.requestCount(eCmd_Restart), 0);
    QCOMPARE(driver.mode(), SimDevice::Mode::Update);
    QCOMPARE(run.failedCommand, int(eCmd_VersionNumber));
    QCOMPARE(run.count(false, eCmd_VersionNumber), 2); // before the update and in update mode
    QCOMPARE(run.engine.failureCause(),
             QStringLiteral("The firmware was written, but the device did not confirm it: %1. Run the update again "
                            "to finish it.")
                     .arg(doubt));
}

void tst_Update::deviceListedBeforeItListens_data()
{
    QTest::addColumn<bool>("hotplug");
    QTest::addColumn<int>("readyMs"); // at the product's own times
    for (const bool hotplug : {true, false}) {
        for (const int readyMs : {0, 1000, 3000, 4500})
            QTest::addRow("%s, %d ms", hotplug ? "hotplug" : "no hotplug", readyMs) << hotplug << readyMs;
    }
}

// A device that ignores requests for a while after each return from a restart is served, found
// at once or by the polls: every request the polls alone would have waited for is made again.
void tst_Update::deviceListedBeforeItListens()
{
    QFETCH(bool, hotplug);
    QFETCH(int, readyMs);
    SimConfig config = fastDevice(hotplug);
    config.readyMs = int(readyMs * kTimeScale);
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTimeScale);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);
    QCOMPARE(run.engine.failureCause(), QString());
    QCOMPARE(driver.mode(), SimDevice::Mode::Normal);
    QCOMPARE(firstSectorNotInFlash(driver, m_image), -1);
}

QTEST_GUILESS_MAIN(tst_Update)
#include "tst_update.moc"
