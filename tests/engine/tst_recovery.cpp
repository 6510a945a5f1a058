// An update cut short at any point, in any way, with or without a power cut after it: running the
// updater again, with nothing going wrong, must always finish the job, with the image's flash and
// versions on the device and the device back in normal mode.
#include "twoareaimage.h"
#include "updaterun.h"

#include "tests/sim/hotplugrows.h"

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
    // The device had confirmed the first area's checksum.
    bool pastFirstArea;
};

// The images' order: versions, entry, model name, versions, compound meta data; then the first
// area, MAIN: meta data, for sectors 0x50 and 0x51 the setting, two blocks, the status and the
// erase-and-program, the checksum; then the second area the same (a DICE with erase and program
// apart); the restart, the versions.
const Point kPoints[] = {
    // The device is in update mode and nothing is written; the entry is what went wrong.
    {"after the update-mode entry", eCmd_ModelName, 1, false, "drop:4:1", eCmd_ModelName, "noreturn:1",
     eCmd_PortSearch, false, false, false},
    {"during the meta data", eCmd_MetaDataTransmit, 1, false, "status:5:1", eCmd_MetaDataTransmit,
     "vanish:5:1", eCmd_MetaDataTransmit, false, false, false},
    // MAIN's first sector is programmed; one block of its second has gone out.
    {"after 1 block of a sector", eCmd_UpdateDataTransmit, 4, false, "status:7:4:3", eCmd_UpdateDataTransmit,
     "vanish:7:4", eCmd_UpdateDataTransmit, false, false, false},
    {"between status and erase-and-program", eCmd_SectorEraseAndUpdate, 2, false, "status:9:2:3",
     eCmd_SectorEraseAndUpdate, "vanish:9:2", eCmd_SectorEraseAndUpdate, false, false, false},
    {"after the first area", eCmd_MetaDataTransmit, 2, false, "status:5:2", eCmd_MetaDataTransmit,
     "vanish:5:2", eCmd_MetaDataTransmit, false, false, true},
    {"before the checksum", eCmd_ChecksumNotify, 1, false, "status:10:1", eCmd_ChecksumNotify,
     "vanish:10:1", eCmd_ChecksumNotify, false, false, false},
    // The device confirmed the last checksum; the host never learnt it, or never sent the restart.
    {"after the checksum, before the restart", eCmd_Restart, 1, false, "drop:10:2", eCmd_ChecksumNotify,
     "vanish:11:1", eCmd_PortSearch, false, true, true},
    // The device has restarted into its new firmware; reading its versions is what was cut.
    // Found the moment it is back, the device is asked again while the polls alone would still
    // wait for it: every one of those replies is lost.
    {"during the restart", eCmd_PortSearch, 1, true, "drop:1:3:5", eCmd_VersionNumber, "noreturn:2",
     eCmd_PortSearch, true, true, true},
};

// The images the table runs on, and the versions the device reports once one is on it.
struct Layout
{
    const char *name;
    FileLayout (*make)();
    std::vector<SimAreaVersion> versions;
    // Runs only the points past the first area's checksum: before it, two areas of one name
    // behave as the other layout's; after it, the name may seem whole while its second area is not.
    bool pastFirstAreaOnly;
};

const Layout kLayouts[] = {
    {"MAIN and DICE", twoAreaImage, {{"BOOT", "V1.00"}, {"MAIN", "V1.04"}, {"DICE", "V1.20"}}, false},
    {"two MAIN", twoMainImage, {{"BOOT", "V1.00"}, {"MAIN", "V1.04"}, {"DICE", "V1.10"}}, true},
};

enum Way { Fault, Kill, Vanish };

} // namespace

class tst_Recovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void secondRunFinishes_data();
    void secondRunFinishes();

private:
    void interrupt(const Point &point, Way way, const QString &imagePath, const QString &statePath);

    QTemporaryDir m_dir;
    QString m_imagePaths[std::size(kLayouts)];
    UpdateFile m_images[std::size(kLayouts)];
};

// Every case with the simulated driver telling of its device leaving and coming back, and without.
void tst_Recovery::initTestCase_data()
{
    addHotplugRows();
}

void tst_Recovery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (std::size_t l = 0; l < std::size(kLayouts); ++l) {
        m_imagePaths[l] = m_dir.filePath(QStringLiteral("recovery-%1.udf").arg(l));
        QVERIFY(writeTwoAreaImage(m_imagePaths[l], kLayouts[l].make()));
        QVERIFY(m_images[l].load(m_imagePaths[l]));
    }
}

void tst_Recovery::secondRunFinishes_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<int>("point");
    QTest::addColumn<int>("way");
    QTest::addColumn<bool>("powerCycle");
    for (int l = 0; l < int(std::size(kLayouts)); ++l) {
        for (int p = 0; p < int(std::size(kPoints)); ++p) {
            if (kLayouts[l].pastFirstAreaOnly && !kPoints[p].pastFirstArea)
                continue;
            for (const auto &[way, wayName] : {std::pair{Fault, "fault"}, {Kill, "kill"}, {Vanish, "vanish"}}) {
                for (bool powerCycle : {false, true}) {
                    QTest::addRow("%s, %s, %s%s", kLayouts[l].name, kPoints[p].name, wayName,
                                  powerCycle ? ", power cycle" : "")
                        << l << p << int(way) << powerCycle;
                }
            }
        }
    }
}

void tst_Recovery::secondRunFinishes()
{
    QFETCH(int, layout);
    QFETCH(int, point);
    QFETCH(int, way);
    QFETCH(bool, powerCycle);
    const Point &p = kPoints[point];
    // A file of its own for each row and hotplug, so that no case starts from another's device.
    const QString statePath = m_dir.filePath(
            QStringLiteral("state-%1-%2.json").arg(QTest::currentDataTag(), rowHotplug() ? "hotplug" : "polling"));

    interrupt(p, Way(way), m_imagePaths[layout], statePath);
    if (QTest::currentTestFailed())
        return;

    SimConfig config = fastDevice(rowHotplug());
    QString error;
    QVERIFY2(config.setStatePath(statePath, &error), qPrintable(error));
    QVERIFY(config.state);
    config.powerCycle = powerCycle;
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTableScale);
    run.start(m_imagePaths[layout]);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 30000);

    QCOMPARE(run.failedCommand, 0);
    const bool upToDate = powerCycle ? p.upToDateAfterPowerCycle : p.upToDate;
    QCOMPARE(run.requests.contains(eCmd_UpdateModeEntry), !upToDate);
    if (!upToDate)
        QCOMPARE(run.count(false, eCmd_ChecksumNotify), 1);
    QCOMPARE(driver.mode(), SimDevice::Mode::Normal);
    QCOMPARE(firstSectorNotInFlash(driver, m_images[layout]), -1);
    QVERIFY(driver.versions() == kLayouts[layout].versions);
    QCOMPARE(driver.misusedWriteCount(), 0);
}

// The first run, cut at the point in the way given; the device's state is left in statePath.
void tst_Recovery::interrupt(const Point &point, Way way, const QString &imagePath, const QString &statePath)
{
    SimConfig config = fastDevice(rowHotplug());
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
    run->start(imagePath);
    if (way == Kill) {
        QTRY_VERIFY_WITH_TIMEOUT(killed, 30000);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(run->finished, 30000);
    QCOMPARE(run->failedCommand, way == Fault ? point.faultFails : point.vanishFails);
}

QTEST_GUILESS_MAIN(tst_Recovery)
#include "tst_recovery.moc"
