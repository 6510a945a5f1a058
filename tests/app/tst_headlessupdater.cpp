/*
 * Tests the terminal updater from both sides: by its printed text or JSON and exit code, and by
 * what the simulated device holds afterwards. Some tests run a HeadlessUpdater in this process,
 * with reports that write into strings and a time scale of 0.1; the others start the built
 * program, because arguments, signals, kills and closed pipes need a real process. There, the
 * state file and the device log show the device once the process has gone. In this process, the
 * simulator must be installed and the finished signal watched before the updater starts.
 */
#include "app/cli/exitcodes.h"
#include "app/cli/headlessupdater.h"
#include "app/cli/jsonreport.h"
#include "app/cli/textreport.h"

#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "image/updatefile.h"
#include "messages/commandid.h"
#include "tools/udf/udfwriter.h"
#include "sim/simdriver.h"
#include "sim/simstate.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QtEndian>

#include <csignal>
#include <memory>

#include <sys/stat.h>

#include <zlib.h>

namespace {

// One run against the simulator at a tenth of real time; the exit code, or -1 if it never ended.
int runOnce(const SimConfig &config, HeadlessUpdater::Mode mode, UpdateReport &report)
{
    // Declared before the updater, so destroyed after it: the driver outlives whatever the updater
    // still holds of it.
    SimDriver simulator(config);
    simulator.install();
    HeadlessUpdater updater(mode, report);
    updater.setTimeScale(0.1);
    QSignalSpy finished(&updater, &HeadlessUpdater::finished);
    updater.start(QStringLiteral(":/KT48xvLQ_main_V104.udf"));
    // wait() counts only signals that come after it is called, so a run that ended inside start()
    // would be taken for one that never ended. The size check turns a second finished signal into
    // a failure as well.
    if (!finished.wait(60000) || finished.size() != 1)
        return -1;
    const int exitCode = finished.at(0).at(0).toInt();
    // Closes the report with the updater's own failure and cause. runs() and olderImage() do the
    // same by hand, since they need the simulator or options that runOnce does not offer.
    report.finished(exitCode, updater.failure(), updater.cause());
    return exitCode;
}

SimConfig quickConfig(const QString &fault)
{
    SimConfig config;
    // A device away for only 100 ms at a restart keeps the runs short; an empty fault leaves the
    // device undisturbed.
    config.restartDelayMs = 100;
    if (!fault.isEmpty())
        config.addFault(fault);
    return config;
}

// One run as a script sees it: what the JSON report wrote to the output.
int runAsJson(JsonReport::Form form, HeadlessUpdater::Mode mode, const QString &fault, QString *outText)
{
    // Errors go into a string that is dropped: callers judge the run by the exit code and the JSON
    // alone.
    QString errText;
    QTextStream outStream(outText), errStream(&errText);
    JsonReport report(form, outStream, errStream);
    const int exitCode = runOnce(quickConfig(fault), mode, report);
    outStream.flush();
    return exitCode;
}

// The sectors of the embedded image that the flash does not hold byte for byte.
QList<int> sectorsNotInFlash(const SimState &state)
{
    UpdateFile image;
    QList<int> missing;
    // An unreadable image gives the list {-1} rather than an empty one, so a caller that expects
    // no missing sectors fails instead of passing without having compared anything.
    if (!image.load(QStringLiteral(":/KT48xvLQ_main_V104.udf")))
        return {-1};
    for (const UFAreaData *area : image.data.areas) {
        for (const UFSector *sector : area->sectors) {
            const auto it = state.flash.find(sector->number);
            // A sector that is absent from the flash counts as missing, and so does one of another
            // length or with a single byte changed, as QByteArray compares size and content.
            if (it == state.flash.end()
                || QByteArray(reinterpret_cast<const char *>(it->second.data()), qsizetype(it->second.size())) != sector->data)
                missing.append(sector->number);
        }
    }
    return missing;
}

std::string versionOf(const SimState &state, const std::string &area)
{
    for (const SimAreaVersion &a : state.areas) {
        if (a.name == area)
            return a.version;
    }
    // Only for an area that is not listed at all. One that is listed without a version gives an
    // empty string, and killedThenRunAgain depends on telling the two apart.
    return "(none)";
}

// How imageFromAFile spoils the file it writes.
enum Damage { Undamaged, FlippedByte, SharedSector };

QString crcText(quint32 crc)
{
    // Only the digits are made upper case, as toUpper() binds to the second string: 0xAB12 becomes
    // 0x0000AB12, with a small x, as the error text prints it.
    return QStringLiteral("0x") + QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

} // namespace

// The updater for terminals: what it prints and how it exits, for each way a run can end.
class tst_HeadlessUpdater : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these slots in the order declared. Each one with a _data partner runs once for
    // every row the partner adds; the others run once.
    void runs_data();
    void runs();
    void failureEndsTheProgressBarLine();
    void olderImage_data();
    void olderImage();
    void olderInJson_data();
    void olderInJson();
    void commandLine_data();
    void commandLine();
    void stopSignalEndsTheRun_data();
    void stopSignalEndsTheRun();
    void helpAndVersionInJson_data();
    void helpAndVersionInJson();
    void jsonLines_data();
    void jsonLines();
    void jsonDocument_data();
    void jsonDocument();
    void wholeUpdateAtRealTime();
    void killedThenRunAgain_data();
    void killedThenRunAgain();
    void readerGoneWhileWritingFinishes();
    void refusedRunsStillAnswerInJson_data();
    void refusedRunsStillAnswerInJson();
    void filesThatAreNotFiles_data();
    void filesThatAreNotFiles();
    void imageFromAFile_data();
    void imageFromAFile();
    void unusableStateFileIsRefused_data();
    void unusableStateFileIsRefused();
};

void tst_HeadlessUpdater::runs_data()
{
    // Rows stream their values in this order, and each type must match its column exactly, hence
    // int(...) around the exit codes.
    QTest::addColumn<bool>("driver");
    QTest::addColumn<int>("devices");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("versionsOnly");
    QTest::addColumn<bool>("force");
    QTest::addColumn<int>("exitCode");
    // A pattern to be found anywhere in the output, so parentheses are escaped and ^ and $ are
    // written where nothing may come before or after. err is plain text and has to match the whole
    // error stream.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString failed = "Error: Update failed.\nPlease check the connection and reboot this software,\nThen try again.\n";
    QTest::newRow("clean update") << true << 1 << "" << "" << false << false << int(kExitOk)
        << "MAIN \\(KT48xvLQ\\): V1.03 -> V1.04\n.*Starting...\nExecuting...\n.*Progress: 100% \\(208/208 blocks\\)\n"
           "Update is completed.\nRebooting...\nCompleted!\nDevice areas:\n  BOOT: V1.00\n  MAIN: V1.04\n" << "";
    // The same version on both sides: nothing is transferred, and the message that says so must be
    // the last output.
    QTest::newRow("already the latest") << true << 1 << "MAIN=V1.04" << "" << false << false << int(kExitOk)
        << "MAIN \\(KT48xvLQ\\): V1.04, image V1.04, left as it is\n.*The latest firmware is already installed.\n$" << "";
    // Forcing writes all 208 blocks although the versions agree; without the option the row above
    // ends before the transfer.
    QTest::newRow("forced, already the latest") << true << 1 << "MAIN=V1.04" << "" << false << true << int(kExitOk)
        << "MAIN \\(KT48xvLQ\\): V1.04 -> V1.04\n.*Progress: 100% \\(208/208 blocks\\)\n.*Completed!\n" << "";
    QTest::newRow("versions only") << true << 1 << "" << "" << true << false << int(kExitOk)
        << "Device areas:\n  BOOT: V1.00\n  MAIN: V1.03\n  DICE: V1.10\nImage areas:\n.*V1.03 -> V1.04\n$" << "";
    // Every digit counts: V11.04 is not the image's V1.04.
    QTest::newRow("versions only, a two-digit major") << true << 1 << "MAIN=V11.04" << "" << true << false << int(kExitOk)
        << "Device areas:\n  BOOT: V1.00\n  MAIN: V11.04\n  DICE: V1.10\nImage areas:\n.*V11.04 -> V1.04, older than the device's\n$"
        << "";
    // status:10:1 answers the first request of command 10 with a failure. The output must have
    // reached the executing stage, which places the failure after the start.
    QTest::newRow("update failed") << true << 1 << "" << "status:10:1" << false << false << int(kExitUpdateFailed)
        << "Executing...\n" << failed;
    // The restart request is the 244th write: the device stays in update mode.
    QTest::newRow("restart never happened") << true << 1 << "" << "writefail:244" << false << false
        << int(kExitUpdateFailed) << "Rebooting...\n$"
        << failed + "The firmware was written, but the device did not confirm it: it did not restart. Run the update "
                    "again to finish it.\n";
    // Ten requests in a row stay unanswered, so asking again does not help. The run asks only for
    // versions, yet it ends with the exit code of a failed update, though with its own message.
    QTest::newRow("versions not answered") << true << 1 << "" << "drop:1:1:10" << true << false << int(kExitUpdateFailed)
        << "^$" << "Error: The device's versions could not be read.\nPlease check the connection and try again.\n";
    QTest::newRow("device not found") << true << 0 << "" << "" << false << false << int(kExitNoDevice)
        << "^$" << "Error: KT is not detected.\nPlease check the connection and reboot this software.\n"
                   "kt48xvlq-update devices lists the attached devices; --simulate tries an update without hardware.\n";
    // No simulator is created here, so no driver is found. That has its own exit code, apart from
    // a driver that is there but has no device, as in the row above.
    QTest::newRow("no driver") << false << 1 << "" << "" << false << false << int(kExitNoDriver)
        << "^$" << "Please install Talvik Orlenz USB Driver.\n";
}

void tst_HeadlessUpdater::runs()
{
    QFETCH(bool, driver);
    QFETCH(int, devices);
    QFETCH(QString, version);
    QFETCH(QString, fault);
    QFETCH(bool, versionsOnly);
    QFETCH(bool, force);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    SimConfig config;
    config.restartDelayMs = 100;
    config.deviceCount = devices;
    // Checked, so that a mistyped row fails here instead of quietly testing an undisturbed device.
    if (!version.isEmpty())
        QVERIFY(config.setAreaVersion(version));
    if (!fault.isEmpty())
        QVERIFY(config.addFault(fault));
    // Held outside the if, so that the simulator lives until the test ends and not just until the
    // block closes.
    std::unique_ptr<SimDriver> simulator;
    if (driver) {
        simulator = std::make_unique<SimDriver>(config);
        simulator->install();
    }

    QString outText, errText;
    QTextStream outStream(&outText), errStream(&errText);
    // With false, progress comes as whole lines such as the 208/208 one;
    // failureEndsTheProgressBarLine passes true to get the bar.
    TextReport report(outStream, errStream, false);
    HeadlessUpdater updater(versionsOnly ? HeadlessUpdater::Mode::Versions : HeadlessUpdater::Mode::Update, report);
    updater.setTimeScale(0.1);
    updater.setWriteAllAreas(force);
    QSignalSpy finished(&updater, &HeadlessUpdater::finished);
    QVERIFY(finished.isValid());
    updater.start(QStringLiteral(":/KT48xvLQ_main_V104.udf"));
    // 60 s of real time: the scale given to the updater does not touch the spy's limit.
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), exitCode);
    report.finished(exitCode, updater.failure(), updater.cause());
    outStream.flush();
    errStream.flush();
    const QRegularExpression expected(out, QRegularExpression::DotMatchesEverythingOption);
    QVERIFY2(expected.match(outText).hasMatch(), qPrintable(outText));
    QCOMPARE(errText, err);
}

void tst_HeadlessUpdater::failureEndsTheProgressBarLine()
{
    QString outText, errText;
    QTextStream outStream(&outText), errStream(&errText);
    TextReport report(outStream, errStream, true);
    // Requests 100 to 104 of command 7 are refused, so the run breaks off in the middle of the
    // transfer. The report is built with true, to draw the bar.
    QCOMPARE(runOnce(quickConfig(QStringLiteral("status:7:100:5")), HeadlessUpdater::Mode::Update, report),
             int(kExitUpdateFailed));
    outStream.flush();
    errStream.flush();
    // The bar stood short of the end when the failure came; its line is ended before the message.
    QVERIFY2(outText.endsWith(QLatin1String("/208\n")), qPrintable(outText));
    // Needed besides the check above, which a full bar ending in 208/208 would pass too.
    QVERIFY2(!outText.contains(QLatin1String("208/208")), qPrintable(outText));
    QVERIFY(errText.startsWith(QLatin1String("Error: Update failed.")));
}

void tst_HeadlessUpdater::olderImage_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("allowOlder");
    QTest::addColumn<int>("exitCode");
    // What follows the area's name, up to the line end: a row without the remark about an older
    // image also proves that the remark is absent.
    QTest::addColumn<QString>("mainLine");
    // Whether the device is to be touched at all; olderImage() checks it twice, by the update-mode
    // request and by the flash.
    QTest::addColumn<bool>("written");

    const QString older = ", older than the device's";
    QTest::newRow("older, refused") << "MAIN=V1.05" << false << false << int(kExitOlder)
        << "V1.05 -> V1.04" + older << false;
    // Only the major number differs.
    QTest::newRow("older major, refused") << "MAIN=V2.00" << false << false << int(kExitOlder)
        << "V2.00 -> V1.04" + older << false;
    // The two options are separate: --force writes areas whose version already matches, but does
    // not lift the refusal of an older image.
    QTest::newRow("older, forced but not allowed") << "MAIN=V1.05" << true << false << int(kExitOlder)
        << "V1.05 -> V1.04" + older << false;
    QTest::newRow("older, allowed") << "MAIN=V1.05" << false << true << int(kExitOk)
        << "V1.05 -> V1.04" + older << true;
    QTest::newRow("newer image") << "MAIN=V1.03" << false << false << int(kExitOk) << "V1.03 -> V1.04" << true;
    QTest::newRow("the same") << "MAIN=V1.04" << false << false << int(kExitOk)
        << "V1.04, image V1.04, left as it is" << false;
    QTest::newRow("the same, forced") << "MAIN=V1.04" << true << false << int(kExitOk) << "V1.04 -> V1.04" << true;
    // A version that cannot be read is not older: the area is left alone, as before.
    QTest::newRow("unreadable device version") << "MAIN=beta" << false << false << int(kExitOk)
        << "beta, image V1.04, left as it is" << false;
}

// An image older than the device's firmware is written only when allowed: refused, nothing at all
// reaches the device, and the person is told how to go on.
void tst_HeadlessUpdater::olderImage()
{
    QFETCH(QString, version);
    QFETCH(bool, force);
    QFETCH(bool, allowOlder);
    QFETCH(int, exitCode);
    QFETCH(QString, mainLine);
    QFETCH(bool, written);

    SimConfig config = quickConfig(QString());
    QVERIFY(config.setAreaVersion(version));
    SimDriver simulator(config);
    simulator.install();
    const std::map<std::uint16_t, ByteVector> flashBefore = simulator.flash();

    QString outText, errText;
    QTextStream outStream(&outText), errStream(&errText);
    TextReport report(outStream, errStream, false);
    HeadlessUpdater updater(HeadlessUpdater::Mode::Update, report);
    updater.setTimeScale(0.1);
    updater.setWriteAllAreas(force);
    updater.setAllowOlder(allowOlder);
    QSignalSpy finished(&updater, &HeadlessUpdater::finished);
    updater.start(QStringLiteral(":/KT48xvLQ_main_V104.udf"));
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.at(0).at(0).toInt(), exitCode);
    report.finished(exitCode, updater.failure(), updater.cause());
    outStream.flush();
    errStream.flush();

    QVERIFY2(outText.contains(QStringLiteral("  MAIN (KT48xvLQ): ") + mainLine + QLatin1Char('\n')), qPrintable(outText));
    QCOMPARE(simulator.requestCount(eCmd_UpdateModeEntry) > 0, written);
    // Holds for the forced write of an equal version as well: the simulated flash starts without
    // the image's sectors, whatever version its areas report.
    QCOMPARE(simulator.flash() != flashBefore, written);
    if (exitCode == kExitOlder) {
        QCOMPARE(errText, QStringLiteral("Error: The image is older than the device's firmware: nothing was written.\n"
                                         "Run again with --allow-older to write it anyway.\n"));
        // The refusal has to come before the first stage, not after the device has been asked to
        // enter update mode.
        QVERIFY2(!outText.contains(QLatin1String("Starting...")), qPrintable(outText));
    } else {
        QCOMPARE(errText, QString());
    }
}

void tst_HeadlessUpdater::olderInJson_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("older");
    QTest::newRow("older") << "MAIN=V1.05" << true;
    QTest::newRow("newer image") << "MAIN=V1.03" << false;
    QTest::newRow("the same") << "MAIN=V1.04" << false;
}

void tst_HeadlessUpdater::olderInJson()
{
    QFETCH(QString, version);
    QFETCH(bool, older);
    SimConfig config = quickConfig(QString());
    QVERIFY(config.setAreaVersion(version));
    QString outText, errText;
    QTextStream outStream(&outText), errStream(&errText);
    JsonReport report(JsonReport::Form::Document, outStream, errStream);
    QCOMPARE(runOnce(config, HeadlessUpdater::Mode::Versions, report), int(kExitOk));
    outStream.flush();
    // Missing keys give empty values rather than errors, so a wrong document shows up at the area
    // check below.
    const QJsonObject image = QJsonDocument::fromJson(outText.toUtf8()).object().value("image").toArray().at(0).toObject();
    QCOMPARE(image.value("area").toString(), QStringLiteral("MAIN"));
    // toBool() gives false for a missing key, so the two rows that expect false would pass without
    // this check.
    QVERIFY2(image.value("older").isBool(), qPrintable(outText));
    QCOMPARE(image.value("older").toBool(), older);
}

void tst_HeadlessUpdater::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // The start of the error stream, in whole lines. After it must come the end of the stream or a
    // line break, so an empty value rules out a message on the first line.
    QTest::addColumn<QString>("firstErrorLines");

    const int usage = kExitUsage;
    QTest::newRow("no command") << QStringList{} << usage << "kt48xvlq-update: no command given. Try --help.";
    QTest::newRow("unknown command") << QStringList{"flash"} << usage
                                     << "kt48xvlq-update: unknown command 'flash'. Try --help.";
    QTest::newRow("unknown option") << QStringList{"--erase", "update"} << usage
                                    << "kt48xvlq-update: Unknown option 'erase'. Try --help.";
    QTest::newRow("extra argument") << QStringList{"versions", "now"} << usage
                                    << "kt48xvlq-update: unexpected argument 'now' after versions. Try --help.";
    QTest::newRow("inspect, two files") << QStringList{"inspect", "a.udf", "b.udf"} << usage
                                        << "kt48xvlq-update: unexpected argument 'b.udf' after inspect. Try --help.";
    QTest::newRow("option without its value") << QStringList{"update", "--simulate", "--sim-fault"} << usage
                                              << "kt48xvlq-update: Missing value after '--sim-fault'. Try --help.";
    QTest::newRow("simulator option alone") << QStringList{"update", "--sim-chunk", "7"} << usage
                                            << "kt48xvlq-update: --sim-chunk needs --simulate. Try --help.";
    QTest::newRow("flash times alone") << QStringList{"update", "--sim-flash-ms", "0:0"} << usage
                                       << "kt48xvlq-update: --sim-flash-ms needs --simulate. Try --help.";
    QTest::newRow("flash times malformed") << QStringList{"update", "--simulate", "--sim-flash-ms", "0"} << usage
        << "kt48xvlq-update: expected ERASE:PROGRAM, each 0 to 60000 ms, in \"0\". Try --help.";
    // A file that cannot be read shares the exit code of a mistyped command line, but its message
    // does not point to --help.
    QTest::newRow("inspect, missing file") << QStringList{"inspect", "/nonexistent/x.udf"} << usage
                                           << "kt48xvlq-update: cannot read /nonexistent/x.udf: No such file or directory";
    QTest::newRow("devices, extra argument") << QStringList{"devices", "all"} << usage
                                             << "kt48xvlq-update: unexpected argument 'all' after devices. Try --help.";
    QTest::newRow("--device outside update and versions") << QStringList{"inspect", "--device", "1-1"} << usage
        << "kt48xvlq-update: --device is for update and versions. Try --help.";
    QTest::newRow("--device without its path") << QStringList{"update", "--device"} << usage
                                               << "kt48xvlq-update: Missing value after '--device'. Try --help.";
    // Only the form the device list prints: no line end, no leading zeros, ports from 1 to 255.
    for (const char *path : {"", "1-", "x", "1-1/../2", "1-1.2.3.4.5.6.7.8", "1-1 ", "1-1\n", "1-01", "001-001", "0-1",
                             "1-256", "1-1.0", "+1-1"}) {
        // The path is part of the row's name, which tells the rows apart. 1-1.2.3.4.5.6.7.8 has
        // only valid numbers, so it shows that the number of ports is limited too.
        QTest::newRow(qPrintable(QStringLiteral("--device '%1'").arg(path)))
            << QStringList{"update", "--simulate", "--device", path} << usage
            << QStringLiteral("kt48xvlq-update: --device '%1' is not a bus path; give one as devices lists it, "
                              "such as 1-1.4. Try --help.").arg(path);
    }
    // 1 is a valid interface number here; the part after the colon is what gets refused.
    QTest::newRow("--usb-interface malformed") << QStringList{"versions", "--usb-interface", "1:sysex"} << usage
        << "kt48xvlq-update: --usb-interface '1:sysex' is not N, N:midi or N:raw, N an interface number. Try --help.";
    QTest::newRow("--usb-interface on the simulator") << QStringList{"update", "--simulate", "--usb-interface", "1"}
        << usage << "kt48xvlq-update: --usb-interface is for a USB device, not --simulate. Try --help.";
    QTest::newRow("--usb-interface with inspect") << QStringList{"inspect", "--usb-interface", "1"} << usage
        << "kt48xvlq-update: --usb-interface is for update, versions and devices. Try --help.";
    QTest::newRow("--image with devices") << QStringList{"devices", "--image", "a.udf"} << usage
        << "kt48xvlq-update: --image is for update and versions; inspect takes its file as an argument. Try --help.";
    QTest::newRow("--image not there") << QStringList{"versions", "--simulate", "--image", "/nonexistent/x.udf"} << usage
        << "kt48xvlq-update: cannot read /nonexistent/x.udf: No such file or directory";
    QTest::newRow("--force outside update") << QStringList{"versions", "--simulate", "--force"} << usage
                                            << "kt48xvlq-update: --force is for update. Try --help.";
    QTest::newRow("--allow-older outside update") << QStringList{"versions", "--simulate", "--allow-older"} << usage
                                                  << "kt48xvlq-update: --allow-older is for update. Try --help.";
    QTest::newRow("older refused") << QStringList{"update", "--simulate", "--sim-version", "MAIN=V1.05"}
        << int(kExitOlder)
        << "Error: The image is older than the device's firmware: nothing was written.\n"
           "Run again with --allow-older to write it anyway.";
    // Allowed, the run goes on to the update-mode entry, which the fault refuses.
    QTest::newRow("older allowed") << QStringList{"update", "--simulate", "--sim-version", "MAIN=V1.05", "--allow-older",
                                                  "--sim-fault", "status:2:1"}
        << int(kExitUpdateFailed) << "Error: Update failed.";
    // Forced, a device with the image's versions is written all the same; its refused update-mode
    // entry ends the run early.
    QTest::newRow("--force with the latest installed")
        << QStringList{"update", "--force", "--simulate", "--sim-version", "MAIN=V1.04", "--sim-fault", "status:2:1"}
        << int(kExitUpdateFailed) << "Error: Update failed.";
    // A path of the right form but with no device behind it is no usage error: it exits like a
    // missing device and names the path that would have worked.
    QTest::newRow("--device where none is") << QStringList{"versions", "--simulate", "--device", "9-9"}
        << int(kExitNoDevice) << "Error: KT is not detected.\nPlease check the connection and reboot this software.\n"
                                 "No KT48xvLQ is plugged in at 9-9; attached: 1-1.";
    // Help and version leave the error stream empty; commandLine() then checks that something was
    // printed on the other one.
    QTest::newRow("help") << QStringList{"--help"} << int(kExitOk) << "";
    QTest::newRow("version") << QStringList{"--version"} << int(kExitOk) << "";
}

void tst_HeadlessUpdater::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, firstErrorLines);
    QProcess updater;
    // The built program, at a path the build passes in as a macro.
    updater.start(QStringLiteral(KT_UPDATE_PATH), arguments);
    QVERIFY(updater.waitForFinished(30000));
    // Comes before the exit code, which means nothing if the process crashed.
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), exitCode);
    const QString err = QString::fromLocal8Bit(updater.readAllStandardError());
    // The lines given, whole.
    QCOMPARE(err.left(firstErrorLines.size()), firstErrorLines);
    // Without this, an expected text that is just the beginning of a longer line would pass. The
    // size is tested first, so at() stays inside the string.
    QVERIFY2(err.size() == firstErrorLines.size() || err.at(firstErrorLines.size()) == '\n', qPrintable(err));
    if (exitCode == kExitOk)
        QVERIFY(!updater.readAllStandardOutput().isEmpty());
}

void tst_HeadlessUpdater::stopSignalEndsTheRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("waitFor"); // on either stream, before the signal
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("failure");
    // The versions reply comes 6 s late: the signal arrives while the updater waits for it.
    const QStringList late{"--simulate", "--verbose", "--sim-fault", "delay:1:1"};
    // A command name that turns up with --verbose once the versions request is made, so the wait
    // for the late reply is under way.
    const QString identifying = "eCmd_VersionNumber";
    const QString nothingWritten = "Stopped by %1: nothing was written to the device.";
    QTest::newRow("update, interrupt") << QStringList{"update"} + late << identifying << int(SIGINT)
                                       << nothingWritten.arg("SIGINT");
    QTest::newRow("update, terminate, JSON") << QStringList{"update", "--json"} + late << identifying << int(SIGTERM)
                                             << nothingWritten.arg("SIGTERM");
    QTest::newRow("update, hang-up") << QStringList{"update"} + late << identifying << int(SIGHUP)
                                     << nothingWritten.arg("SIGHUP");
    QTest::newRow("versions, JSON") << QStringList{"versions", "--json"} + late << identifying << int(SIGINT)
                                    << nothingWritten.arg("SIGINT");
    // Back from its restart, the device answers the versions request 6 s late.
    QTest::newRow("update, rebooting, JSON")
        << QStringList{"update", "--json", "--simulate", "--sim-fault", "delay:1:2"} << "Rebooting..." << int(SIGINT)
        << "Stopped by SIGINT after the firmware was written, before the device confirmed it. Run the update again "
           "to finish it.";
}

// Outside the writing, a stop signal ends the run at once with 128+N, and says where it stopped:
// on the error stream, and with --json in the result as well.
void tst_HeadlessUpdater::stopSignalEndsTheRun()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, waitFor);
    QFETCH(int, signalNumber);
    QFETCH(QString, failure);
    QProcess updater;
    updater.start(QStringLiteral(KT_UPDATE_PATH), arguments);
    QVERIFY(updater.waitForStarted());
    QByteArray out, err;
    // Reading empties the process's buffers, so both streams are collected: the text may arrive in
    // pieces, and the end of the error stream is needed after the signal.
    const auto seen = [&] {
        out += updater.readAllStandardOutput();
        err += updater.readAllStandardError();
        return out.contains(waitFor.toLatin1()) || err.contains(waitFor.toLatin1());
    };
    // Retries the lambda while events are processed, until the text has appeared; a fixed pause
    // could send the signal too early.
    QTRY_VERIFY_WITH_TIMEOUT(seen(), 30000);
    const qint64 pid = updater.processId();
    QVERIFY(updater.state() == QProcess::Running && pid > 0); // a pid of 0 would reach the whole group
    ::kill(pid_t(pid), signalNumber);
    QVERIFY(updater.waitForFinished(10000));
    out += updater.readAllStandardOutput();
    err += updater.readAllStandardError();
    // A process that dies of the signal itself counts as CrashExit. NormalExit shows that the
    // program caught it and chose its exit code: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 128 + signalNumber);
    // With --verbose other lines come first, so only the last one is compared; trimming keeps the
    // final line break from giving an empty last piece.
    QCOMPARE(QString::fromUtf8(err.trimmed().split('\n').last()), failure);
    if (!arguments.contains(QStringLiteral("--json")))
        return;
    // The document, or the last of the lines.
    const bool lines = arguments.first() == QLatin1String("update");
    const QByteArray result = lines ? out.trimmed().split('\n').last() : out;
    QJsonParseError parseError;
    const QJsonObject object = QJsonDocument::fromJson(result, &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, out.constData());
    // The versions document has no event key; value() then gives an empty string, which equals
    // QString().
    QCOMPARE(object.value("event").toString(), lines ? QStringLiteral("result") : QString());
    QCOMPARE(object.value("exitCode").toInt(-1), 128 + signalNumber);
    QCOMPARE(object.value("error").toString(), failure);
}

void tst_HeadlessUpdater::helpAndVersionInJson_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("key");
    QTest::newRow("help") << QStringList{"--json", "--help"} << "help";
    QTest::newRow("update's help") << QStringList{"update", "--json", "--help"} << "help";
    // Here --json comes after the option that ends the run, so it must be noticed before the
    // version is printed.
    QTest::newRow("version") << QStringList{"--version", "--json"} << "version";
    QTest::newRow("versions' version") << QStringList{"versions", "--version", "--json"} << "version";
}

// A script that asked for JSON gets it for the help and the version too.
void tst_HeadlessUpdater::helpAndVersionInJson()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, key);
    QProcess updater;
    updater.start(QStringLiteral(KT_UPDATE_PATH), arguments);
    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitCode(), int(kExitOk));
    const QByteArray out = updater.readAllStandardOutput();
    QJsonParseError parseError;
    const QJsonObject object = QJsonDocument::fromJson(out, &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, out.constData());
    // The form follows the command: lines, with an event, for update; a document without one for
    // versions and for no command at all.
    QCOMPARE(object.value("event").toString(), arguments.first() == QLatin1String("update") ? "result" : "");
    // The default of -1 keeps a missing exitCode from passing as 0.
    QCOMPARE(object.value("exitCode").toInt(-1), int(kExitOk));
    const QString text = object.value(key).toString();
    if (key == QLatin1String("help"))
        QVERIFY2(text.startsWith("Usage: ") && text.contains("Exit codes:"), qPrintable(text));
    else
        QCOMPARE(text, QStringLiteral(KT_VERSION));
    QVERIFY(updater.readAllStandardError().isEmpty());
}

void tst_HeadlessUpdater::jsonLines_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    // The full list, in order: a stage too many fails the test just as a missing one does.
    QTest::addColumn<QStringList>("stages");
    QTest::newRow("completed") << "" << int(kExitOk)
        << QStringList{"Starting...", "Executing...", "Update is completed.", "Rebooting...", "Completed!"};
    QTest::newRow("failed in the transfer") << "status:7:100:5" << int(kExitUpdateFailed)
        << QStringList{"Starting...", "Executing..."};
    // The same failing write as in runs_data(): the transfer is complete, so the stages go on to
    // the reboot and only the last is missing.
    QTest::newRow("restart never happened") << "writefail:244" << int(kExitUpdateFailed)
        << QStringList{"Starting...", "Executing...", "Update is completed.", "Rebooting..."};
}

// An update as a script sees it: every line one object, stages in order, progress that only
// moves forwards, the version rows, and the result last.
void tst_HeadlessUpdater::jsonLines()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, stages);
    QString outText;
    QCOMPARE(runAsJson(JsonReport::Form::Lines, HeadlessUpdater::Mode::Update, fault, &outText), exitCode);

    QStringList seenStages;
    QStringList versionRows;
    // Below zero, so that a first progress line with 0 blocks still counts as a step forwards.
    int lastBlocks = -1;
    const QStringList lines = outText.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The checks below sit in a loop, which an empty output would skip.
    QVERIFY(!lines.isEmpty());
    for (int i = 0; i < lines.size(); ++i) {
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(lines.at(i).toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(lines.at(i)));
        const QString event = object.value("event").toString();
        if (event == QLatin1String("stage")) {
            seenStages << object.value("text").toString();
        } else if (event == QLatin1String("progress")) {
            const int blocks = object.value("blocks").toInt(-1);
            // Strictly greater: a line that repeats the last count is a failure too.
            QVERIFY2(blocks > lastBlocks && blocks <= object.value("total").toInt(), qPrintable(lines.at(i)));
            lastBlocks = blocks;
        } else if (event == QLatin1String("version")) {
            versionRows << QStringLiteral("%1 %2 %3%4").arg(object.value("source").toString(),
                                                           object.value("area").toString(),
                                                           object.value("version").toString(),
                                                           object.value("afterUpdate").toBool() ? " after" : "");
        } else {
            // An event of no other kind is accepted, so an unknown name fails here, and so does a
            // result that is not the last line.
            QCOMPARE(event, QStringLiteral("result"));
            QCOMPARE(i, lines.size() - 1);
            QCOMPARE(object.value("exitCode").toInt(-1), exitCode);
            QCOMPARE(object.contains("error"), exitCode != kExitOk);
            // Only a failure after the writing has more to say than the failure itself.
            QCOMPARE(object.contains("cause"), exitCode != kExitOk && stages.contains("Rebooting..."));
        }
    }
    QCOMPARE(seenStages, stages);
    // Works both ways: all 208 blocks were reported exactly when the update went through the
    // transfer. It rejects a completed run that stops at 207 as well as a failed one that reaches
    // the end.
    QCOMPARE(lastBlocks == 208, stages.contains("Update is completed."));
    // The image has two MAIN areas, hence the repeated row. The device's areas come first.
    QStringList expectedRows{"device BOOT V1.00", "device MAIN V1.03", "device DICE V1.10", "image MAIN V1.04",
                             "image MAIN V1.04"};
    // Rows marked after appear only when the run succeeds; a device that did not restart has
    // nothing to confirm.
    if (exitCode == kExitOk)
        expectedRows << "device BOOT V1.00 after" << "device MAIN V1.04 after" << "device DICE V1.10 after";
    QCOMPARE(versionRows, expectedRows);
}

void tst_HeadlessUpdater::jsonDocument_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("read") << "" << int(kExitOk);
    QTest::newRow("not answered") << "drop:1:1:10" << int(kExitUpdateFailed);
}

void tst_HeadlessUpdater::jsonDocument()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QString outText;
    QCOMPARE(runAsJson(JsonReport::Form::Document, HeadlessUpdater::Mode::Versions, fault, &outText), exitCode);
    QJsonParseError error;
    const QJsonObject document = QJsonDocument::fromJson(outText.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.value("exitCode").toInt(-1), exitCode);
    if (exitCode != kExitOk) {
        // Only the beginning is compared, as advice follows on further lines. Without versions
        // there are no areas to check.
        QVERIFY(document.value("error").toString().startsWith("Error: The device's versions could not be read."));
        return;
    }
    const QJsonArray device = document.value("device").toArray();
    QCOMPARE(device.size(), 3);
    // The areas keep the device's order, BOOT, MAIN, DICE, so index 1 is MAIN.
    QCOMPARE(device.at(1).toObject().value("version").toString(), QStringLiteral("V1.03"));
    const QJsonObject image = document.value("image").toArray().at(0).toObject();
    QCOMPARE(image.value("installed").toString(), QStringLiteral("V1.03"));
    QCOMPARE(image.value("version").toString(), QStringLiteral("V1.04"));
    QVERIFY(image.value("toBeWritten").toBool());
}

void tst_HeadlessUpdater::wholeUpdateAtRealTime()
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("device.log"));
    QProcess updater;
    // No time scale and no short restart here: the program runs with its default delays, hence the
    // longer limit of two minutes.
    updater.start(QStringLiteral(KT_UPDATE_PATH),
                  {QStringLiteral("update"), QStringLiteral("--simulate"), QStringLiteral("--device-log"), log});
    QVERIFY(updater.waitForFinished(120000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), int(kExitOk));
    const QString out = QString::fromLocal8Bit(updater.readAllStandardOutput());
    QVERIFY2(out.contains(QLatin1String("Completed!\nDevice areas:\n  BOOT: V1.00\n  MAIN: V1.04\n")), qPrintable(out));
    QVERIFY(updater.readAllStandardError().isEmpty());

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Messages, and the device leaving and coming back at its restarts.
    const QRegularExpression line(QStringLiteral("^\\d+ ((H>D|D>H) F0( [0-9A-F]{2})* F7|-- device (left|arrived))$"));
    for (const QString &l : lines)
        QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
    // The device restarts twice, once into update mode and once out of it, and each time leaves
    // the bus and comes back.
    QCOMPARE(lines.filter(QStringLiteral(" -- device left")).size(), 2);
    QCOMPARE(lines.filter(QStringLiteral(" -- device arrived")).size(), 2);
    // The time stamp and direction are taken from the line itself, since the stamp changes from
    // run to run. That leaves the direction untested, hence the check that follows.
    QCOMPARE(lines.first(), lines.first().section(QLatin1Char(' '), 0, 1) + QStringLiteral(" F0 43 30 3E 14 00 70 02 F7"));
    QVERIFY(lines.first().contains(QLatin1String(" H>D ")));
    // One message for each block of the progress count. A block sent twice would raise the number,
    // so the clean run is shown to need no repeats.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("H>D F0 43 00 3E 02 2E 14 00 70 05 "))).size(), 208);
}

void tst_HeadlessUpdater::killedThenRunAgain_data()
{
    // Given to the first run alone: the second gets neither --force nor a version for MAIN.
    QTest::addColumn<QStringList>("firstOptions");
    QTest::addColumn<QString>("killAt");    // the first run's line
    QTest::addColumn<QString>("installed"); // MAIN's version, as the second run finds it

    // Killed during the transfer, MAIN has no version left to report; the program prints that as
    // (none), while the state file holds an empty string.
    QTest::newRow("while the flash is half written") << QStringList() << "Progress: 40%" << "(none)";
    // Nothing is written yet, so the versions look right; only the record of the first run tells
    // that the device was left in update mode. Back from its restart, the device keeps silent long
    // enough for the kill to come before anything is written, however slow the build.
    QTest::newRow("forced, while entering update mode")
            << QStringList{QStringLiteral("--force"), QStringLiteral("--sim-version"), QStringLiteral("MAIN=V1.04"),
                           QStringLiteral("--sim-ready-ms"), QStringLiteral("30000")}
            << "Starting..." << "V1.04";
}

// Killed as hard as can be, the device going with it; the next run finishes the device.
void tst_HeadlessUpdater::killedThenRunAgain()
{
    QFETCH(QStringList, firstOptions);
    QFETCH(QString, killAt);
    QFETCH(QString, installed);
    QTemporaryDir dir;
    const QString statePath = dir.filePath(QStringLiteral("device.json"));
    // Both runs name the same state file, which is how the second process meets the device as the
    // first one left it.
    const QStringList arguments{QStringLiteral("update"), QStringLiteral("--simulate"), QStringLiteral("--sim-state"), statePath};

    QProcess first;
    first.start(QStringLiteral(KT_UPDATE_PATH), arguments + firstOptions);
    QVERIFY(first.waitForStarted());
    QString out;
    // Stops on the expected text, or when nothing more comes because the process has ended or 60 s
    // have passed. In the latter cases the check after the loop fails and prints the output so
    // far.
    while (!out.contains(killAt) && first.waitForReadyRead(60000))
        out += QString::fromLocal8Bit(first.readAllStandardOutput());
    QVERIFY2(out.contains(killAt), qPrintable(out));
    // "Starting..." is printed as the update-mode entry goes out: the kill waits for the device to
    // have taken it. The device then stays in update mode for seconds; the transfer ends sooner.
    SimState state;
    bool exists = false;
    QString error;
    // Loading while the program runs is possible because the state file is replaced whole, not
    // rewritten in place.
    if (killAt == QLatin1String("Starting..."))
        QTRY_VERIFY_WITH_TIMEOUT(SimStateFile::load(statePath, &state, &exists, &error) && exists && state.updateMode,
                                 10000);
    // SIGKILL cannot be caught, so neither the updater nor the simulator inside it gets to tidy
    // up; CrashExit below confirms that the run did not end by itself first.
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);

    QVERIFY2(SimStateFile::load(statePath, &state, &exists, &error), qPrintable(error));
    QVERIFY(state.updateMode);
    // Translates the printed (none) into the empty version of the state file. An area missing from
    // the list gives "(none)" in versionOf() and so still fails.
    QCOMPARE(versionOf(state, "MAIN"), installed == QLatin1String("(none)") ? std::string() : installed.toStdString());
    // If nothing were missing, the first run would have finished the flash already and the second
    // would prove nothing.
    QVERIFY(!sectorsNotInFlash(state).isEmpty());

    QProcess second;
    // Runs without firstOptions. In the second row the version is already V1.04, so without
    // --force it must be the interrupted update that makes it write.
    second.start(QStringLiteral(KT_UPDATE_PATH), arguments);
    QVERIFY(second.waitForFinished(120000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), int(kExitOk));
    const QString secondOut = QString::fromLocal8Bit(second.readAllStandardOutput());
    QVERIFY2(secondOut.contains(QStringLiteral("  MAIN: %1\n").arg(installed)), qPrintable(secondOut));
    QVERIFY2(secondOut.contains(QStringLiteral("  MAIN (KT48xvLQ): %1 -> V1.04\n").arg(installed)), qPrintable(secondOut));
    QVERIFY2(secondOut.contains(QLatin1String("Completed!\nDevice areas:\n  BOOT: V1.00\n  MAIN: V1.04\n")), qPrintable(secondOut));

    QVERIFY(SimStateFile::load(statePath, &state, &exists, &error));
    QVERIFY(!state.updateMode);
    QCOMPARE(versionOf(state, "MAIN"), std::string("V1.04"));
    // A correct version alone would not do: the sectors that the first run left unwritten must now
    // match the image byte for byte.
    QCOMPARE(sectorsNotInFlash(state), QList<int>());
}

// Like `update | head -1`: the output's reader leaves while the flash is being written.
void tst_HeadlessUpdater::readerGoneWhileWritingFinishes()
{
    QTemporaryDir dir;
    const QString statePath = dir.filePath(QStringLiteral("device.json"));
    QProcess updater;
    updater.start(QStringLiteral(KT_UPDATE_PATH), {QStringLiteral("update"), QStringLiteral("--simulate"),
                                                  QStringLiteral("--sim-state"), statePath});
    QVERIFY(updater.waitForStarted());
    QString out;
    // The first progress line shows that the writing is under way; leaving earlier would test a
    // reader that goes before the device is touched.
    while (!out.contains(QLatin1String("Progress: ")) && updater.waitForReadyRead(60000))
        out += QString::fromLocal8Bit(updater.readAllStandardOutput());
    QVERIFY2(out.contains(QLatin1String("Progress: ")), qPrintable(out));
    // From here the program writes into a pipe without a reader. By default SIGPIPE would end it
    // in the middle of the flash; the normal exit and the finished state show that it goes on.
    updater.closeReadChannel(QProcess::StandardOutput);
    QVERIFY(updater.waitForFinished(120000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), int(kExitOk));

    SimState state;
    bool exists = false;
    QString error;
    QVERIFY2(SimStateFile::load(statePath, &state, &exists, &error), qPrintable(error));
    QVERIFY(!state.updateMode);
    QCOMPARE(versionOf(state, "MAIN"), std::string("V1.04"));
    QCOMPARE(sectorsNotInFlash(state), QList<int>());
}

void tst_HeadlessUpdater::refusedRunsStillAnswerInJson_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("event"); // the result line's event, or empty for a document
    QTest::addColumn<QString>("error");
    QTest::newRow("update, unknown option") << QStringList{"update", "--json", "--bogus"} << "result"
                                            << "kt48xvlq-update: Unknown option 'bogus'. Try --help.";
    QTest::newRow("versions, malformed device path") << QStringList{"versions", "--json", "--device", ""} << ""
        << "kt48xvlq-update: --device '' is not a bus path; give one as devices lists it, such as 1-1.4. Try --help.";
    // The command line is valid here; the refusal comes when the log cannot be opened, still
    // before the run.
    QTest::newRow("update, log not writable")
        << QStringList{"update", "--json", "--simulate", "--device-log", "/nonexistent/log"} << "result"
        << "kt48xvlq-update: cannot write /nonexistent/log";
}

// A script that asked for JSON gets it on every exit, the refusals before a run included.
void tst_HeadlessUpdater::refusedRunsStillAnswerInJson()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, event);
    QFETCH(QString, error);
    QProcess updater;
    updater.start(QStringLiteral(KT_UPDATE_PATH), arguments);
    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitCode(), int(kExitUsage));
    const QByteArray out = updater.readAllStandardOutput();
    QJsonParseError parseError;
    const QJsonObject object = QJsonDocument::fromJson(out, &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, out.constData());
    QCOMPARE(object.value("event").toString(), event);
    QCOMPARE(object.value("exitCode").toInt(-1), int(kExitUsage));
    QCOMPARE(object.value("error").toString(), error);
    // The same sentence goes to both streams, here with one line break after it and nothing else.
    QCOMPARE(QString::fromLocal8Bit(updater.readAllStandardError()), error + QLatin1Char('\n'));
}

void tst_HeadlessUpdater::filesThatAreNotFiles_data()
{
    QTest::addColumn<QStringList>("arguments"); // FIFO stands for a FIFO nobody reads or writes
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");
    QTest::newRow("state in a FIFO") << QStringList{"versions", "--simulate", "--sim-state", "FIFO"} << int(kExitUsage)
        << "kt48xvlq-update: cannot read the simulated device's state FIFO: not a regular file. Try --help.\n";
    // Opening a FIFO for writing normally waits for a reader, so a plain open would hang here.
    QTest::newRow("log to a FIFO nobody reads") << QStringList{"versions", "--simulate", "--device-log", "FIFO"}
                                                << int(kExitUsage) << "kt48xvlq-update: cannot write FIFO\n";
    QTest::newRow("image from a FIFO") << QStringList{"versions", "--simulate", "--image", "FIFO"} << int(kExitUsage)
                                       << "kt48xvlq-update: cannot read FIFO: not a regular file\n";
    QTest::newRow("replay from a FIFO") << QStringList{"versions", "--replay", "FIFO"} << int(kExitUsage)
                                        << "kt48xvlq-update: FIFO: cannot be read: not a regular file. Try --help.\n";
    // /dev/full can be opened, but writes to it fail for lack of space. A log lost that way does
    // not stop the run, so the exit code is that of success.
    QTest::newRow("log to a full disk") << QStringList{"versions", "--simulate", "--device-log", "/dev/full"} << int(kExitOk)
        << "The device log /dev/full could not be written (No space left on device); the run goes on without it.\n";
}

// None of these may block, and each is said once.
void tst_HeadlessUpdater::filesThatAreNotFiles()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The path is known only now, so the placeholder is filled in here, and likewise in the
    // expected message below.
    arguments.replaceInStrings(QStringLiteral("FIFO"), fifo);
    QProcess updater;
    updater.start(QStringLiteral(KT_UPDATE_PATH), arguments);
    // A program stuck on the FIFO shows up as this limit running out.
    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitCode(), exitCode);
    QCOMPARE(QString::fromLocal8Bit(updater.readAllStandardError()), QString(err).replace(QStringLiteral("FIFO"), fifo));
}

void tst_HeadlessUpdater::imageFromAFile_data()
{
    QTest::addColumn<int>("damage");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("the device's own version") << int(Undamaged) << false << int(kExitOk);
    QTest::newRow("the device's own version, as JSON") << int(Undamaged) << true << int(kExitOk);
    QTest::newRow("a corrupted file") << int(FlippedByte) << false << int(kExitCorruptImage);
    QTest::newRow("a sector in two areas") << int(SharedSector) << false << int(kExitCorruptImage);
}

// The built-in image with its MAIN areas marked V1.03, which the simulated device runs: from that
// file, nothing is to be written. A corrupted file, or one whose CRC matches but whose second area
// would overwrite the first area's first sector, is refused before the device is touched.
void tst_HeadlessUpdater::imageFromAFile()
{
    QFETCH(int, damage);
    QFETCH(bool, json);
    QFETCH(int, exitCode);
    QFile builtIn(QStringLiteral(":/KT48xvLQ_main_V104.udf"));
    QVERIFY(builtIn.open(QIODevice::ReadOnly));
    QByteArray bytes = builtIn.readAll();
    // Two marks, one for each MAIN area. A third would mean that the replacement below also
    // changes something else. Old and new text are equally long, so the offsets stay valid.
    QCOMPARE(bytes.count("V1.04"), 2);
    bytes.replace("V1.04", "V1.03");
    const qsizetype secondAreaTable = 20 + 276 + 49152 + 84;
    // Gives the second area a sector number that the first one already has. It is done before
    // sealing, so the CRC covers it and only the check for shared sectors can refuse the file.
    if (damage == SharedSector)
        qToLittleEndian<quint16>(0x50, bytes.data() + secondAreaTable);
    // Must follow the changes to the text and the table, and come before the flipped byte: that
    // one is meant to be out of step with the CRC.
    sealCrc(bytes);
    if (damage == FlippedByte)
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("older.udf"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    // Closed before the program starts, so that no bytes are still waiting in this process's
    // buffer.
    file.close();
    const QString state = dir.filePath(QStringLiteral("device.json"));
    const QString log = dir.filePath(QStringLiteral("device.log"));

    QProcess updater;
    QStringList arguments{QStringLiteral("update"), QStringLiteral("--simulate"), QStringLiteral("--sim-state"), state,
                          QStringLiteral("--device-log"), log, QStringLiteral("--image"), image};
    if (json)
        arguments << QStringLiteral("--json");
    updater.start(QStringLiteral(KT_UPDATE_PATH), arguments);
    QVERIFY(updater.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(updater.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(updater.readAllStandardError());
    QCOMPARE(updater.exitCode(), exitCode);
    if (damage != Undamaged) {
        // The last four bytes hold the CRC, little-endian, over everything before them. The
        // message names the stored value first and the computed one second.
        const qsizetype body = bytes.size() - 4;
        const QString reason = damage == SharedSector
                ? QStringLiteral("area 2 (MAIN): sector 0x50 also appears in area 1")
                : QStringLiteral("its CRC-32 %1 does not match its contents (%2)")
                          .arg(crcText(qFromLittleEndian<quint32>(bytes.constData() + body)),
                               crcText(quint32(crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(body)))));
        QCOMPARE(err, QStringLiteral("Error: Update data is corrupted.\n%1\n%2 is not a valid update data file: the device "
                                     "was left alone.\n").arg(reason, image));
        QVERIFY2(!out.contains(QLatin1String("Starting...")), qPrintable(out));
        QCOMPARE(QFileInfo(log).size(), 0); // not one message to the device
        return;
    }
    QCOMPARE(err, QString());
    SimState written;
    bool exists = false;
    QString error;
    QVERIFY2(SimStateFile::load(state, &written, &exists, &error), qPrintable(error));
    // The versions matched, so neither the flash nor the mode may have changed.
    QVERIFY(written.flash.empty() && !written.updateMode);
    if (json) {
        const QJsonObject result = QJsonDocument::fromJson(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).last().toUtf8()).object();
        QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
        QCOMPARE(result.value("imageFile").toString(), image);
        return;
    }
    QVERIFY2(out.contains(QStringLiteral("Image areas (%1):\n  MAIN (KT48xvLQ): V1.03, image V1.03, left as it is\n").arg(image)),
             qPrintable(out));
    // Nothing may follow this sentence, as no stage begins.
    QVERIFY2(out.endsWith(QLatin1String("The latest firmware is already installed.\n")), qPrintable(out));
}

void tst_HeadlessUpdater::unusableStateFileIsRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    // The first content fails in Qt's JSON parser, whose own words are the reason. The second is
    // sound JSON and is refused for what it lacks.
    QTest::newRow("not JSON") << QByteArray("KT48xvLQ\x01\x02") << "illegal value";
    QTest::newRow("another program's JSON") << QByteArray(R"({"mode":"update"})") << "no \"format\"";
}

void tst_HeadlessUpdater::unusableStateFileIsRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();

    QProcess updater;
    updater.start(QStringLiteral(KT_UPDATE_PATH), {QStringLiteral("update"), QStringLiteral("--simulate"),
                                                  QStringLiteral("--sim-state"), path});
    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitCode(), int(kExitUsage));
    const QString err = QString::fromLocal8Bit(updater.readAllStandardError());
    QVERIFY2(err.startsWith(QStringLiteral("kt48xvlq-update: %1 is not a simulated device's state: ").arg(path)), qPrintable(err));
    QVERIFY2(err.contains(reason), qPrintable(err));
    QVERIFY(updater.readAllStandardOutput().isEmpty());
    // Nothing was written to the device, and the file is as it was.
    QVERIFY(file.open(QIODevice::ReadOnly));
    // A program that started afresh and saved over the file would lose what someone kept there.
    QCOMPARE(file.readAll(), content);
}

// Needs no display: the application object is a QCoreApplication. The generated moc code is
// included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_HeadlessUpdater)
#include "tst_headlessupdater.moc"
