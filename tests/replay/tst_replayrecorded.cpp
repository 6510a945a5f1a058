// Sessions the product program recorded over the emulated USB bus, played back to it and to the
// simulator's dialog: the same run again, the same failure again, and a changed image stopped at
// the block that differs.
#include "tests/engine/twoareaimage.h"
#include "tests/usb/testbedrun.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// One run of a program, as a test sees it.
TestbedRun runProgram(const QString &program, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return runTestbedAt(program, arguments, environment);
}

} // namespace

class TestReplayRecorded : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replays_data();
    void replays();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void record(const QStringList &faults, const QString &log, int exitCode);

    QTemporaryDir m_dir;
};

// Recorded without hotplug, as on a system without it: the replay tells of the device's comings
// and goings all the same, so that the run it plays back to does not wait for its searches.
void TestReplayRecorded::record(const QStringList &faults, const QString &log, int exitCode)
{
    const TestbedRun run = runTestbedAt(QStringLiteral(KT_USBTESTBED),
                                        faults + QStringList{QStringLiteral("--"), QStringLiteral(KT_UPDATE),
                                                             QStringLiteral("update"), QStringLiteral("--usb-no-hotplug"),
                                                             QStringLiteral("--image"), path(QStringLiteral("image.udf")),
                                                             QStringLiteral("--device-log"), path(log)});
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.err));
}

void TestReplayRecorded::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeTwoAreaImage(path(QStringLiteral("image.udf"))));
    QVERIFY(writeTwoAreaImage(path(QStringLiteral("changed.udf")), changedBlockImage()));
    record({}, QStringLiteral("clean.log"), 0);
    // The device leaves for good at the second block.
    record({QStringLiteral("--sim-fault"), QStringLiteral("vanish:7:2")}, QStringLiteral("failed.log"), 1);
}

void TestReplayRecorded::replays_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    const QString update = QStringLiteral(KT_UPDATE);
    const QString dialog = QStringLiteral(KT_UPDATER_SIM);
    QTest::newRow("whole update") << update << QStringList{"update", "--replay", "clean.log", "--image", "image.udf"} << 0
                                  << "Completed!";
    QTest::newRow("whole update, recorded gaps")
            << update << QStringList{"update", "--replay", "clean.log", "--replay-timing", "recorded", "--image", "image.udf"}
            << 0 << "Completed!";
    QTest::newRow("failed update") << update << QStringList{"update", "--replay", "failed.log", "--image", "image.udf"} << 1
                                   << "Error: Update failed.";
    QTest::newRow("changed image") << update << QStringList{"update", "--replay", "clean.log", "--image", "changed.udf"}
                                   << 7 << "UpdateDataTransmit, block 2 of sector 0x51";
    QTest::newRow("a shorter run") << update << QStringList{"versions", "--replay", "clean.log", "--image", "image.udf"}
                                   << 7 << "The run ended before the recording did";
    QTest::newRow("the simulator's dialog")
            << dialog << QStringList{"-r", "-q", "--replay", "clean.log", "--image", "image.udf"} << 1 << "";
    QTest::newRow("the simulator's dialog, changed image")
            << dialog << QStringList{"-r", "-q", "--replay", "clean.log", "--image", "changed.udf"} << 7
            << "UpdateDataTransmit, block 2 of sector 0x51";
}

void TestReplayRecorded::replays()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    for (QString &argument : arguments) {
        if (argument.endsWith(QLatin1String(".log")) || argument.endsWith(QLatin1String(".udf")))
            argument = path(argument);
    }
    const TestbedRun run = runProgram(program, arguments);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.out + run.err));
    QVERIFY2((run.out + run.err).contains(said), qPrintable(run.out + run.err));
    // Only a run that parted from the recording says how.
    QCOMPARE(run.err.contains(QLatin1String("differs from the recording")), exitCode == 7 && said.contains("block"));
}

QTEST_GUILESS_MAIN(TestReplayRecorded)
#include "tst_replayrecorded.moc"
