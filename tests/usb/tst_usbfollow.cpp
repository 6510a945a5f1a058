// Over the emulated bus, an update follows the one device it opened, whatever another does
// meanwhile, and ends "Completed!" only when that device confirms it, in kt48xvlq-update and in
// the dialog.
#include "testbedreport.h"
#include "testbedrun.h"

#include "tests/sim/hotplugrows.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kTestbed = QStringLiteral(KT_USBTESTBED);
const QString kUpdate = QStringLiteral(KT_UPDATE);
const QString kDialog = QStringLiteral(KT_DIALOG_PROBE);

// The product's options for the current global row: with or without hotplug.
QStringList hotplugOptions()
{
    return rowHotplug() ? QStringList() : QStringList{QStringLiteral("--usb-no-hotplug")};
}

// Names the files of the current global row apart from the other's.
QString rowTag()
{
    return rowHotplug() ? QStringLiteral("hotplug") : QStringLiteral("polls");
}

TestbedRun runTestbed(const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return runTestbedAt(kTestbed, arguments, environment);
}

// The dialog's process is not judged by the thread sanitizer: its widgets' threads live in the
// uninstrumented Qt libraries.
QStringList dialog()
{
    const QString tsan = qEnvironmentVariable("TSAN_OPTIONS");
    return {QStringLiteral("env"),
            QStringLiteral("TSAN_OPTIONS=") + tsan + (tsan.isEmpty() ? "" : " ") + QStringLiteral("report_bugs=0"),
            kDialog,
            QStringLiteral("--probe-usb"),
            QStringLiteral("-r"),
            QStringLiteral("--probe-close-when-done")};
}

const QString kCompleted = QStringLiteral("Completed!\nDevice areas:\n  BOOT: V1.00\n  MAIN: V1.04\n  DICE: V1.10\n");
const QString kUnconfirmed = QStringLiteral("The firmware was written, but the device did not confirm it: %1. Run the "
                                            "update again to finish it.\n");

} // namespace

class TestUsbFollow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void aSecondDeviceComingOrGoingIsLeftAlone_data();
    void aSecondDeviceComingOrGoingIsLeftAlone();
    void aKilledRunsDeviceIsNotTakenOver();
    void onlyAConfirmedUpdateIsCompleted_data();
    void onlyAConfirmedUpdateIsCompleted();
    void anUnconfirmedUpdateIsFinishedNextTime();

private:
    QTemporaryDir m_dir;
};

void TestUsbFollow::initTestCase_data()
{
    addHotplugRows();
}

void TestUsbFollow::aSecondDeviceComingOrGoingIsLeftAlone_data()
{
    QTest::addColumn<QString>("cable");      // what happens to device 2: plug or unplug
    QTest::addColumn<QStringList>("runner"); // the front end and its options, after the testbed's "--"
    QTest::addColumn<bool>("duringRestart"); // else during the update-mode entry

    const QStringList cli{kUpdate, QStringLiteral("update")};
    const QStringList chosen = cli + QStringList{QStringLiteral("--device"), QStringLiteral("1-1")};
    for (const bool duringRestart : {false, true}) {
        const char *moment = duringRestart ? "restart" : "update-mode entry";
        // Without --device the command line refuses to choose between two attached at its start,
        // which a slow build may reach only after the update-mode entry's plug.
        if (duringRestart)
            QTest::addRow("plugged in during the %s, command line", moment) << "plug" << cli << duringRestart;
        QTest::addRow("plugged in during the %s, --device", moment) << "plug" << chosen << duringRestart;
        QTest::addRow("plugged in during the %s, dialog", moment) << "plug" << dialog() << duringRestart;
        QTest::addRow("unplugged during the %s, --device", moment) << "unplug" << chosen << duringRestart;
        QTest::addRow("unplugged during the %s, dialog", moment) << "unplug" << dialog() << duringRestart;
    }
}

// The device being updated is the only one written and shown, whatever its neighbour does.
void TestUsbFollow::aSecondDeviceComingOrGoingIsLeftAlone()
{
    QFETCH(QString, cable);
    QFETCH(QStringList, runner);
    QFETCH(bool, duringRestart);
    // Device 1 is away from about 0.2 s to 1.7 s entering update mode, and for 1.5 s from its
    // restart, which comes at about 3.2 s with hotplug and 5.8 s without.
    const int atMs = !duringRestart ? 800 : rowHotplug() ? 3900 : 6500;
    const QString reportPath = m_dir.filePath(QStringLiteral("cable-%1-%2.report")
                                                      .arg(rowTag(), QTest::currentDataTag()));
    QStringList arguments{QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--report"), reportPath,
                          QStringLiteral("--") + cable, QStringLiteral("2:%1").arg(atMs), QStringLiteral("--")};
    arguments += runner + hotplugOptions();
    const TestbedRun run = runTestbed(arguments);
    const bool dialog = runner.contains(kDialog);
    QVERIFY2(run.exitCode == (dialog ? 1 : 0), qPrintable(run.out + run.err));
    if (dialog) {
        QVERIFY2(run.out.contains(QLatin1String("status Completed!")), qPrintable(run.out));
        QVERIFY2(!run.out.contains(QLatin1String(" box ")), qPrintable(run.out));
    } else {
        QVERIFY2(run.out.endsWith(kCompleted), qPrintable(run.out));
    }

    Report report;
    QVERIFY(readReport(reportPath, &report));
    const DeviceReport first = report.devices.value(1);
    QCOMPARE(first.mode, QStringLiteral("normal"));
    QCOMPARE(first.versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.04"));
    QCOMPARE(firstSectorNotInFlash(first), -1);
    const DeviceReport second = report.devices.value(2);
    QCOMPARE(second.mode, QStringLiteral("normal"));
    QCOMPARE(second.versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.03"));
    QVERIFY(second.flash.isEmpty());
    QCOMPARE(second.misdirectedBytes, 0);
}

// Another run updating 1-2 is killed while its device enters update mode; a run started meanwhile,
// while 1-2 is away, takes 1-1 and must not move on to 1-2 when 1-1 is away in its turn.
void TestUsbFollow::aKilledRunsDeviceIsNotTakenOver()
{
    const QString reportPath = m_dir.filePath(QStringLiteral("killed-%1.report").arg(rowTag()));
    const QString firstOut = m_dir.filePath(QStringLiteral("killed-%1.out").arg(rowTag()));
    const QString script = QStringLiteral(
            "\"$0\" update --device 1-2 %1 > '%2' 2>&1 & first=$!\n"
            "n=0; until grep -q 'Starting...' '%2'; do n=$((n+1)); [ $n -lt 600 ] || exit 90; sleep 0.05; done\n"
            "\"$0\" update %1 & second=$!\n"
            "sleep 0.4; kill -9 $first; wait $second\n").arg(hotplugOptions().join(QLatin1Char(' ')), firstOut);
    const TestbedRun run = runTestbed({QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--report"),
                                       reportPath, QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                       script, kUpdate});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.endsWith(kCompleted), qPrintable(run.out));
    Report report;
    QVERIFY(readReport(reportPath, &report));
    QCOMPARE(report.devices.value(1).mode, QStringLiteral("normal"));
    QCOMPARE(firstSectorNotInFlash(report.devices.value(1)), -1);
    // The killed run's device stays as that run left it: in update mode, and unwritten.
    QCOMPARE(report.devices.value(2).mode, QStringLiteral("update"));
    QVERIFY(report.devices.value(2).flash.isEmpty());
    QCOMPARE(report.devices.value(2).misdirectedBytes, 0);
}

void TestUsbFollow::onlyAConfirmedUpdateIsCompleted_data()
{
    QTest::addColumn<QStringList>("options"); // the testbed's
    QTest::addColumn<bool>("viaDialog");
    // Why the device did not confirm the update, with hotplug and without; empty: it completes.
    QTest::addColumn<QString>("doubt");
    QTest::addColumn<QString>("doubtWithoutHotplug");
    QTest::addColumn<QString>("mode"); // the device's, at the end

    // The restart request is the embedded image's 244th message, and the versions after it the
    // 245th. Without hotplug, the device still in update mode gives itself away by the area it has
    // not finished; with it, by never leaving.
    for (const char *kind : {"error", "stall", "short"}) {
        const QStringList fault{QStringLiteral("--sim-fault"), QStringLiteral("%1:out:244").arg(QLatin1String(kind))};
        QTest::addRow("restart request lost (%s)", kind)
                << fault << false << "it did not restart" << "it reports no version for MAIN" << "update";
    }
    QTest::newRow("restart request lost, dialog")
            << QStringList{QStringLiteral("--sim-fault"), QStringLiteral("error:out:244")} << true
            << "it did not restart" << "it reports no version for MAIN" << "update";
    // Found the moment it is back, the device is asked again; the searches alone ask once.
    QTest::newRow("versions request after the restart lost")
            << QStringList{QStringLiteral("--sim-fault"), QStringLiteral("error:out:245")} << false << ""
            << "it did not report its versions" << "normal";
    const QStringList slow{QStringLiteral("--sim-ready-ms"), QStringLiteral("4500")};
    QTest::newRow("device listening 4.5 s after it is back") << slow << false << "" << "" << "normal";
    QTest::newRow("device listening 4.5 s after it is back, dialog") << slow << true << "" << "" << "normal";
}

void TestUsbFollow::onlyAConfirmedUpdateIsCompleted()
{
    QFETCH(QStringList, options);
    QFETCH(bool, viaDialog);
    QFETCH(QString, doubt);
    QFETCH(QString, doubtWithoutHotplug);
    QFETCH(QString, mode);
    if (!rowHotplug())
        doubt = doubtWithoutHotplug;
    const QString reportPath = m_dir.filePath(QStringLiteral("confirm-%1-%2.report")
                                                      .arg(rowTag(), QTest::currentDataTag()));
    QStringList arguments = QStringList{QStringLiteral("--report"), reportPath} + options;
    arguments << QStringLiteral("--");
    arguments += viaDialog ? dialog() : QStringList{kUpdate, QStringLiteral("update")};
    arguments += hotplugOptions();
    const TestbedRun run = runTestbed(arguments);

    if (viaDialog) {
        QCOMPARE(run.exitCode, 1); // the dialog's end after any run
        QVERIFY2(run.out.contains(QLatin1String("status Completed!")) == doubt.isEmpty(), qPrintable(run.out));
        if (!doubt.isEmpty())
            QVERIFY2(run.out.contains(QLatin1String(" box-detail ") + kUnconfirmed.arg(doubt).trimmed()),
                     qPrintable(run.out));
    } else if (doubt.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(run.out.endsWith(kCompleted), qPrintable(run.out));
    } else {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.out.endsWith(QLatin1String("Rebooting...\n")), qPrintable(run.out));
        QVERIFY2(run.err.endsWith(kUnconfirmed.arg(doubt)), qPrintable(run.err));
    }
    Report report;
    QVERIFY(readReport(reportPath, &report));
    QCOMPARE(report.devices.value(1).mode, mode);
}

// A forced update killed while its device enters update mode leaves versions that look right; the
// next run still writes the device and brings it back into its firmware.
void TestUsbFollow::anUnconfirmedUpdateIsFinishedNextTime()
{
    const QString reportPath = m_dir.filePath(QStringLiteral("unconfirmed-%1.report").arg(rowTag()));
    const QString options = hotplugOptions().join(QLatin1Char(' '));
    const QString script = QStringLiteral("\"$0\" update --force %1 >/dev/null & p=$!; sleep 1; kill -9 $p; sleep 2; "
                                          "\"$0\" update %1").arg(options);
    const TestbedRun run = runTestbed({QStringLiteral("--sim-version"), QStringLiteral("MAIN=V1.04"),
                                       QStringLiteral("--report"), reportPath, QStringLiteral("--"), QStringLiteral("sh"),
                                       QStringLiteral("-c"), script, kUpdate});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(QLatin1String("  MAIN (KT48xvLQ): V1.04 -> V1.04\n")), qPrintable(run.out));
    QVERIFY2(run.out.endsWith(kCompleted), qPrintable(run.out));
    Report report;
    QVERIFY(readReport(reportPath, &report));
    QCOMPARE(report.devices.value(1).mode, QStringLiteral("normal"));
    QCOMPARE(firstSectorNotInFlash(report.devices.value(1)), -1);
}

QTEST_GUILESS_MAIN(TestUsbFollow)
#include "tst_usbfollow.moc"
