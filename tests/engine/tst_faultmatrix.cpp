// Every command that waits for the device against every fault the simulated device and driver
// inject, and every cut of a reply: each run must end, end the way the update's rules give, stop
// everything after a failure, and never report success with flash that differs from the image.
#include "twoareaimage.h"
#include "updaterun.h"

#include "tests/sim/hotplugrows.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

const int kCommands[] = {eCmd_VersionNumber, eCmd_UpdateModeEntry, eCmd_ModelName, eCmd_MetaDataTransmit,
                         eCmd_UpdateAreaSetting, eCmd_UpdateDataTransmit, eCmd_UpdateAreaStatus,
                         eCmd_SectorEraseAndUpdate, eCmd_ChecksumNotify, eCmd_CompoundMetaDataTransmit,
                         eCmd_SectorErase, eCmd_SectorUpdate};

// The product's wait for each step's reply, in its own milliseconds: the model name is polled
// every second; the sector steps wait for the image's erase and program times.
int guardMs(int command)
{
    switch (command) {
    case eCmd_UpdateModeEntry:
        return 61000;
    case eCmd_UpdateAreaStatus:
    case eCmd_ChecksumNotify:
        return 30000;
    case eCmd_ModelName:
        return 1000;
    case eCmd_SectorEraseAndUpdate:
        return 2 * kTwoAreaSectorTime;
    case eCmd_SectorErase:
    case eCmd_SectorUpdate:
        return kTwoAreaSectorTime;
    default:
        return 5000;
    }
}

// A delayed reply comes past its guard, so that the guard expires first and the reply after it.
int lateDelayMs(int command)
{
    return int(guardMs(command) * kTableScale) + 150;
}

// The outcome the update's rules give: 0 when the run completes, else the command whose failure
// is reported. Kept as one table, so that a change in any rule shows here.
int expectedFailure(int command, const QString &kind)
{
    // Answered once more, or only late in the write's completion: every step gets over these. A
    // reply that cannot be read (badlength, badstatus) is a failure like any other.
    if (kind == QLatin1String("duplicate") || kind == QLatin1String("latecompletion"))
        return 0;
    switch (command) {
    case eCmd_VersionNumber:
    case eCmd_MetaDataTransmit:
    case eCmd_ChecksumNotify:
    case eCmd_CompoundMetaDataTransmit:
        // Never sent twice: any failure, a reply after the guard included, ends the update.
        return command;
    case eCmd_UpdateModeEntry:
        // A device that never comes back fails the search; one that comes back without confirming
        // the entry fails the model name step, which waits for both. A reply late past its guard
        // has the same end.
        return kind == QLatin1String("vanish") ? int(eCmd_PortSearch) : int(eCmd_ModelName);
    case eCmd_ModelName:
        // The search polls the model name; a write that failed is sent again on the next tick.
        // Any other fault lets the entry's reply arrive first, which the step takes as a failure.
        return kind == QLatin1String("writefail") ? 0 : int(eCmd_ModelName);
    case eCmd_UpdateAreaStatus:
        // The device leaves at the sector's last block, so it is the block that fails.
        return kind == QLatin1String("vanish") ? int(eCmd_UpdateDataTransmit) : 0;
    default:
        // Retried steps: three sends get over one fault; only a device gone for good fails them.
        return kind == QLatin1String("vanish") ? command : 0;
    }
}

} // namespace

class tst_FaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void faults_data();
    void faults();
    void splitReplies_data();
    void splitReplies();

private:
    void check(const QStringList &faults, int delayMs, int splitAt, bool identifyOnly, int failedCommand);

    QTemporaryDir m_dir;
    QString m_imagePath;
    UpdateFile m_image;
    QList<int> m_writes; // the command of each write of a clean run, in order
};

// Every case with the simulated driver telling of its device leaving and coming back, and without.
void tst_FaultMatrix::initTestCase_data()
{
    addHotplugRows();
}

void tst_FaultMatrix::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_imagePath = m_dir.filePath(QStringLiteral("matrix.udf"));
    QVERIFY(writeTwoAreaImage(m_imagePath));
    QVERIFY(m_image.load(m_imagePath));

    // A clean run tells which write carries which command: every request is one write but the
    // port search and the area status, which the device sends by itself.
    SimDriver driver(fastDevice());
    driver.install();
    UpdateRun run(kTableScale);
    run.start(m_imagePath);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);
    for (int cmd : run.requests) {
        if (cmd != eCmd_PortSearch && cmd != eCmd_UpdateAreaStatus)
            m_writes.append(cmd);
    }
    QCOMPARE(driver.writeCount(), int(m_writes.size()));
    for (int cmd : kCommands)
        QVERIFY2(m_writes.contains(cmd) || cmd == eCmd_UpdateAreaStatus, qPrintable(QString::number(cmd)));
}

void tst_FaultMatrix::faults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("failedCommand");

    for (int cmd : kCommands) {
        // A block in the middle of a sector; the first request of every other step.
        const int n = cmd == eCmd_UpdateDataTransmit ? 3 : 1;
        for (const char *kind : {"drop", "status", "badlength", "duplicate", "delay", "vanish"}) {
            const QString fault = QStringLiteral("%1:%2:%3").arg(QLatin1String(kind)).arg(cmd).arg(n);
            const int delayMs = qstrcmp(kind, "delay") == 0 ? lateDelayMs(cmd) : 0;
            QTest::addRow("%s %d", kind, cmd) << QStringList{fault} << delayMs
                                              << expectedFailure(cmd, QLatin1String(kind));
        }
        if (cmd == eCmd_UpdateAreaStatus)
            continue;
        // The first write that carries the command, from its place in the clean run.
        const int write = int(m_writes.indexOf(cmd)) + 1;
        QTest::addRow("writefail %d", cmd) << QStringList{QStringLiteral("writefail:%1").arg(write)} << 0
                                           << expectedFailure(cmd, QStringLiteral("writefail"));
        // From here on every write completes only after its reply.
        QTest::addRow("latecompletion %d", cmd) << QStringList{QStringLiteral("latecompletion:%1:100000").arg(write)}
                                                << 0 << expectedFailure(cmd, QStringLiteral("latecompletion"));
    }
    // A failure carried in a reply that cannot be read: the checksum's ends the update, never as a
    // success; the area status's has the sector sent again instead of programmed.
    QTest::addRow("badstatus 10") << QStringList{"badstatus:10:1"} << 0 << int(eCmd_ChecksumNotify);
    QTest::addRow("badstatus 8") << QStringList{"badstatus:8:1"} << 0 << 0;
    // The device does not come back: the search after the entry, or after the restart, fails.
    QTest::addRow("noreturn after update-mode entry") << QStringList{"noreturn:1"} << 0 << int(eCmd_PortSearch);
    QTest::addRow("noreturn after restart") << QStringList{"noreturn:2"} << 0 << int(eCmd_PortSearch);
}

void tst_FaultMatrix::faults()
{
    QFETCH(QStringList, faults);
    QFETCH(int, delayMs);
    QFETCH(int, failedCommand);
    check(faults, delayMs, 0, false, failedCommand);
}

void tst_FaultMatrix::splitReplies_data()
{
    QTest::addColumn<int>("splitAt");
    QTest::addColumn<bool>("identifyOnly");
    // Every reply cut in two at each byte. Whole updates see every reply of up to 26 bytes (the
    // model name's); the versions reply, the only longer one with 58, is cut at its other bytes
    // by identifying alone.
    for (int k = 1; k < 58; ++k)
        QTest::addRow("at %d", k) << k << (k > 25);
}

void tst_FaultMatrix::splitReplies()
{
    QFETCH(int, splitAt);
    QFETCH(bool, identifyOnly);
    check({}, 0, splitAt, identifyOnly, 0);
}

void tst_FaultMatrix::check(const QStringList &faults, int delayMs, int splitAt, bool identifyOnly, int failedCommand)
{
    SimConfig config = fastDevice(rowHotplug());
    if (delayMs > 0)
        config.faultDelayMs = delayMs;
    config.splitAt = std::size_t(splitAt);
    QString faultError;
    QVERIFY2(addFaults(&config, faults, &faultError), qPrintable(faultError));
    SimDriver driver(config);
    driver.install();
    UpdateRun run(kTableScale);
    run.identifyOnly = identifyOnly;
    run.start(m_imagePath);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 30000);
    QCOMPARE(run.failedCommand, failedCommand);
    QCOMPARE(driver.misusedWriteCount(), 0);

    if (identifyOnly) {
        QCOMPARE(run.engine.deviceAreaVersions().size(), 3);
        QCOMPARE(run.engine.deviceAreaVersions().at(2).version, QStringLiteral("V1.10"));
    } else if (failedCommand == 0) {
        QCOMPARE(run.progress.last(), 8);
        QCOMPARE(firstSectorNotInFlash(driver, m_image), -1);
        QStringList versions;
        for (const DeviceAreaVersion &area : run.engine.deviceAreaVersions())
            versions << area.name + QLatin1Char(' ') + area.version;
        QVERIFY2(versions.contains("MAIN V1.04") && versions.contains("DICE V1.20"), qPrintable(versions.join(", ")));
    } else {
        // One failure report, the last; nothing is sent or reported after it.
        QCOMPARE(run.reports.last(), qMakePair(true, failedCommand));
        QCOMPARE(run.count(true, failedCommand), 1);
    }
    // Every guard and poll has ended, and stays ended: a reply still on its way is ignored.
    QVERIFY(!run.engine.isWaiting());
    const int reports = int(run.reports.size());
    const int writes = driver.writeCount();
    QTest::qWait(delayMs + 200);
    QCOMPARE(int(run.reports.size()), reports);
    QCOMPARE(run.requestsAfterEnd, 0);
    QCOMPARE(driver.writeCount(), writes);
    QVERIFY(!run.engine.isWaiting());
}

QTEST_GUILESS_MAIN(tst_FaultMatrix)
#include "tst_faultmatrix.moc"
