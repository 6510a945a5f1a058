// An update cut short at any point, in any way, with or without a power cut after it: running the
// updater again, with nothing going wrong, must always finish the job, with the image's flash and
// versions on the device and the device back in normal mode.
#include "twoareaimage.h"
#include "updaterun.h"

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Where the first run is cut. The run is killed as the engine is about to send the nth request
// of killCommand (within the restart task when killInRestart), so the device never sees it; the
// fault and the vanish hit the same place in the device, and the first run must then report
// the failure of faultFails or vanishFails.
struct Point
{
    const char *name;
    int killCommand;
    int killNth;
    bool killInRestart;
    const char *fault;
    int faultFails;
    const char *vanish;
    int vanishFails;
    // The second run finds the image already on a device in normal mode: the first run got
    // through the restart, or the power cycle completed it.
    bool upToDate;
    bool upToDateAfterPowerCycle;
};

// The image's order: versions, entry, model name, versions, compound meta data; then MAIN: meta
// data, for sectors 0x50 and 0x51 the setting, two blocks, the status and the erase-and-program,
// the checksum; then DICE the same with erase and program apart; the restart, the versions.
const Point kPoints[] = {
    // The device is in update mode and nothing is written; the entry is what went wrong.
    {"after the update-mode entry", eCmd_ModelName, 1, false, "drop:4:1", eCmd_ModelName, "noreturn:1",
     eCmd_PortSearch, false, false},
    {"during the meta data", eCmd_MetaDataTransmit, 1, false, "status:5:1", eCmd_MetaDataTransmit,
     "vanish:5:1", eCmd_MetaDataTransmit, false, false},
    // MAIN's first sector is programmed; one block of its second has gone out.
    {"after 1 block of a sector", eCmd_UpdateDataTransmit, 4, false, "status:7:4:3", eCmd_UpdateDataTransmit,
     "vanish:7:4", eCmd_UpdateDataTransmit, false, false},
    {"between status and erase-and-program", eCmd_SectorEraseAndUpdate, 2, false, "status:9:2:3",
     eCmd_SectorEraseAndUpdate, "vanish:9:2", eCmd_SectorEraseAndUpdate, false, false},
    {"after the first area", eCmd_MetaDataTransmit, 2, false, "status:5:2", eCmd_MetaDataTransmit,
     "vanish:5:2", eCmd_MetaDataTransmit, false, false},
    {"before the checksum", eCmd_ChecksumNotify, 1, false, "status:10:1", eCmd_ChecksumNotify,
     "vanish:10:1", eCmd_ChecksumNotify, false, false},
    // The device confirmed the last checksum; the host never learnt it, or never sent the restart.
    {"after the checksum, before the restart", eCmd_Restart, 1, false, "drop:10:2", eCmd_ChecksumNotify,
     "vanish:11:1", eCmd_PortSearch, false, true},
    // The device has restarted into its new firmware; reading its versions is what was cut.
    {"during the restart", eCmd_PortSearch, 1, true, "drop:1:3", eCmd_VersionNumber, "noreturn:2",
     eCmd_PortSearch, true, true},
};

enum Way { Fault, Kill, Vanish };

} // namespace

class tst_Recovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secondRunFinishes_data();
    void secondRunFinishes();

private:
    void interrupt(const Point &point, Way way, const QString &statePath);

    QTemporaryDir m_dir;
    QString m_imagePath;
    UpdateFile m_image;
};

void tst_Recovery::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QVERIFY(m_dir.isValid());
    m_imagePath = m_dir.filePath(QStringLiteral("recovery.udf"));
    QVERIFY(writeTwoAreaImage(m_imagePath));
    QVERIFY(m_image.load(m_imagePath));
}

void tst_Recovery::secondRunFinishes_data()
{
    QTest::addColumn<int>("point");
    QTest::addColumn<int>("way");
    QTest::addColumn<bool>("powerCycle");
    for (int p = 0; p < int(std::size(kPoints)); ++p) {
        for (const auto &[way, wayName] : {std::pair{Fault, "fault"}, {Kill, "kill"}, {Vanish, "vanish"}}) {
            for (bool powerCycle : {false, true}) {
                QTest::addRow("%s, %s%s", kPoints[p].name, wayName, powerCycle ? ", power cycle" : "")
                    << p << int(way) << powerCycle;
            }
        }
    }
}

void tst_Recovery::secondRunFinishes()
{
    QFETCH(int, point);
    QFETCH(int, way);
    QFETCH(bool, powerCycle);
    const Point &p = kPoints[point];
    const QString statePath = m_dir.filePath(QStringLiteral("state-%1.json").arg(QTest::currentDataTag()));

    interrupt(p, Way(way), statePath);
    if (QTest::currentTestFailed())
        return;

    SimConfig config = fastDevice();
    QString error;
    QVERIFY2(config.setStatePath(statePath, &error), qPrintable(error));
    QVERIFY(config.state);
    config.powerCycle = powerCycle;
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTableScale);
    run.start(m_imagePath);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 30000);

    QCOMPARE(run.failedCommand, 0);
    const bool upToDate = powerCycle ? p.upToDateAfterPowerCycle : p.upToDate;
    QCOMPARE(run.requests.contains(eCmd_UpdateModeEntry), !upToDate);
    if (!upToDate)
        QCOMPARE(run.count(false, eCmd_ChecksumNotify), 1);
    QCOMPARE(driver.mode(), SimDevice::Mode::Normal);
    QCOMPARE(firstSectorNotInFlash(driver, m_image), -1);
    const std::vector<SimAreaVersion> expected{{"BOOT", "V1.00"}, {"MAIN", "V1.04"}, {"DICE", "V1.20"}};
    QVERIFY(driver.versions() == expected);
    QCOMPARE(driver.misusedWriteCount(), 0);
}

// The first run, cut at the point in the way given; the device's state is left in statePath.
void tst_Recovery::interrupt(const Point &point, Way way, const QString &statePath)
{
    SimConfig config = fastDevice();
    QString error;
    QVERIFY2(config.setStatePath(statePath, &error), qPrintable(error));
    if (way != Kill)
        QVERIFY2(config.addFault(QLatin1String(way == Fault ? point.fault : point.vanish), &error), qPrintable(error));
    auto driver = std::make_unique<SimDriver>(config);
    driver->install();
    auto run = std::make_unique<UpdateRun>(kTableScale);

    int seen = 0;
    bool killed = false;
    if (way == Kill) {
        // Gone with the program: the simulated device goes with its driver, as it would with a
        // killed process, before the request leaves.
        connect(&run->engine, &CommandManager::commandRequest, run.get(), [&](int cmd) {
            const bool inTask = !point.killInRestart || run->engine.currentTask() == eTask_Restart;
            if (killed || cmd != point.killCommand || !inTask || ++seen < point.killNth)
                return;
            killed = true;
            driver.reset();
        });
    }
    run->start(m_imagePath);
    if (way == Kill) {
        QTRY_VERIFY_WITH_TIMEOUT(killed, 30000);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(run->finished, 30000);
    QCOMPARE(run->failedCommand, way == Fault ? point.faultFails : point.vanishFails);
}

QTEST_GUILESS_MAIN(tst_Recovery)
#include "tst_recovery.moc"
