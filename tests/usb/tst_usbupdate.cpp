// The product on emulated USB: kt48xvlq-update and the dialog, unmodified, reach the simulated
// device through the USB driver, libusb and the testbed's bus.
#include "app/cli/exitcodes.h"
#include "app/updatertexts.h"
#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "image/updatefile.h"
#include "testbedreport.h"
#include "testbedrun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// The paths come from the build as macros and have to be string literals, since QStringLiteral
// pastes them into the program at compile time. The testbed is the program the tests start; the
// other programs are handed to it after "--".
const QString kTestbed = QStringLiteral(KT_USBTESTBED);
const QString kUpdate = QStringLiteral(KT_UPDATE);
const QString kDialog = QStringLiteral(KT_DIALOG_PROBE);
const QString kRecords = QStringLiteral(KT_RECORDS);

// Compared with endsWith(), so other lines may come before it on the error stream, but nothing may
// follow it. The last line break is part of the match.
const QString kUpdateFailed = QStringLiteral(
        "Error: Update failed.\nPlease check the connection and reboot this software,\nThen try again.\n");

using Run = TestbedRun;

// With checkLeaks, builds with the address sanitizer also look for leaks in both processes.
Run runTestbed(const QStringList &arguments, bool checkLeaks = false)
{
    // The testbed gets a changed copy of this process's environment, which leaves the test's own
    // as it was. The offscreen platform lets the dialog run where there is no display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (checkLeaks) {
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        // Options already set are kept and the new one goes last, after a colon: "halt_on_error=0"
        // becomes "halt_on_error=0:detect_leaks=1", and an empty value becomes just
        // "detect_leaks=1". A colon in front of nothing is avoided.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=1"));
    }
    return runTestbedAt(kTestbed, arguments, environment);
}

} // namespace

// Runs the real programs as child processes of the testbed and judges them from outside: by exit
// code, by the exact text on both streams and, where a device is written, by the report the
// testbed leaves about the simulated devices. Arguments before "--" shape the simulated bus, those
// after it are the command to run on it. Qt Test calls the slots in the order declared here and
// repeats a slot for each row of its _data partner. The slots share no state but the temporary
// folder, so each can run alone.
class TestUsbUpdate : public QObject
{
    Q_OBJECT

private slots:
    void wholeUpdate_data();
    void wholeUpdate();
    void hotplugFindsTheDeviceWhenItIsBack_data();
    void hotplugFindsTheDeviceWhenItIsBack();
    void wholeUpdateOnDescribedDevices_data();
    void wholeUpdateOnDescribedDevices();
    void realLayoutsChooseTheirPorts_data();
    void realLayoutsChooseTheirPorts();
    void wholeUpdateWithTheDialog();
    void interruptWhileWritingIsRefused();
    void unpluggedDuringTransfer();
    void attachedButCannotBeOpened_data();
    void attachedButCannotBeOpened();
    void aDeviceWithoutAPortSaysWhy();
    void theChoiceIsShownInJson();
    void aPersonChoosesTheInterface_data();
    void aPersonChoosesTheInterface();
    void twoDevicesAreToldApart();
    void recordsTellDevicesApart();
    void aSecondUpdaterIsToldInUse_data();
    void aSecondUpdaterIsToldInUse();
    void whatOthersPutAtTheLock_data();
    void whatOthersPutAtTheLock();
    void theDialogKeepsTheDeviceFromTheCommandLine();

private:
    // Made with the test object and deleted with it, so it holds reports, logs and converted
    // descriptors for the whole run. File names must differ between processes that write at the
    // same time, as the two updaters of aSecondUpdaterIsToldInUse do.
    QTemporaryDir m_dir;
};

void TestUsbUpdate::wholeUpdate_data()
{
    // These options land before "--", so they change only the simulated device. The updater's
    // command line is the same in each row, and it has to find the right interface by itself.
    QTest::addColumn<QStringList>("options");
    QTest::newRow("vendor interface") << QStringList{QStringLiteral("--interface"), QStringLiteral("vendor")};
    QTest::newRow("USB-MIDI interface") << QStringList{QStringLiteral("--interface"), QStringLiteral("midi")};
    QTest::newRow("USB-MIDI, replies cut and joined")
            << QStringList{QStringLiteral("--interface"), QStringLiteral("midi"), QStringLiteral("--sim-chunk"),
                           QStringLiteral("7")};
}

void TestUsbUpdate::wholeUpdate()
{
    QFETCH(QStringList, options);
    const QString reportPath = m_dir.filePath(QStringLiteral("update.report"));
    const QString logPath = m_dir.filePath(QStringLiteral("host.log"));

    // The device log here is the USB driver's own, written by the updater.
    const Run run = runTestbed(options + QStringList{QStringLiteral("--report"), reportPath, QStringLiteral("--"), kUpdate,
                                                     QStringLiteral("update"), QStringLiteral("--device-log"), logPath});
    // The exit code comes first because its failure prints the error stream, which usually tells
    // more than a missing line in the output would.
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QLatin1String("Completed!\nDevice areas:\n  BOOT: V1.00\n  MAIN: V1.04\n")),
             qPrintable(run.out));
    // A complete update says nothing on the error stream, so a mere warning fails the test too.
    QCOMPARE(run.err, QString());

    Report report;
    QVERIFY(readReport(reportPath, &report));
    const DeviceReport device = report.devices.value(1);
    QCOMPARE(device.mode, QStringLiteral("normal"));
    QCOMPARE(device.versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.04"));
    // -1 is the answer when no sector is missing. The version strings alone would not show a
    // sector that was lost on the way.
    QCOMPARE(firstSectorNotInFlash(device), -1);
    // A gap runs from a reply to the next block request, so the count depends on the size of the
    // image. An image with another number of blocks needs a new number here and in the message
    // counts below. The times are only printed, so a slow machine does not fail the test.
    QCOMPARE(report.blockGaps, 208);
    qInfo("host time from a reply to the next block request: median %.0f us, largest %.0f us",
          report.medianUs, report.maxUs);

    // Every message the updater exchanged, in both directions, in the simulator's log form.
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromLatin1(log.readAll());
    // One entry is a number, a direction and a whole System Exclusive message in capital hex, from
    // F0 to F7: "12 H>D F0 43 F7" matches, the same without F7 does not. It also holds in the row
    // with cut replies, so the log must show messages put together again, not the pieces as they
    // came in.
    const QRegularExpression line(QStringLiteral("^\\d+ (H>D|D>H) F0( [0-9A-F]{2})* F7$"));
    // Besides the messages, a clean run notes only the device leaving and coming back at its two
    // restarts, into update mode and out of it.
    const QRegularExpression departure(QStringLiteral("^\\d+ -- reading from the device ended: the device is gone$"));
    const QRegularExpression leftOrArrived(QStringLiteral("^\\d+ -- device (left|arrived)$"));
    int toDevice = 0;
    int fromDevice = 0;
    QStringList comings;
    // Entries about the device leaving and coming back are taken out first. Whatever remains has
    // to be a message, so a new kind of note in the driver's log fails here until it is given a
    // pattern of its own.
    for (const QString &entry : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (departure.match(entry).hasMatch())
            continue;
        if (const QRegularExpressionMatch match = leftOrArrived.match(entry); match.hasMatch()) {
            comings << match.captured(1);
            continue;
        }
        // Both sides of the conditional below are variables, so it yields the counter itself and
        // the += changes the chosen one.
        QVERIFY2(line.match(entry).hasMatch(), qPrintable(entry));
        (entry.contains(QLatin1String(" H>D ")) ? toDevice : fromDevice) += 1;
    }
    // Strictly more than the number of block gaps, because starting, version queries and restarts
    // add messages to those that carry blocks.
    QVERIFY2(toDevice > 208 && fromDevice > 208, qPrintable(QStringLiteral("%1 %2").arg(toDevice).arg(fromDevice)));
    // The order counts as well as the number: a second "left" before the first "arrived" would
    // mean that a return was missed.
    QCOMPARE(comings, QStringList({"left", "arrived", "left", "arrived"}));
}

void TestUsbUpdate::hotplugFindsTheDeviceWhenItIsBack_data()
{
    QTest::addColumn<bool>("hotplug");
    QTest::newRow("hotplug") << true;
    QTest::newRow("no hotplug") << false;
}

// libusb's hotplug, as umockdev delivers it, reaches the engine: it hears of the device leaving
// and coming back at both restarts. Without hotplug it hears nothing and still finds the device.
void TestUsbUpdate::hotplugFindsTheDeviceWhenItIsBack()
{
    QFETCH(bool, hotplug);
    // The options after the command are the updater's own. --verbose puts its trace on the error
    // stream, which is why this test reads the trace from there and does not ask for that stream
    // to be empty.
    QStringList update{QStringLiteral("--"), kUpdate, QStringLiteral("update"), QStringLiteral("--verbose")};
    if (!hotplug)
        update << QStringLiteral("--usb-no-hotplug");
    const Run run = runTestbed(update);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QLatin1String("Completed!\nDevice areas:\n  BOOT: V1.00\n  MAIN: V1.04\n")),
             qPrintable(run.out));
    const QStringList trace = run.err.split(QLatin1Char('\n'));
    // count() compares whole lines, so a trace line with anything more in it is not counted. With
    // hotplug there is one departure for each of the two restarts; without it there must be none,
    // though the update above has still completed.
    QCOMPARE(trace.count(QStringLiteral("<--- device left")), hotplug ? 2 : 0);
    QCOMPARE(trace.count(QStringLiteral("<--- device arrived")), hotplug ? 2 : 0);
}

void TestUsbUpdate::wholeUpdateOnDescribedDevices_data()
{
    QTest::addColumn<QString>("fixture"); // a .hex of ours, or a real device's binary descriptors
    QTest::addColumn<QStringList>("options");
    // Added at the very end of the command line, behind "update", while the options column goes in
    // front of "--".
    QTest::addColumn<QStringList>("updaterOptions");
    // A false row expects a failure of one kind: exit code 1, bytes sent to endpoints the device
    // does not listen on, and nothing in flash.
    QTest::addColumn<bool>("updates");

    QTest::newRow("USB-MIDI on interrupt endpoints") << QStringLiteral("midi-interrupt.hex") << QStringList() << QStringList() << true;
    QTest::newRow("vendor class with USB-MIDI descriptors, replies cut and joined")
            << QStringLiteral("vendor-midi.hex") << QStringList{QStringLiteral("--sim-chunk"), QStringLiteral("7")}
            << QStringList() << true;
    // The raw pair comes first but the MIDI interface is taken before it: nothing may reach the pair.
    QTest::newRow("raw vendor pair ahead of USB-MIDI") << QStringLiteral("raw-before-midi.hex") << QStringList()
                                                       << QStringList() << true;
    // A USB interface starts in setting 0, which has no such pair here. The updater must select
    // setting 1 before its first transfer, or there is no endpoint to write to.
    QTest::newRow("USB-MIDI pair in setting 1 only") << QStringLiteral("midi-alt-setting.hex") << QStringList()
                                                     << QStringList() << true;
    // The device listens where the updater does not write: its request is counted, and it fails,
    // until a person names the interface.
    const QStringList onRawPair{QStringLiteral("--protocol-interface"), QStringLiteral("0")};
    QTest::newRow("device listening on the raw pair") << QStringLiteral("raw-before-midi.hex") << onRawPair
                                                      << QStringList() << false;
    // The same device as in the row above. Only the named interface differs, so the two rows
    // together show that the choice by hand is what makes the update succeed.
    QTest::newRow("device listening on the raw pair, named by a person")
            << QStringLiteral("raw-before-midi.hex") << onRawPair
            << QStringList{QStringLiteral("--usb-interface"), QStringLiteral("0")} << true;
    // Names that do not end in .hex are binary files already and are passed to the testbed from
    // the source folder as they are.
    QTest::newRow("real mixer: USB-MIDI with an interrupt OUT")
            << QStringLiteral("real/class-midi-interrupt-out-mixer.descriptors") << QStringList() << QStringList() << true;
    QTest::newRow("real recorder: vendor class with USB-MIDI descriptors")
            << QStringLiteral("real/vendor-midi-class-descriptors-recorder.descriptors") << QStringList() << QStringList()
            << true;
}

void TestUsbUpdate::wholeUpdateOnDescribedDevices()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, options);
    QFETCH(QStringList, updaterOptions);
    QFETCH(bool, updates);
    QString descriptors = QStringLiteral(KT_USB_TEST_DATA "/") + fixture;
    // A .hex fixture is text and must become binary before the testbed can take it.
    // "midi-interrupt.hex" is written to the temporary folder as "midi-interrupt.hex.bin", and
    // that path replaces the one set above.
    if (fixture.endsWith(QLatin1String(".hex"))) {
        descriptors = m_dir.filePath(fixture + QStringLiteral(".bin"));
        QVERIFY(writeDescriptorFixture(fixture, descriptors));
    }
    const QString reportPath = m_dir.filePath(QStringLiteral("described.report"));

    const Run run = runTestbed(options + QStringList{QStringLiteral("--descriptors"), descriptors, QStringLiteral("--report"),
                                                     reportPath, QStringLiteral("--"), kUpdate, QStringLiteral("update")}
                               + updaterOptions);
    Report report;
    // Read before the rows part, as the failing ones need the report too: it alone tells what
    // reached the device.
    QVERIFY(readReport(reportPath, &report));
    const DeviceReport device = report.devices.value(1);
    if (!updates) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.endsWith(kUpdateFailed), qPrintable(run.err));
        // More than zero bytes proves that the updater found the device and wrote to the wrong
        // pair. Without this check, a device that was never found would pass as the expected
        // failure.
        QVERIFY2(device.misdirectedBytes > 0, qPrintable(QString::number(device.misdirectedBytes)));
        QVERIFY(device.flash.isEmpty());
        return;
    }
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QLatin1String("Completed!")), qPrintable(run.out));
    // QCOMPARE wants the same type on both sides, hence the qint64. Zero means that no byte went
    // to a pair the device does not listen on, not even as a trial before the right one was
    // chosen.
    QCOMPARE(device.misdirectedBytes, qint64(0));
    QCOMPARE(device.mode, QStringLiteral("normal"));
    QCOMPARE(device.versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.04"));
    QCOMPARE(firstSectorNotInFlash(device), -1);
}

// Published descriptors of real devices, each file's ports worked out by hand (data/real/README).
void TestUsbUpdate::realLayoutsChooseTheirPorts_data()
{
    QTest::addColumn<QString>("descriptors");
    QTest::addColumn<QString>("ports"); // most certain first, "-" for none

    QFile expected(QStringLiteral(KT_USB_TEST_DATA "/real/expected.tsv"));
    QVERIFY(expected.open(QIODevice::ReadOnly | QIODevice::Text));
    while (!expected.atEnd()) {
        // A line is a name, a tab and the ports: "x", tab, "2/0 midi" becomes row x with the file
        // real/x.descriptors. trimmed() takes off the line break, but an empty last field would go
        // with it and leave one field, which the check below refuses. A device without ports
        // therefore needs its "-".
        const QStringList fields = QString::fromUtf8(expected.readLine()).trimmed().split(QLatin1Char('\t'));
        QVERIFY(fields.size() == 2);
        QTest::newRow(qPrintable(fields[0]))
                << QStringLiteral(KT_USB_TEST_DATA "/real/%1.descriptors").arg(fields[0]) << fields[1];
    }
}

void TestUsbUpdate::realLayoutsChooseTheirPorts()
{
    QFETCH(QString, descriptors);
    QFETCH(QString, ports);

    const Run run = runTestbed({QStringLiteral("--descriptors"), descriptors, QStringLiteral("--"), kUpdate,
                                QStringLiteral("devices"), QStringLiteral("--verbose"), QStringLiteral("--json")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QJsonArray devices = QJsonDocument::fromJson(run.out.toUtf8())[QStringLiteral("devices")].toArray();
    // Has to come before the uses of devices[0], which would otherwise quietly read undefined
    // values from an empty or broken answer.
    QCOMPARE(devices.size(), 1);
    // Keyed by port number, so the values come out with port 1 first whatever the order of the
    // interfaces. If interface 0 is port 2 with raw framing and interface 2 is port 1 with midi,
    // both in setting 0, the text is "2/0 midi; 0/0 raw".
    QMap<int, QString> chosen;
    for (const QJsonValue &setting : devices[0][QStringLiteral("usb")][QStringLiteral("interfaces")].toArray()) {
        // Audio class descriptors share their types with USB-MIDI's: they name no jacks or cables.
        if (setting[QStringLiteral("kind")].toString().startsWith(QLatin1String("audio"))) {
            QCOMPARE(setting[QStringLiteral("jacks")].toArray().size(), 0);
            for (const QJsonValue &endpoint : setting[QStringLiteral("endpoints")].toArray())
                QCOMPARE(endpoint[QStringLiteral("cableJacks")].toArray().size(), 0);
        }
        // JSON numbers are doubles in Qt, so this asks whether there is a port number at all.
        // toInt() alone would turn a missing one into 0 and enter it as a port.
        if (setting[QStringLiteral("port")].isDouble()) {
            chosen.insert(setting[QStringLiteral("port")].toInt(),
                          QStringLiteral("%1/%2 %3").arg(setting[QStringLiteral("interface")].toInt())
                                  .arg(setting[QStringLiteral("alternateSetting")].toInt())
                                  .arg(setting[QStringLiteral("framing")].toString()));
        }
    }
    QCOMPARE(chosen.isEmpty() ? QStringLiteral("-") : QStringList(chosen.values()).join(QStringLiteral("; ")), ports);
    // A device without a port says why, and is never opened.
    QCOMPARE(devices[0][QStringLiteral("canOpen")].toBool(), !chosen.isEmpty());
}

void TestUsbUpdate::wholeUpdateWithTheDialog()
{
    const QString reportPath = m_dir.filePath(QStringLiteral("dialog.report"));
    // The widgets' threads live in the uninstrumented Qt libraries, which the thread sanitizer
    // reads as races; like the other front-end tests, the dialog's own process is not judged by it.
    const QString tsan = qEnvironmentVariable("TSAN_OPTIONS");
    // Given to env as a single argument, so the space between the options needs no quoting.
    // "halt_on_error=1" becomes "TSAN_OPTIONS=halt_on_error=1 report_bugs=0". Only the dialog
    // started by env sees the change; the testbed keeps the options it was started with.
    const QString quietTsan = QStringLiteral("TSAN_OPTIONS=") + tsan + (tsan.isEmpty() ? "" : " ") + QStringLiteral("report_bugs=0");
    const Run run = runTestbed({QStringLiteral("--report"), reportPath, QStringLiteral("--"), QStringLiteral("env"),
                                quietTsan, kDialog, QStringLiteral("--probe-usb"), QStringLiteral("-r"),
                                QStringLiteral("--probe-close-when-done")});
    // The code tells only that the dialog has closed in the usual way. Whether the update worked
    // is decided by the status line and by the report below.
    QVERIFY2(run.exitCode == 1, qPrintable(run.out + run.err)); // the dialog's normal end
    QVERIFY2(run.out.contains(QLatin1String("status Completed!")), qPrintable(run.out));
    QVERIFY2(run.out.contains(QLatin1String("V1.04")), qPrintable(run.out));
    QVERIFY2(!run.out.contains(QLatin1String(" box ")), qPrintable(run.out));

    Report report;
    QVERIFY(readReport(reportPath, &report));
    QCOMPARE(report.devices.value(1).versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.04"));
    QCOMPARE(firstSectorNotInFlash(report.devices.value(1)), -1);
}

void TestUsbUpdate::interruptWhileWritingIsRefused()
{
    // The testbed hands the signals on to the updater, as a terminal would to its process group.
    const QString reportPath = m_dir.filePath(QStringLiteral("interrupted.report"));
    // runTestbed() returns only when the run is over, so this test holds the process itself to be
    // able to signal it in the middle of writing.
    QProcess testbed;
    testbed.start(kTestbed, {QStringLiteral("--report"), reportPath, QStringLiteral("--"), kUpdate, QStringLiteral("update")});
    QVERIFY(testbed.waitForStarted());
    QString out;
    // The output may arrive in pieces that split a line, so it is gathered and searched as a
    // whole. The loop also ends when the testbed finishes or stays silent for 60 seconds; the
    // check after it tells these cases from the wanted one.
    while (!out.contains(QLatin1String("Progress: 10%")) && testbed.waitForReadyRead(60000))
        out += QString::fromLocal8Bit(testbed.readAllStandardOutput());
    QVERIFY2(out.contains(QLatin1String("Progress: 10%")), qPrintable(out));
    QVERIFY(signalProcess(testbed, SIGINT));
    // An updater that gives in to the interrupt needs a moment to end. Without the pause the
    // second signal could still reach it on its way out, and the check below would prove nothing.
    QTest::qWait(200);
    QVERIFY2(signalProcess(testbed, SIGTERM), "the updater stopped on the interrupt");
    QVERIFY(testbed.waitForFinished(120000));
    out += QString::fromLocal8Bit(testbed.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(testbed.readAllStandardError());
    QCOMPARE(testbed.exitCode(), 0);
    // The whole error stream is compared: one line for the interrupt, one for the termination
    // request, and nothing else.
    QCOMPARE(err, QStringLiteral("Please wait until the update process is complete.\n").repeated(2));
    QVERIFY2(out.contains(QLatin1String("Completed!")), qPrintable(out));
    Report report;
    QVERIFY(readReport(reportPath, &report));
    QCOMPARE(firstSectorNotInFlash(report.devices.value(1)), -1);
}

void TestUsbUpdate::unpluggedDuringTransfer()
{
    // The device leaves the bus for good instead of answering the 50th block.
    const Run run = runTestbed({QStringLiteral("--sim-fault"), QStringLiteral("vanish:7:50"), QStringLiteral("--"),
                                kUpdate, QStringLiteral("update")},
                               true);
    // The leak check was asked for because this run ends in the middle of a transfer, where
    // cleaning up takes another path than after a finished update.
    QCOMPARE(run.exitCode, 1);
    // Shows that the updater got as far as writing. A failure before that would end with the same
    // error text.
    QVERIFY2(run.out.contains(QLatin1String("Executing...")), qPrintable(run.out));
    QVERIFY2(!run.out.contains(QLatin1String("Completed!")), qPrintable(run.out));
    QVERIFY2(run.err.endsWith(kUpdateFailed), qPrintable(run.err));
}

void TestUsbUpdate::attachedButCannotBeOpened_data()
{
    QTest::addColumn<QString>("option");
    // Only the beginning of the message is compared with this, so what follows the cause may be
    // worded freely.
    QTest::addColumn<QString>("cause");
    QTest::newRow("no permission") << QStringLiteral("--no-access")
                                   << QStringLiteral("this user may not open it. Install the udev rule");
    QTest::newRow("held by another program") << QStringLiteral("--hold")
                                             << QStringLiteral("another program is using it. Close that program");
}

void TestUsbUpdate::attachedButCannotBeOpened()
{
    QFETCH(QString, option);
    QFETCH(QString, cause);
    // Reading the versions and writing an update must fail alike, with the same code and the same
    // words.
    for (const char *command : {"versions", "update"}) {
        const Run run = runTestbed({option, QStringLiteral("--"), kUpdate, QLatin1String(command)});
        QCOMPARE(run.exitCode, 6);
        // One line, which does not say the device is missing when it is there.
        QCOMPARE(run.err.count(QLatin1Char('\n')), 1);
        QVERIFY2(run.err.startsWith(QLatin1String("Error: The KT48xvLQ could not be opened: ") + cause), qPrintable(run.err));
        // No output at all means that the update did not even announce its start.
        QCOMPARE(run.out, QString());
    }
}

void TestUsbUpdate::recordsTellDevicesApart()
{
    // Listed by where they are plugged in, each with its serial number.
    const Run run = runTestbed({QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--interface"),
                                QStringLiteral("midi"), QStringLiteral("--"), kRecords});
    // The text is compared as a whole, so the order is tested too: 1-1 has to come before 1-2.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("1-1 KT0001 0499:170f ports 1\n1-2 KT0002 0499:170f ports 1\n"));
}

void TestUsbUpdate::aDeviceWithoutAPortSaysWhy()
{
    // Ends with "--", so each run below only adds the command to start on the same simulated
    // device.
    const QStringList layout{QStringLiteral("--interface"), QStringLiteral("two-pairs"), QStringLiteral("--")};
    const Run records = runTestbed(layout + QStringList{kRecords});
    QCOMPARE(records.exitCode, 0);
    QCOMPARE(records.out, QStringLiteral("1-1 KT0001 0499:170f ports 0\n"));

    const Run listed = runTestbed(layout + QStringList{kUpdate, QStringLiteral("devices"), QStringLiteral("--verbose")});
    // Listing counts as a success even if the device in the list cannot be opened. The failing
    // exit code is left to the commands that need to open it, such as versions below.
    QCOMPARE(listed.exitCode, 0);
    QCOMPARE(listed.out, QStringLiteral("  1-1           serial KT0001  cannot be opened: no interface of this device "
                                        "speaks MIDI in a form this program knows\n"
                                        "    interface 0, setting 0: vendor-specific (class 0xff, subclass 0x00)\n"
                                        "      endpoint 0x81: IN, bulk, 64 bytes\n"
                                        "      endpoint 0x01: OUT, bulk, 64 bytes\n"
                                        "      endpoint 0x82: IN, bulk, 64 bytes\n"
                                        "      endpoint 0x02: OUT, bulk, 64 bytes\n"
                                        "      not a port: it has 2 IN and 2 OUT endpoints; a port needs one of each\n"));

    // The update tells the same, rather than that nothing is attached.
    const Run versions = runTestbed(layout + QStringList{kUpdate, QStringLiteral("versions")});
    // Converted to int because QCOMPARE takes only two values of the same type.
    QCOMPARE(versions.exitCode, int(kExitCannotOpen));
    QCOMPARE(versions.err, QStringLiteral("Error: %1\n").arg(QLatin1String(UpdaterTexts::kCauseNoUsableInterface)));
}

void TestUsbUpdate::theChoiceIsShownInJson()
{
    const Run run = runTestbed({QStringLiteral("--interface"), QStringLiteral("both"), QStringLiteral("--"), kUpdate,
                                QStringLiteral("devices"), QStringLiteral("--verbose"), QStringLiteral("--json")});
    QCOMPARE(run.exitCode, 0);
    const QJsonArray devices = QJsonDocument::fromJson(run.out.toUtf8())[QStringLiteral("devices")].toArray();
    QCOMPARE(devices.size(), 1);
    const QJsonArray settings = devices[0][QStringLiteral("usb")][QStringLiteral("interfaces")].toArray();
    QStringList said;
    for (const QJsonValue &setting : settings) {
        // A setting carries either a framing or a reason, and a missing value reads as an empty
        // string, so joining them gives whichever is there. In the same way a missing port reads
        // as 0, which therefore stands for "no port" in the expected text.
        said << QStringLiteral("%1 %2 %3").arg(setting[QStringLiteral("interface")].toInt())
                        .arg(setting[QStringLiteral("port")].toInt())
                        .arg(setting[QStringLiteral("framing")].toString() + setting[QStringLiteral("reason")].toString());
    }
    // Port 1 is the first choice: MIDI on interface 2 goes ahead of the raw pair on interface 0,
    // though that one comes first in the descriptors. The extra parentheses keep the macro from
    // splitting the braced list at its commas.
    QCOMPARE(said, (QStringList{"0 2 raw", "1 0 it is neither USB-MIDI streaming nor vendor-specific", "2 1 midi"}));
    const QJsonObject out = settings[2][QStringLiteral("endpoints")][0].toObject();
    // Objects are equal only if they have the same keys and values, so a key added to the output
    // has to be added here. The order of the keys does not matter.
    QCOMPARE(out, (QJsonObject{{"address", 0x01}, {"direction", "out"}, {"transfer", "bulk"}, {"maxPacketSize", 64},
                               {"cableJacks", QJsonArray{1}}}));
}

void TestUsbUpdate::aPersonChoosesTheInterface_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");

    // The layout: a vendor pair that stalls at 0, audio control at 1, the answering MIDI at 2.
    QTest::newRow("the MIDI interface") << "2" << 0 << "";
    QTest::newRow("an interface without endpoints") << "1" << int(kExitUsage)
        << "kt48xvlq-update: interface 1 of the KT48xvLQ at 1-1 is no port: it has 0 IN and 0 OUT endpoints; a port "
           "needs one of each; kt48xvlq-update devices --verbose lists its interfaces. Try --help.\n";
    // A framing after the colon does not hide the missing interface: the message names only the
    // number, 7.
    QTest::newRow("an interface it does not have") << "7:midi" << int(kExitUsage)
        << "kt48xvlq-update: the KT48xvLQ at 1-1 has no interface 7; kt48xvlq-update devices --verbose lists its "
           "interfaces. Try --help.\n";
}

void TestUsbUpdate::aPersonChoosesTheInterface()
{
    QFETCH(QString, choice);
    QFETCH(int, exitCode);
    QFETCH(QString, err);

    const Run run = runTestbed({QStringLiteral("--interface"), QStringLiteral("both"), QStringLiteral("--"), kUpdate,
                                QStringLiteral("versions"), QStringLiteral("--usb-interface"), choice});
    QCOMPARE(run.exitCode, exitCode);
    // The text matters only for a refusal. For the row that succeeds the err column is empty and
    // is not compared.
    if (exitCode != 0)
        QCOMPARE(run.err, err);
}

void TestUsbUpdate::twoDevicesAreToldApart()
{
    const Run listed = runTestbed({QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--"), kUpdate,
                                   QStringLiteral("devices")});
    // Two devices are no error for a mere listing. Only the update below, which has to pick one,
    // refuses.
    QCOMPARE(listed.exitCode, 0);
    QCOMPARE(listed.out, QStringLiteral("  1-1           serial KT0001  can be opened\n"
                                        "  1-2           serial KT0002  can be opened\n"));

    // Which one to write is never guessed.
    const QString refusedReport = m_dir.filePath(QStringLiteral("two-refused.report"));
    const Run refused = runTestbed({QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--report"),
                                    refusedReport, QStringLiteral("--"), kUpdate, QStringLiteral("update")});
    QCOMPARE(refused.exitCode, 2);
    QCOMPARE(refused.err, QStringLiteral("kt48xvlq-update: 2 KT48xvLQ devices are attached; choose one with "
                                         "--device PATH. Try --help.\n"
                                         "  1-1           serial KT0001\n"
                                         "  1-2           serial KT0002\n"));
    // The refusal comes before anything is announced, and the report then confirms that neither
    // device was written.
    QCOMPARE(refused.out, QString());
    Report untouched;
    QVERIFY(readReport(refusedReport, &untouched));
    for (int device : {1, 2})
        QVERIFY(untouched.devices.value(device).flash.isEmpty());

    const QString reportPath = m_dir.filePath(QStringLiteral("two.report"));
    // The second device is chosen on purpose: an updater that ignored --device and took the first
    // one would fail the checks below.
    const Run run = runTestbed({QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--report"), reportPath,
                                QStringLiteral("--"), kUpdate, QStringLiteral("update"), QStringLiteral("--device"),
                                QStringLiteral("1-2")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    Report report;
    QVERIFY(readReport(reportPath, &report));
    QCOMPARE(report.devices.value(2).versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.04"));
    QCOMPARE(firstSectorNotInFlash(report.devices.value(2)), -1);
    // The other device still has the version it started with, an empty flash and its normal mode,
    // so it was neither written nor left in update mode.
    QCOMPARE(report.devices.value(1).versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.03"));
    QVERIFY(report.devices.value(1).flash.isEmpty());
    QCOMPARE(report.devices.value(1).mode, QStringLiteral("normal"));
}

void TestUsbUpdate::aSecondUpdaterIsToldInUse_data()
{
    QTest::addColumn<QString>("interface");
    // An empty text starts the second updater at once, without waiting for the first.
    QTest::addColumn<QString>("startAfter"); // the first updater's line that starts the second
    // Together, either may win; the other must be told.
    QTest::newRow("both at once") << QStringLiteral("vendor") << QString();
    // Nothing holds the device open while it re-enumerates: only the lock keeps it.
    QTest::newRow("entering update mode") << QStringLiteral("vendor") << QStringLiteral("Starting...");
    QTest::newRow("writing") << QStringLiteral("vendor") << QStringLiteral("Progress: 10%");
    // The vendor pair stays free: the second must not take it instead.
    QTest::newRow("writing, vendor interface free") << QStringLiteral("both") << QStringLiteral("Progress: 10%");
    QTest::newRow("restarting") << QStringLiteral("vendor") << QStringLiteral("Rebooting...");
}

void TestUsbUpdate::aSecondUpdaterIsToldInUse()
{
    QFETCH(QString, interface);
    QFETCH(QString, startAfter);
    // The row's name is part of the path, so no row can find an old line from the row before it.
    // The names contain spaces, which is why the script puts the paths in quotes.
    const QString outs[] = {m_dir.filePath(QStringLiteral("%1-first.out").arg(QTest::currentDataTag())),
                            m_dir.filePath(QStringLiteral("%1-second.out").arg(QTest::currentDataTag()))};
    // Looks for the line every 0.05 seconds, at most 2400 times, which is about two minutes. Exit
    // code 90 then ends the script and fails the test instead of letting it hang. If the output
    // file is not there yet, grep fails and the loop simply goes round again.
    const QString wait = startAfter.isEmpty() ? QString() : QStringLiteral(
            "n=0; until grep -q '%1' '%2'; do n=$((n+1)); [ $n -lt 2400 ] || exit 90; sleep 0.05; done\n")
            .arg(startAfter, outs[0]);
    // With sh -c, the argument after the script becomes $0, here the updater's path. The first
    // update runs in the background and its process number is kept for wait. The last line prints
    // both exit codes, first updater first, such as "0 6". As echo ends the script, its own code
    // is 0 whenever it gets that far.
    const QString script = QStringLiteral(
            "\"$0\" update > '%1' 2>&1 & first=$!\n%3"
            "\"$0\" update > '%2' 2>&1; second=$?\n"
            "wait $first; echo \"$? $second\"\n").arg(outs[0], outs[1], wait);
    const QString reportPath = m_dir.filePath(QStringLiteral("%1.report").arg(QTest::currentDataTag()));
    const Run run = runTestbed({QStringLiteral("--interface"), interface, QStringLiteral("--report"), reportPath,
                                QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script, kUpdate});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QStringList texts;
    for (const QString &path : outs) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        texts << QString::fromLocal8Bit(file.readAll());
    }
    // The codes are in the output, not in run.exitCode. "0 6" means that the first updater
    // finished and the second was turned away; "6 0" is accepted only in the row that starts both
    // at once, since otherwise the first already has the device.
    const bool firstWon = run.out == QLatin1String("0 6\n");
    QVERIFY2(firstWon || (startAfter.isEmpty() && run.out == QLatin1String("6 0\n")),
             qPrintable(run.out + texts.join(QLatin1String("\n---\n"))));
    const QString &winner = texts.at(firstWon ? 0 : 1);
    const QString &loser = texts.at(firstWon ? 1 : 0);
    QVERIFY2(winner.contains(QLatin1String("Completed!")), qPrintable(winner));
    // Both streams of an updater go into its file, so this equality also shows that the loser
    // printed nothing besides the error.
    QCOMPARE(loser, QStringLiteral("Error: The KT48xvLQ is in use by another updater. Wait until its update has ended, "
                                   "then try again.\n"));
    QVERIFY2(!loser.contains(QLatin1String("Starting...")), qPrintable(loser));

    Report report;
    QVERIFY(readReport(reportPath, &report));
    // The device must come through the contest as after an undisturbed update: back in normal
    // mode, with the new version and each sector in place.
    QCOMPARE(report.devices.value(1).mode, QStringLiteral("normal"));
    QCOMPARE(report.devices.value(1).versions.value(QStringLiteral("MAIN")), QStringLiteral("V1.04"));
    QCOMPARE(firstSectorNotInFlash(report.devices.value(1)), -1);
}

void TestUsbUpdate::whatOthersPutAtTheLock_data()
{
    QTest::addColumn<QString>("setup"); // a shell line, $L being the device's lock file
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("devicesState"); // what devices says of the device, as a pattern
    QTest::addColumn<QString>("told");         // the update's warning or error, as a pattern
    // Part of a regular expression, so the full stops are escaped. The rows put it behind their
    // own cause.
    const QString goesOn = QStringLiteral(
            ", so this run goes on without the device lock\\. Start no other updater for this KT48xvLQ until it has ended\\.");
    // Anybody may put one in /run/lock; opened as a lock, it would wait for a writer for ever.
    QTest::newRow("a FIFO") << "mkfifo \"$L\"" << 0 << "can be opened"
                            << "Warning: the lock file \\S+kt48xvlq-1-1\\.lock is not a regular file" + goesOn;
    // The target does not exist, so a program that followed the link would try to create a file at
    // a place somebody else has chosen.
    QTest::newRow("a symbolic link") << "ln -s /nonexistent \"$L\"" << 0 << "can be opened"
                                     << "Warning: the lock file \\S+ is a symbolic link" + goesOn;
    // rmdir removes only an empty folder, so it has to run before the first command has made a
    // lock file there.
    QTest::newRow("no lock folder") << "rmdir \"$KT48XVLQ_LOCK_DIR\"" << 0 << "can be opened"
                                    << "Warning: the lock folder \\S+ does not exist" + goesOn;
    // A shared lock is no updater's: named as what it is, by devices and update alike.
    const QString holder = QStringLiteral("another program, flock \\(PID [0-9]+\\),");
    // With -o the lock is not passed on to sleep, so flock itself is the holder that the messages
    // name. The loop waits until the lock is really held: the file must exist, and an attempt to
    // lock it without waiting must fail. The test for the file comes first because flock would
    // create it.
    QTest::newRow("another program's shared lock")
        << "flock -s -o \"$L\" sleep 60 & until [ -e \"$L\" ] && ! flock -n \"$L\" true; do sleep 0.05; done"
        << int(kExitCannotOpen) << "cannot be opened: " + holder + " holds its lock file"
        << "Error: The KT48xvLQ could not be opened: " + holder + " holds its lock file \\S+kt48xvlq-1-1\\.lock\\. "
           "End that program, then try again\\.";
}

// Whatever another user put at the device's lock, devices and update end by themselves and agree:
// an unusable lock is a warning, in the JSON result too, and the update goes on; a lock another
// program holds keeps the device.
void TestUsbUpdate::whatOthersPutAtTheLock()
{
    QFETCH(QString, setup);
    QFETCH(int, exitCode);
    QFETCH(QString, devicesState);
    QFETCH(QString, told);
    // The output has a fixed frame: the devices line first, then the update's warning or error,
    // its JSON result last but one, and the exit line at the end. The kill ends the lock holder of
    // the last row; the other rows have no background process, and "|| true" keeps the script's
    // code at 0 for them.
    const QString script = QStringLiteral("L=\"$KT48XVLQ_LOCK_DIR/kt48xvlq-1-1.lock\"\n%1\n"
                                          "\"$0\" devices 2>&1\n\"$0\" update --json 2>&1\necho \"exit $?\"\nkill $! 2>/dev/null || true\n")
                                   .arg(setup);
    const Run run = runTestbed({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script, kUpdate});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Four is the shortest possible output, that of a refused update. The checks below pick lines
    // by their place and rely on this.
    QVERIFY2(lines.size() >= 4, qPrintable(run.out));
    // The pattern has to cover the whole line, so text added before or after it is noticed.
    const auto matches = [](const QString &pattern, const QString &text) {
        return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
    };
    QVERIFY2(matches("  1-1 +serial \\S+  " + devicesState, lines.first()), qPrintable(run.out));
    QVERIFY2(matches(told, lines.at(1)), qPrintable(run.out));
    QCOMPARE(lines.last(), QStringLiteral("exit %1").arg(exitCode));
    const QJsonObject result = QJsonDocument::fromJson(lines.at(lines.size() - 2).toUtf8()).object();
    QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
    // The default of -1 keeps a result without an exit code from passing as 0, the code of a
    // success.
    QCOMPARE(result.value("exitCode").toInt(-1), exitCode);
    if (exitCode == kExitOk) {
        QVERIFY2(run.out.contains(QLatin1String("\"Completed!\"")), qPrintable(run.out));
        QCOMPARE(result.value("warnings").toArray().size(), 1);
        // The warning in the JSON result is word for word the printed line, with its "Warning:" in
        // front, so both must be built from the same text.
        QCOMPARE(result.value("warnings").toArray().first().toString(), lines.at(1));
    } else {
        QCOMPARE(result.value("error").toString(), lines.at(1));
        QVERIFY2(!run.out.contains(QLatin1String("Starting...")), qPrintable(run.out));
    }
}

void TestUsbUpdate::theDialogKeepsTheDeviceFromTheCommandLine()
{
    const QString dialogOut = m_dir.filePath(QStringLiteral("dialog-first.out"));
    const QString tsan = qEnvironmentVariable("TSAN_OPTIONS");
    // $0 is the dialog and $1 the updater, in the order they follow the script. The updater starts
    // only after the dialog has reported "Starting...", when it surely has the device. The
    // dialog's error stream is thrown away, so what arrives in run.err is the updater's.
    const QString script = QStringLiteral(
            "env TSAN_OPTIONS=\"%2\" \"$0\" --probe-usb -r --probe-close-when-done > '%1' 2>/dev/null & dialog=$!\n"
            "n=0; until grep -q 'status Starting...' '%1'; do n=$((n+1)); [ $n -lt 2400 ] || exit 90; sleep 0.05; done\n"
            "\"$1\" update; echo \"update $?\"\n"
            "wait $dialog; echo \"dialog $?\"\n").arg(dialogOut, tsan + (tsan.isEmpty() ? "" : " ") + QStringLiteral("report_bugs=0"));
    const Run run = runTestbed({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script, kDialog, kUpdate});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    // The updater is refused with 6 while the dialog still comes to its normal end with 1. The
    // order of the lines is fixed, because the script waits for the dialog last.
    QVERIFY2(run.out == QLatin1String("update 6\ndialog 1\n"), qPrintable(run.out + run.err));
    QVERIFY2(run.err.contains(QLatin1String("in use by another updater")), qPrintable(run.err));
    QFile file(dialogOut);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The refused updater must not have disturbed the dialog, whose update runs to its end.
    QVERIFY(file.readAll().contains("status Completed!"));
}

// A core application is enough here, as the widgets live in the dialog's own process. The tests
// can therefore run without a display.
QTEST_GUILESS_MAIN(TestUsbUpdate)
#include "tst_usbupdate.moc"
