// The USB testbed seen as a libusb program sees it: each case runs usbprobe under
// kt48xvlq-usbtestbed and reads what the probe printed.
#include "testbedrun.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// The three paths come from macros that the build must define as string literals, since
// QStringLiteral accepts nothing else. They are fixed at compile time, so the test runs exactly
// the binaries the build named.
const QString kTestbed = QStringLiteral(KT_USBTESTBED);
const QString kProbe = QStringLiteral(KT_USBPROBE);
const QString kUpdate = QStringLiteral(KT_UPDATE);

// Twenty-six bytes: a nine-byte head, a 16-byte name field and the closing F7. The name field
// holds KT48xvLQ in ASCII followed by eight zeros. The leading "reply " is the probe's own text,
// six characters that replyPart() has to skip.
const QString kModelNameReply = QStringLiteral(
        "reply F0 43 10 3E 14 00 70 01 00 4B 54 34 38 78 76 4C 51 00 00 00 00 00 00 00 00 F7");
// Written without spaces because it travels as one command-line argument to the probe, while
// replies are compared in the spaced form the probe prints.
const QString kVersionsRequest = QStringLiteral("F043303E14007002F7");

using Run = TestbedRun;

// Used directly by cases that supply their own command or none at all; the arguments must then
// contain the "--" separator themselves, as the testbed refuses a command without it.
Run runTestbed(const QStringList &arguments)
{
    return runTestbedAt(kTestbed, arguments);
}

// The "--" ends the testbed's options. What follows is the command, so a probe argument can't be
// taken for an option of the testbed.
Run runProbe(const QStringList &options, const QStringList &probeArguments)
{
    return runTestbed(options + QStringList{QStringLiteral("--"), kProbe} + probeArguments);
}

// Several probe runs in one testbed, one after the other.
Run runProbes(const QStringList &options, const QStringList &probeCommands)
{
    // The commands are joined into one line for sh, which splits them at spaces: "ask 1" reaches
    // the probe as two arguments. Because "; " joins them, a failing probe doesn't stop the next
    // one, and the exit code of the run is that of the last probe alone. Earlier failures show up
    // in the output only.
    QStringList lines;
    for (const QString &arguments : probeCommands)
        lines << kProbe + QLatin1Char(' ') + arguments;
    return runTestbed(options + QStringList{QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                            lines.join(QStringLiteral("; "))});
}

// What "usbprobe replug" prints when the device left, came back with a new address and answered.
const QRegularExpression kReplugged(QStringLiteral("^left: yes\n"
                                                   "pending read: LIBUSB_TRANSFER_NO_DEVICE\n"
                                                   "write after leaving: LIBUSB_ERROR_NO_DEVICE\n"
                                                   "arrived: yes\n"
                                                   "address before (\\d+) after (\\d+)\n"
                                                   "(.*)\n"
                                                   "reply F0 43 10 3E 14 00 70 0A 01 00 F7\n$"));

// Builds the expected versions reply from three name and version pairs, of which only MAIN varies
// between the cases. Six fields of 8 bytes make 48, and with the nine bytes before them and the
// final F7 the reply is 58 bytes long.
QString versionsReply(const char *mainVersion)
{
    QByteArray areas;
    // Padding fills a field with NULs but cuts nothing off: "V1.00" becomes 56 31 2E 30 30 00 00
    // 00, while a version of more than 8 characters would make the expected reply longer.
    for (const char *field : {"BOOT", "V1.00", "MAIN", mainVersion, "DICE", "V1.10"})
        areas += QByteArray(field).leftJustified(8, '\0');
    return QStringLiteral("reply F0 43 10 3E 14 00 70 02 00 %1 F7").arg(QString::fromLatin1(areas.toHex(' ').toUpper()));
}

} // namespace

// Qt Test runs the private slots as cases, in the order of their declaration. A slot whose name
// ends in _data fills the table for the slot of the same name, which then runs once per row and
// fetches its columns by name. Each case starts testbeds of its own and judges them by exit code,
// output and the files they leave, so no emulated device is carried from one case to the next.
class TestUsbTestbed : public QObject
{
    Q_OBJECT

private slots:
    void answersThroughTheInterface_data();
    void answersThroughTheInterface();
    void refusesLikeUsbfs_data();
    void refusesLikeUsbfs();
    void runsFromAFolderOthersCannotEnter();
    void emulatesSeveralDevices();
    void claimsAreExclusiveBetweenHandles();
    void vendorBesideMidiIsClaimedApartAndStalls();
    void restartReenumerates_data();
    void restartReenumerates();
    void clientsEachFollowARestart();
    void locksStayInTheTestbed_data();
    void locksStayInTheTestbed();
    void vanishedDeviceLeavesTheBus();
    void idleReadLeavesTheClientAsleep();
    void exitCodes_data();
    void exitCodes();
    void strayTransfersAreTakenIn();
    void descriptorFileRefused_data();
    void descriptorFileRefused();
    void failsTransfersAsHardwareDoes_data();
    void failsTransfersAsHardwareDoes();
    void transferFaultsCountAcrossRestarts();
    void devicesArePluggedAndUnpluggedOnTime_data();
    void devicesArePluggedAndUnpluggedOnTime();
    void unplugAndPlugReachHotplug();
    void cableArgumentsRefused_data();
    void cableArgumentsRefused();
    void deviceIgnoresRequestsUntilReady();

private:
    // A descriptor fixture as the testbed takes it.
    QString fixtureFile(const QString &name);

    // Shared by all cases and rows of the run and deleted with the test object. Files placed here
    // need names that differ between the cases, or one case would read what another left behind.
    QTemporaryDir m_dir;
};

// The fixture name decides the path, so two cases asking for the same fixture get the same file,
// written anew by each call. An empty string means the fixture could not be written; the option
// that takes the path then carries an empty argument.
QString TestUsbTestbed::fixtureFile(const QString &name)
{
    const QString path = m_dir.filePath(name + QStringLiteral(".bin"));
    return writeDescriptorFixture(name, path) ? path : QString();
}

void TestUsbTestbed::answersThroughTheInterface_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("probe");
    QTest::addColumn<QString>("reply");

    // The arguments of "ask" are the index of the device, counted from 0, and the request to send
    // in place of the model-name one.
    const QStringList versions{QStringLiteral("ask"), QStringLiteral("0"), kVersionsRequest};
    // Chunked deliveries cut replies at seeded places; a 58-byte reply takes 80 bytes of packets,
    // more than one 64-byte read.
    const QStringList chunked{QStringLiteral("--sim-version"), QStringLiteral("MAIN=V9.99"),
                              QStringLiteral("--sim-chunk"), QStringLiteral("7")};
    QTest::newRow("vendor") << QStringList{QStringLiteral("--interface"), QStringLiteral("vendor")}
                            << QStringList{QStringLiteral("ask")} << kModelNameReply;
    QTest::newRow("midi") << QStringList{QStringLiteral("--interface"), QStringLiteral("midi")}
                          << QStringList{QStringLiteral("ask")} << kModelNameReply;
    QTest::newRow("both: midi") << QStringList{QStringLiteral("--interface"), QStringLiteral("both")}
                                  << QStringList{QStringLiteral("ask")} << kModelNameReply;
    // The version set by option differs from the V1.03 a device has by default, so a matching
    // reply also shows that --sim-version arrived. The probe has to put the pieces together again
    // before it prints, as the output must be one whole reply line.
    QTest::newRow("vendor, chunked versions") << chunked << versions << versionsReply("V9.99");
    QTest::newRow("midi, chunked versions") << chunked + QStringList{QStringLiteral("--interface"), QStringLiteral("midi")}
                                            << versions << versionsReply("V9.99");
    // The second of two devices, with a raw vendor pair ahead of the MIDI interface that answers.
    QTest::newRow("described, second of two")
            << QStringList{QStringLiteral("--descriptors"), fixtureFile(QStringLiteral("raw-before-midi.hex")),
                           QStringLiteral("--devices"), QStringLiteral("2")}
            << QStringList{QStringLiteral("ask"), QStringLiteral("1")} << kModelNameReply;
    // Reads that are not a whole number of packets still get whole packets only.
    QTest::newRow("midi, 30-byte reads") << QStringList{QStringLiteral("--interface"), QStringLiteral("midi")}
                                         << versions + QStringList{QStringLiteral("1"), QStringLiteral("30")}
                                         << versionsReply("V1.03");
}

void TestUsbTestbed::answersThroughTheInterface()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, probe);
    QFETCH(QString, reply);

    // The output is compared before the exit code. QCOMPARE leaves the function at the first
    // mismatch, so a failing row shows what the probe printed rather than a bare status.
    const Run run = runProbe(options, probe);
    QCOMPARE(run.out, reply + QLatin1Char('\n'));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::refusesLikeUsbfs_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("exitCode");

    // Listing needs no access to the node; the serial number does.
    QTest::newRow("no access: listed") << QStringList{QStringLiteral("--no-access")} << QStringLiteral("list")
                                       << QStringLiteral("1-2 LIBUSB_ERROR_ACCESS vendor\n") << 0;
    // The same refusal has two outcomes: "list" reports the error beside the device and still ends
    // with 0, whereas "ask" can't go on without a handle and ends with 1.
    QTest::newRow("no access: not opened") << QStringList{QStringLiteral("--no-access")} << QStringLiteral("ask")
                                           << QStringLiteral("open: LIBUSB_ERROR_ACCESS\n") << 1;
    // Opening succeeds here and the claim is what fails, unlike the rows without access, which
    // stop one step earlier.
    QTest::newRow("held") << QStringList{QStringLiteral("--hold")} << QStringLiteral("ask")
                          << QStringLiteral("claim: LIBUSB_ERROR_BUSY\n") << 1;
    QTest::newRow("held, midi") << QStringList{QStringLiteral("--hold"), QStringLiteral("--interface"), QStringLiteral("midi")}
                                << QStringLiteral("ask") << QStringLiteral("claim: LIBUSB_ERROR_BUSY\n") << 1;
}

void TestUsbTestbed::refusesLikeUsbfs()
{
    QFETCH(QStringList, options);
    QFETCH(QString, probe);
    QFETCH(QString, output);
    QFETCH(int, exitCode);

    const Run run = runProbe(options, {probe});
    QCOMPARE(run.out, output);
    QCOMPARE(run.exitCode, exitCode);
}

// A clone in a home folder of mode 700: the command that runs as another user must still start.
void TestUsbTestbed::runsFromAFolderOthersCannotEnter()
{
    // Without root there is no switch to another user, so the closed folder would hinder nobody
    // and the case would prove nothing.
    if (geteuid() != 0)
        QSKIP("only root runs a command as another user");
    // QTemporaryDir makes its folder accessible to the owner alone, which gives the closed home
    // folder without a chmod.
    QTemporaryDir closed;
    QVERIFY(closed.isValid());
    // Qt reports the rights of the owner and those of the current user as separate flags, so both
    // sets are listed. The comparison is for equality: a single group or other bit would let the
    // second user in, and the case would pass without testing anything.
    QVERIFY(QFile::permissions(closed.path()) == (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser));
    // The testbed, the probe and the preload file go side by side under their own names, so all
    // that the run is given lies inside the closed folder. Copying only some of them would leave
    // the others readable at their usual place.
    for (const QString &file : {kTestbed, kProbe, QStringLiteral(KT_USBTESTBED_PRELOAD)})
        QVERIFY(QFile::copy(file, closed.filePath(QFileInfo(file).fileName())));
    const Run run = runTestbedAt(closed.filePath(QFileInfo(kTestbed).fileName()),
                                 {QStringLiteral("--no-access"), QStringLiteral("--"),
                                  closed.filePath(QFileInfo(kProbe).fileName()), QStringLiteral("list")});
    // A warning on the way to the right output counts as a failure too, so stderr has to stay
    // empty.
    QCOMPARE(run.err, QString());
    QCOMPARE(run.out, QStringLiteral("1-2 LIBUSB_ERROR_ACCESS vendor\n"));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::emulatesSeveralDevices()
{
    // Both probes run in one testbed, so they see the same two devices; "ask 1" then addresses the
    // second of them.
    const Run run = runProbes({QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--interface"),
                               QStringLiteral("midi")},
                              {QStringLiteral("list"), QStringLiteral("ask 1")});
    // The serial numbers and their order are fixed, the numbers after "1-" are not: those are
    // captured and merely have to differ. The dot does not match a newline, so the last group
    // takes exactly one line, the reply to "ask 1".
    const QRegularExpression expected(QStringLiteral("^1-(\\d+) KT0001 midi\n1-(\\d+) KT0002 midi\n(.*)\n$"));
    const QRegularExpressionMatch match = expected.match(run.out);
    QVERIFY2(match.hasMatch(), qPrintable(run.out));
    QVERIFY(match.captured(1) != match.captured(2));
    QCOMPARE(match.captured(3), kModelNameReply);
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::claimsAreExclusiveBetweenHandles()
{
    // One probe process opens the device twice, so the refusals are between handles and not
    // between processes. The last two lines cover the case where a handle is closed without
    // releasing first: closing has to give the claim back as well.
    const Run run = runProbe({}, {QStringLiteral("busy")});
    QCOMPARE(run.out, QStringLiteral("first claim: LIBUSB_SUCCESS\n"
                                     "second claim: LIBUSB_ERROR_BUSY\n"
                                     "second claim after a release: LIBUSB_SUCCESS\n"
                                     "first claim: LIBUSB_ERROR_BUSY\n"
                                     "first claim after the second closed: LIBUSB_SUCCESS\n"));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::vendorBesideMidiIsClaimedApartAndStalls()
{
    // The AudioControl header must name the streaming interface, or a host's MIDI driver skips it.
    const Run run = runProbe({QStringLiteral("--interface"), QStringLiteral("both")}, {QStringLiteral("interfaces")});
    // Claims count per interface: the first handle holds 2, so the second gets 0 and 1 but not 2.
    // With both interfaces present the protocol runs on the MIDI one, as the "both: midi" row
    // above shows, and the vendor endpoints 82 and 02 answer transfers with a stall, which libusb
    // reports as LIBUSB_ERROR_PIPE.
    QCOMPARE(run.out, QStringLiteral("interface 0 ff/00 endpoints 82 02\n"
                                     "interface 1 01/01 controls 2\n"
                                     "interface 2 01/03 endpoints 01 81\n"
                                     "first holds 2\n"
                                     "second claims 0: LIBUSB_SUCCESS\n"
                                     "second claims 1: LIBUSB_SUCCESS\n"
                                     "second claims 2: LIBUSB_ERROR_BUSY\n"
                                     "second transfers on 82: LIBUSB_ERROR_PIPE\n"
                                     "second transfers on 02: LIBUSB_ERROR_PIPE\n"));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::restartReenumerates_data()
{
    QTest::addColumn<QString>("interface");

    QTest::newRow("vendor") << QStringLiteral("vendor");
    QTest::newRow("midi") << QStringLiteral("midi");
}

void TestUsbTestbed::restartReenumerates()
{
    QFETCH(QString, interface);

    // A folder per row keeps the logs of the vendor and the midi run apart; it is removed when the
    // function returns, so the log must be read before that.
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("device.log"));
    const Run run = runProbe({QStringLiteral("--interface"), interface, QStringLiteral("--device-log"), logPath},
                             {QStringLiteral("replug")});
    // kReplugged captures the old address, the new address and the line printed between the
    // addresses and the final report, which has to be the model-name reply. It is anchored at both
    // ends, so extra output from the probe fails the match.
    const QRegularExpressionMatch match = kReplugged.match(run.out);
    QVERIFY2(match.hasMatch(), qPrintable(run.out + run.err));
    QVERIFY(match.captured(1) != match.captured(2));
    QCOMPARE(match.captured(3), kModelNameReply);
    QCOMPARE(run.exitCode, 0);

    // The simulated device wrote its log: the entry request, and its report after the return.
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(log.readAll());
    // Each line is searched for from the space before its direction mark up to its newline. What
    // stands before that mark is left open, but the message has to end where expected.
    QVERIFY2(text.contains(QStringLiteral(" H>D F0 43 30 3E 14 00 70 0A 01 F7\n")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral(" D>H F0 43 10 3E 14 00 70 0A 01 00 F7\n")), qPrintable(text));
}

void TestUsbTestbed::clientsEachFollowARestart()
{
    // One program twice, so that both uevent sockets get the same descriptor number: the client that
    // starts later must not take the earlier one's. The watcher only listens; the other restarts the device.
    QTemporaryDir dir;
    // Both clients are handed the same path: "watch" as an argument of the main command, "replug"
    // inside the --also string. The quotes in that string keep a path with spaces in one piece.
    const QString ready = dir.filePath(QStringLiteral("watching"));
    // The number before the colon delays the start, so the restarting client comes second and the
    // watcher's socket is already there.
    const QString replug = QStringLiteral("100:\"%1\" replug \"%2\"").arg(kProbe, ready);
    const Run run = runProbe({QStringLiteral("--also"), replug}, {QStringLiteral("watch"), ready});

    // Each client prints all at once when it ends, in either order.
    QString out = run.out;
    // MultilineOption lets ^ match at the start of any line, which finds the watcher's line
    // whether it was printed before or after the lines of the other client.
    const QRegularExpressionMatch watched
        = QRegularExpression(QStringLiteral("^watch: (.*)\n"), QRegularExpression::MultilineOption).match(out);
    QVERIFY2(watched.hasMatch(), qPrintable(run.out + run.err));
    const QRegularExpressionMatch addresses
        = QRegularExpression(QStringLiteral("^left yes, arrived yes, address before (\\d+) after (\\d+)$"))
              .match(watched.captured(1));
    QVERIFY2(addresses.hasMatch(), qPrintable(run.out + run.err));
    QVERIFY(addresses.captured(1) != addresses.captured(2));
    // With the watcher's line cut out, what remains must be the complete output of "replug". Only
    // then can the fully anchored kReplugged match, whichever client finished first.
    out.remove(watched.capturedStart(), watched.capturedLength());
    const QRegularExpressionMatch replugged = kReplugged.match(out);
    QVERIFY2(replugged.hasMatch(), qPrintable(run.out + run.err));
    // Both clients must have met the same returned device, so the new address one of them saw has
    // to be the one the other saw.
    QCOMPARE(replugged.captured(2), addresses.captured(2));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::locksStayInTheTestbed_data()
{
    QTest::addColumn<QStringList>("options");

    QTest::newRow("this user") << QStringList{};
    // As root, the commands run as another user, who must be able to lock as well.
    QTest::newRow("no access") << QStringList{QStringLiteral("--no-access")};
}

void TestUsbTestbed::locksStayInTheTestbed()
{
    QFETCH(QStringList, options);

    // Both commands of a testbed lock in one folder; the next testbed has another, and each goes
    // with its testbed. Unset, the variable fails the command rather than lock in /.
    const QString lock = QStringLiteral("touch ${KT48XVLQ_LOCK_DIR:?}/%1 && echo $KT48XVLQ_LOCK_DIR");
    const QString second = QStringLiteral("0:sh -c \"%1\"").arg(lock.arg(QStringLiteral("second")));
    const QStringList arguments = options + QStringList{QStringLiteral("--also"), second, QStringLiteral("--"),
                                                        QStringLiteral("sh"), QStringLiteral("-c"),
                                                        lock.arg(QStringLiteral("first"))};
    QStringList folders;
    // Two testbeds run one after the other with identical arguments, so a difference between their
    // folders comes from the testbeds themselves.
    for (int i = 0; i < 2; ++i) {
        const Run run = runTestbed(arguments);
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Guards the indexing below. A command that could not create its file prints nothing, and
        // the run would then yield fewer than two lines.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], lines[1]);
        // By now the testbed has ended, so its folder has to be gone, along with the two files the
        // commands made in it.
        QVERIFY2(!QFileInfo::exists(lines[0]), qPrintable(lines[0]));
        folders << lines[0];
    }
    QVERIFY(folders[0] != folders[1]);
}

void TestUsbTestbed::vanishedDeviceLeavesTheBus()
{
    // Command 4 is the model name: its first request makes the device leave for good.
    const Run run = runProbes({QStringLiteral("--sim-fault"), QStringLiteral("vanish:4:1")},
                              {QStringLiteral("ask"), QStringLiteral("list")});
    // The failed "ask" doesn't show in the exit code, because "list" runs after it and its status
    // is the one that sh returns. An empty bus is no error for "list".
    QCOMPARE(run.out, QStringLiteral("read: LIBUSB_ERROR_NO_DEVICE\nno devices\n"));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::idleReadLeavesTheClientAsleep()
{
    const Run run = runProbe({}, {QStringLiteral("idle"), QStringLiteral("1000")});
    // The pattern accepts a timeout and nothing else. A read that ended early, with data or with
    // another error, would also have used little CPU time and must not pass for a sleeping one.
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("^read: LIBUSB_ERROR_TIMEOUT\ncpu ms: (\\d+)\n$")).match(run.out);
    QVERIFY2(match.hasMatch(), qPrintable(run.out + run.err));
    // A client polling the node would spend about the whole second.
    QVERIFY2(match.captured(1).toInt() < 250, qPrintable(run.out));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    // Statuses of the command pass through unchanged. The testbed adds three kinds of its own: 128
    // plus the number of the signal that ended the command, 127 for a command that isn't found,
    // and 125 when it refuses its arguments and starts nothing.
    QTest::newRow("command's status") << QStringList{QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                                     QStringLiteral("exit 7")}
                                      << 7;
    // In sh, $$ is the shell's own process number, so the shell ends itself by SIGTERM, which is
    // signal 15, and the expected code is 143.
    QTest::newRow("command's signal") << QStringList{QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                                     QStringLiteral("kill -TERM $$")}
                                      << 128 + 15;
    QTest::newRow("command not found") << QStringList{QStringLiteral("--"), QStringLiteral("/nonexistent/command")}
                                       << 127;
    // The word "true" is a perfectly good command, but without "--" before it the testbed does not
    // take it as one.
    QTest::newRow("no separator") << QStringList{QStringLiteral("true")} << 125;
    QTest::newRow("unknown interface") << QStringList{QStringLiteral("--interface"), QStringLiteral("bulk"),
                                                      QStringLiteral("--"), QStringLiteral("true")}
                                       << 125;
    QTest::newRow("malformed fault") << QStringList{QStringLiteral("--sim-fault"), QStringLiteral("explode:4:1"),
                                                    QStringLiteral("--"), QStringLiteral("true")}
                                     << 125;
    // COMMAND's own status is looked at before those of the --also commands, so 3 wins over 4. In
    // the next row COMMAND ends with 0, which lets the 4 through.
    QTest::newRow("first nonzero: COMMAND's")
        << QStringList{QStringLiteral("--also"), QStringLiteral("0:sh -c \"exit 4\""), QStringLiteral("--"),
                       QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exit 3")}
        << 3;
    // Started after COMMAND has ended: the testbed waits for it all the same.
    QTest::newRow("first nonzero: a later one's")
        << QStringList{QStringLiteral("--also"), QStringLiteral("200:sh -c \"exit 4\""), QStringLiteral("--"),
                       QStringLiteral("true")}
        << 4;
    // The part before the colon has to be a number, and "soon" isn't one.
    QTest::newRow("malformed also") << QStringList{QStringLiteral("--also"), QStringLiteral("soon:true"),
                                                   QStringLiteral("--"), QStringLiteral("true")}
                                    << 125;
    QTest::newRow("no devices") << QStringList{QStringLiteral("--devices"), QStringLiteral("0"), QStringLiteral("--"),
                                               QStringLiteral("true")}
                                << 125;
}

void TestUsbTestbed::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    QCOMPARE(runTestbed(arguments).exitCode, exitCode);
}

void TestUsbTestbed::strayTransfersAreTakenIn()
{
    // The device listens on the raw pair; the probe asks on the MIDI interface. Its request, three
    // event packets, completes and is counted; its read finds nothing to say.
    const QString reportPath = m_dir.filePath(QStringLiteral("stray.report"));
    const Run run = runProbe({QStringLiteral("--descriptors"), fixtureFile(QStringLiteral("raw-before-midi.hex")),
                              QStringLiteral("--protocol-interface"), QStringLiteral("0"), QStringLiteral("--report"),
                              reportPath},
                             {QStringLiteral("ask")});
    // The device never sees the request as one of its own, so there is no reply and the probe's
    // read runs into its time limit, which makes it exit with 1.
    QCOMPARE(run.out, QStringLiteral("read: LIBUSB_ERROR_TIMEOUT\n"));
    QCOMPARE(run.exitCode, 1);
    QFile report(reportPath);
    QVERIFY(report.open(QIODevice::ReadOnly | QIODevice::Text));
    const QByteArray text = report.readAll();
    // The nine request bytes travel three to a packet, and three packets of 4 bytes give the 12.
    // Matching from the start of the text fixes the order of the two lines as well.
    QVERIFY2(text.startsWith("device 1 mode normal\ndevice 1 misdirected-bytes 12\n"), text.constData());
}

void TestUsbTestbed::descriptorFileRefused_data()
{
    QTest::addColumn<QByteArray>("bytes"); // null: no file at all
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("fault");

    // One vendor-class interface: the configuration at byte 18, the interface at 27, its endpoint
    // descriptors at 73 and 85, the last class-specific one at 92, 97 bytes in all.
    QFile fixture(fixtureFile(QStringLiteral("vendor-midi.hex")));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    const QByteArray good = fixture.readAll();
    // The offsets in the rows below hold for a fixture of exactly this layout. Should its size
    // change, the check returns before a row with a changed byte at a wrong place is added.
    QCOMPARE(good.size(), 97);
    // Returns a copy of the good descriptors with a single byte replaced. The good bytes stay as
    // they are, so no row inherits the damage of another.
    const auto with = [&good](int at, char value) {
        QByteArray bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const QStringList none;

    QTest::newRow("no file") << QByteArray() << none << QStringLiteral("cannot read");
    // An empty array made from "" is not null, so descriptorFileRefused() does write a file for
    // it, one of length 0. The row before it passes a null array and gets no file.
    QTest::newRow("empty") << QByteArray("") << none << QStringLiteral("it does not start with an 18-byte device descriptor");
    QTest::newRow("no configuration") << good.left(18) << none
                                      << QStringLiteral("configuration 1 of 1 does not start with a configuration "
                                                        "descriptor at byte 18");
    // The configuration starts at byte 18 and claims 97 - 18 = 79 bytes. A file cut to 90 bytes
    // has 90 - 18 = 72 of them.
    QTest::newRow("configuration cut short") << good.left(90) << none
                                             << QStringLiteral("configuration 1 gives wTotalLength 79, with 72 bytes left");
    QTest::newRow("bytes after the configurations") << good + QByteArray(2, '\0') << none
                                                     << QStringLiteral("2 bytes follow the last of its 1 configurations");
    // Descriptors are walked by adding their own length byte, and a length of 0 would keep such a
    // walk at byte 43 for ever.
    QTest::newRow("descriptor of length 0") << with(43, 0) << none
                                            << QStringLiteral("the descriptor at byte 43 has length 0");
    // Five bytes remain from 92 to the end at 97, so a length of 9 reaches 4 bytes too far.
    QTest::newRow("descriptor past the configuration's end") << with(92, 9) << none
                                                             << QStringLiteral("the descriptor at byte 92 has length 9");
    // Byte 31 is the fifth of the interface descriptor at 27, its endpoint count. Two endpoints
    // are described, so a count of 3 leaves one missing, and the count of 1 in the next row makes
    // the second endpoint, at byte 85, the surplus one.
    QTest::newRow("endpoint missing") << with(31, 3) << none
                                      << QStringLiteral("interface 0 setting 0 counts 3 endpoints but 2 follow it");
    QTest::newRow("endpoint too many") << with(31, 1) << none
                                       << QStringLiteral("endpoint 0x83 at byte 85 is one too many for interface 0");
    // Byte 75 is the address in the endpoint descriptor that starts at 73. Number 0 belongs to the
    // control endpoint, which is never described this way.
    QTest::newRow("endpoint 0") << with(75, 0) << none << QStringLiteral("the endpoint descriptor at byte 73 is malformed");
    // Byte 22 is the fifth of the configuration descriptor at 18, its number of interfaces.
    QTest::newRow("interfaces miscounted") << with(22, 2) << none
                                           << QStringLiteral("counts 2 interfaces but describes 1");
    // From here on the descriptors are intact and the options are at fault.
    QTest::newRow("no such protocol interface") << good << QStringList{QStringLiteral("--protocol-interface"), QStringLiteral("3")}
                                                << QStringLiteral("the descriptors have no interface 3");
    QTest::newRow("unknown framing") << good << QStringList{QStringLiteral("--protocol-interface"), QStringLiteral("0:bulk")}
                                     << QStringLiteral("takes N, N:midi or N:raw");
    // The check function adds --descriptors to every row, so this one names two sources for the
    // device's interfaces at once.
    QTest::newRow("with --interface") << good << QStringList{QStringLiteral("--interface"), QStringLiteral("midi")}
                                      << QStringLiteral("give one of them");
}

void TestUsbTestbed::descriptorFileRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, options);
    QFETCH(QString, fault);

    // The row's name becomes part of the file name, which keeps the rows from finding each other's
    // files. A row name must therefore not contain a slash.
    const QString path = m_dir.filePath(QStringLiteral("refused-%1.bin").arg(QTest::currentDataTag()));
    if (!bytes.isNull()) {
        // The file object ends with this block, which flushes and closes it before the testbed is
        // started to read it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    // The command is there as a marker: had the testbed started it in spite of the fault, "ran"
    // would stand in the output.
    const Run run = runTestbed(options + QStringList{QStringLiteral("--descriptors"), path, QStringLiteral("--"),
                                                     QStringLiteral("echo"), QStringLiteral("ran")});
    QCOMPARE(run.exitCode, 125);
    QCOMPARE(run.out, QString()); // the command never started
    // The refusal must be one line exactly, with the program's name in front and the expected
    // fault somewhere in it.
    QVERIFY2(run.err.startsWith(QLatin1String("kt48xvlq-usbtestbed: ")) && run.err.count(QLatin1Char('\n')) == 1
                     && run.err.contains(fault),
             qPrintable(run.err));
}

namespace {

// The model-name request and its reply on the wire: vendor bytes as they are, MIDI in event packets.
struct Wire
{
    QString interface;
    // Length in bytes of the request as one OUT transfer: 9 for vendor, and 12 for midi, where
    // three packets of 4 bytes carry three request bytes each.
    int request;
    // Length in bytes of the reply as one IN transfer: 26 for vendor. For midi, 26 bytes at three
    // to a packet need nine packets, the last one partly filled, hence 36.
    int reply;
};

// One line of the probe's "faults" output. For instance, transfer("in", 2, "ERROR", 13) gives "in
// 2: LIBUSB_TRANSFER_ERROR 13". The number after the direction is that of the request, not of the
// transfer, so it repeats when a request needs several transfers.
QString transfer(const char *what, int request, const char *status, int length)
{
    return QStringLiteral("%1 %2: LIBUSB_TRANSFER_%3 %4\n")
            .arg(QLatin1String(what))
            .arg(request)
            .arg(QLatin1String(status))
            .arg(length);
}

// What "usbprobe faults" prints for a stall: the stalled transfer, one more that the halt
// refuses, and the clear.
QString stalled(const char *what, int request)
{
    // The stalled transfer and the one refused by the halt print the same line, status STALL with
    // length 0, so the line simply appears twice. The endpoint works again only after the clear.
    return transfer(what, request, "STALL", 0).repeated(2)
           + QStringLiteral("clear %1: LIBUSB_SUCCESS\n").arg(QLatin1String(what));
}

QString requested(const Wire &wire, int request)
{
    return transfer("out", request, "COMPLETED", wire.request);
}

QString replied(const Wire &wire, int request)
{
    return transfer("in", request, "COMPLETED", wire.reply) + kModelNameReply + QLatin1Char('\n');
}

QString answered(const Wire &wire, int request)
{
    return requested(wire, request) + replied(wire, request);
}

// The first bytes of the model-name reply, as the probe prints a reply cut short.
QString replyPart(int bytes)
{
    // Skips the six characters of "reply " and then takes two digits per byte plus the spaces
    // between them: 13 bytes need 13 * 3 - 1 = 38 characters, with no space left at the end.
    return QStringLiteral("part ") + kModelNameReply.mid(6, bytes * 3 - 1) + QLatin1Char('\n');
}

} // namespace

// Request 2 of 3 is hit (request 2 and 3 of 4 with a count); the first and last are answered as
// always. A transfer the halt refuses is not counted.
void TestUsbTestbed::failsTransfersAsHardwareDoes_data()
{
    QTest::addColumn<QString>("interface");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("output");

    // First halves: 9 request bytes give 4, 12 bytes of packets one packet; 26 reply bytes give 13,
    // 36 bytes of packets 16, which carry 12 of the reply's bytes. The rest of a request the device
    // took in part goes again, and only the right part completes the request.
    for (const Wire &w : {Wire{QStringLiteral("vendor"), 9, 26}, Wire{QStringLiteral("midi"), 12, 36}}) {
        const bool midi = w.interface == QLatin1String("midi");
        // Four for both interfaces, but for different reasons: 9 / 2 is rounded down to 4, while
        // 12 / 2 = 6 is cut back to one whole packet of 4.
        const int outHalf = 4;
        // For midi, 36 / 2 = 18 is cut back to four whole packets, 16 bytes. At three to a packet
        // they hold 12 bytes of the reply, the count that inPart uses.
        const int inHalf = midi ? 16 : 13;
        const QString inPart = replyPart(midi ? 12 : 13);
        // The remainder is 9 - 4 = 5 bytes for vendor and 12 - 4 = 8 for midi. It is still printed
        // under request 2, and the reply follows because the device now has the whole request.
        const QString rest = transfer("out", 2, "COMPLETED", w.request - outHalf) + replied(w, 2);
        // Starts a row named after the interface and the fault, with the interface column already
        // filled in. The caller appends the other three columns, in the order in which they were
        // added above.
        const auto row = [&w](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(w.interface + QStringLiteral(", ") + QLatin1String(name))) << w.interface;
        };
        const QString first = answered(w, 1);
        const QString last = answered(w, 3);

        // A fault reads kind, direction, the number of the transfer it hits and, optionally, how
        // many transfers in a row. A stalled request never reaches the device, so no reply is
        // expected for it and the probe goes on with request 3.
        row("stall out") << "stall:out:2" << 3 << first + stalled("out", 2) + last;
        // Here the device has the request already. The stall only holds the reply back, and it's
        // read in full once the halt is cleared.
        row("stall in") << "stall:in:2" << 3 << first + requested(w, 2) + stalled("in", 2) + replied(w, 2) + last;
        row("error out") << "error:out:2" << 3 << first + transfer("out", 2, "ERROR", 0) + last;
        // Unlike after a stall, the reply is gone. Request 3 must get its own answer and not a
        // leftover of request 2.
        row("error in") << "error:in:2" << 3 << first + requested(w, 2) + transfer("in", 2, "ERROR", 0) + last;
        row("errordata out") << "errordata:out:2" << 3 << first + transfer("out", 2, "ERROR", outHalf) + rest + last;
        // The half that did arrive is printed as a part, and the other half doesn't turn up in
        // front of the reply to request 3.
        row("errordata in") << "errordata:in:2" << 3
                            << first + requested(w, 2) + transfer("in", 2, "ERROR", inHalf) + inPart + last;
        // The same bytes move as with errordata, but the status is COMPLETED, so the length is the
        // only sign that part of the request is still to be sent.
        row("short out") << "short:out:2" << 3 << first + transfer("out", 2, "COMPLETED", outHalf) + rest + last;
        row("overflow in") << "overflow:in:2" << 3
                           << first + requested(w, 2) + transfer("in", 2, "OVERFLOW", inHalf) + inPart + last;
        // The transfer refused by the halt isn't counted, so the second stall falls on request 3.
        // It therefore takes a fourth request to show that the endpoint has recovered.
        row("stall out, count 2") << "stall:out:2:2" << 4 << first + stalled("out", 2) + stalled("out", 3) + answered(w, 4);
        // Both stalls hit the reads for request 2: the second IN transfer stalls, after the clear
        // the third one does, and after another clear the reply comes through. Three requests are
        // enough here.
        row("stall in, count 2") << "stall:in:2:2" << 3
                                 << first + requested(w, 2) + stalled("in", 2).repeated(2) + replied(w, 2) + last;
        // The fault starts with the first transfer, so requests 1 and 2 lose their replies and
        // request 3 is the first to be answered.
        row("error in, count 2") << "error:in:1:2" << 3
                                 << requested(w, 1) + transfer("in", 1, "ERROR", 0) + requested(w, 2)
                                            + transfer("in", 2, "ERROR", 0) + last;
    }
}

void TestUsbTestbed::failsTransfersAsHardwareDoes()
{
    QFETCH(QString, interface);
    QFETCH(QString, fault);
    QFETCH(int, requests);
    QFETCH(QString, output);

    const Run run = runProbe({QStringLiteral("--interface"), interface, QStringLiteral("--sim-fault"), fault},
                             {QStringLiteral("faults"), QString::number(requests)});
    // The probe ends with 0 although transfers failed: "faults" reports what happened to them, and
    // the comparison of the output is what judges it.
    QCOMPARE(run.out, output);
    QCOMPARE(run.exitCode, 0);
}

// The replug sends the update-mode entry, then the model-name request to the device that came
// back: the next request is the device's third OUT transfer, not its new attachment's second.
void TestUsbTestbed::transferFaultsCountAcrossRestarts()
{
    const Run run = runProbes({QStringLiteral("--sim-fault"), QStringLiteral("error:out:3")},
                              {QStringLiteral("replug"), QStringLiteral("faults 1")});
    const QString failed = QStringLiteral("out 1: LIBUSB_TRANSFER_ERROR 0\n");
    QVERIFY2(run.out.endsWith(failed), qPrintable(run.out + run.err));
    // The line checked above is cut off, and the rest must be a complete replug. This shows that
    // the first two OUT transfers went through and the fault waited for the third.
    QVERIFY2(kReplugged.match(run.out.chopped(failed.size())).hasMatch(), qPrintable(run.out + run.err));
    QCOMPARE(run.exitCode, 0);
}

namespace {

// A line of "kt48xvlq-update devices" for device N of the bus, found at its own port.
QString listed(int n)
{
    // For 2 this gives port 1-2 and serial KT0002, the number padded with zeros to four digits.
    // The gaps are part of the product's column layout and have to match exactly.
    return QStringLiteral("  1-%1           serial KT%2  can be opened\n").arg(n).arg(n, 4, 10, QLatin1Char('0'));
}

} // namespace

// The product lists the devices once at the start and once well after the cable event at 1 s;
// the report still names every device, plugged in at the end or not.
void TestUsbTestbed::devicesArePluggedAndUnpluggedOnTime_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    const QString none = QStringLiteral("No KT48xvLQ is attached.\n");
    // A device whose first event is a plug starts out absent, which is why device 2 is missing
    // from the first listing.
    QTest::newRow("second plugged in")
            << QStringList{QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--plug"), QStringLiteral("2:1000")}
            << listed(1) << listed(1) + listed(2);
    QTest::newRow("first unplugged")
            << QStringList{QStringLiteral("--devices"), QStringLiteral("2"), QStringLiteral("--unplug"), QStringLiteral("1:1000")}
            << listed(1) + listed(2) << listed(2);
    QTest::newRow("only device plugged in")
            << QStringList{QStringLiteral("--plug"), QStringLiteral("1:1000")} << none << listed(1);
    // Its first event is the unplug, so it starts plugged in; the later plug brings it back.
    QTest::newRow("unplugged, plugged in again")
            << QStringList{QStringLiteral("--plug"), QStringLiteral("1:1000"), QStringLiteral("--unplug"), QStringLiteral("1:500")}
            << listed(1) << listed(1);
    // Device 3 is there from 0.5 s to 1 s, between the two listings, so neither shows it. The
    // report has to name it all the same.
    QTest::newRow("plugged in, unplugged again")
            << QStringList{QStringLiteral("--devices"), QStringLiteral("3"), QStringLiteral("--plug"), QStringLiteral("3:500"),
                           QStringLiteral("--unplug"), QStringLiteral("3:1000")}
            << listed(1) + listed(2) << listed(1) + listed(2);
}

void TestUsbTestbed::devicesArePluggedAndUnpluggedOnTime()
{
    QFETCH(QStringList, options);
    QFETCH(QString, before);
    QFETCH(QString, after);

    const QString reportPath = m_dir.filePath(QStringLiteral("cable-%1.report").arg(QTest::currentDataTag()));
    const QString devices = QStringLiteral("\"%1\" devices").arg(kUpdate);
    // The first listing comes at the start and the second at least 2 s later, a second or more
    // after the last cable event. Moving an event close to either moment would make the expected
    // lists depend on the speed of the machine.
    const Run run = runTestbed(options + QStringList{QStringLiteral("--report"), reportPath, QStringLiteral("--"),
                                                     QStringLiteral("sh"), QStringLiteral("-c"),
                                                     devices + QStringLiteral("; sleep 2; ") + devices});
    QCOMPARE(run.out, before + after);
    QCOMPARE(run.exitCode, 0);

    QFile report(reportPath);
    QVERIFY(report.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromLatin1(report.readAll());
    // The number of devices is read back from the row's own options, the argument after --devices,
    // or 1 if the row doesn't give one.
    const int deviceCount = options.contains(QStringLiteral("--devices"))
                                    ? options.at(options.indexOf(QStringLiteral("--devices")) + 1).toInt()
                                    : 1;
    for (int n = 1; n <= deviceCount; ++n) {
        for (const QString &line : {QStringLiteral("device %1 mode normal\n"), QStringLiteral("device %1 misdirected-bytes 0\n"),
                                    QStringLiteral("device %1 version MAIN V1.03\n")})
            QVERIFY2(text.contains(line.arg(n)), qPrintable(text));
    }
    // A device numbered one past the last must not appear, so the report names neither fewer nor
    // more devices than were asked for.
    QVERIFY2(!text.contains(QStringLiteral("device %1 ").arg(deviceCount + 1)), qPrintable(text));
}

// A libusb client that only listens hears the device leave and come back, as from a restart.
void TestUsbTestbed::unplugAndPlugReachHotplug()
{
    QTemporaryDir dir;
    // The unplug waits a second so that the watcher is listening by then; a device that left
    // earlier would never be seen to leave.
    const Run run = runProbe({QStringLiteral("--unplug"), QStringLiteral("1:1000"), QStringLiteral("--plug"),
                              QStringLiteral("1:1500")},
                             {QStringLiteral("watch"), dir.filePath(QStringLiteral("watching"))});
    const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("^watch: left yes, arrived yes, address before (\\d+) after (\\d+)\n$"))
                      .match(run.out);
    QVERIFY2(match.hasMatch(), qPrintable(run.out + run.err));
    // The device comes back at the same port but has to be given a new address, just as after a
    // restart.
    QVERIFY(match.captured(1) != match.captured(2));
    QCOMPARE(run.exitCode, 0);
}

void TestUsbTestbed::cableArgumentsRefused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("fault");

    // Ends before the part of the message that quotes the argument, and the check looks for it
    // anywhere in the line. One text therefore serves all the --plug rows. The upper limit of 2 is
    // the number of devices that withTwo sets.
    const QString plugRange = QStringLiteral("--plug takes N:MS, N a device from 1 to 2 and MS from 0");
    const auto withTwo = [](const QStringList &options) {
        return QStringList{QStringLiteral("--devices"), QStringLiteral("2")} + options;
    };
    QTest::newRow("device 0") << withTwo({QStringLiteral("--plug"), QStringLiteral("0:100")}) << plugRange;
    QTest::newRow("device past the last") << withTwo({QStringLiteral("--plug"), QStringLiteral("3:100")}) << plugRange;
    QTest::newRow("negative time") << withTwo({QStringLiteral("--plug"), QStringLiteral("2:-1")}) << plugRange;
    QTest::newRow("no time") << withTwo({QStringLiteral("--plug"), QStringLiteral("2")}) << plugRange;
    QTest::newRow("time not a number") << withTwo({QStringLiteral("--plug"), QStringLiteral("2:soon")}) << plugRange;
    QTest::newRow("one part too many") << withTwo({QStringLiteral("--plug"), QStringLiteral("2:100:5")}) << plugRange;
    // With the default single device the range shrinks to 1 to 1, so device 2 is already past the
    // end. This row checks the quoted argument too.
    QTest::newRow("unplug, one device")
            << QStringList{QStringLiteral("--unplug"), QStringLiteral("2:100")}
            << QStringLiteral("--unplug takes N:MS, N a device from 1 to 1 and MS from 0, not \"2:100\"");
    // Two events of one device at the same millisecond have no order, so the testbed could not
    // tell which state should remain. At different times the pair is accepted.
    QTest::newRow("plug and unplug at once")
            << withTwo({QStringLiteral("--plug"), QStringLiteral("2:100"), QStringLiteral("--unplug"), QStringLiteral("2:100")})
            << QStringLiteral("--plug and --unplug both name device 2 at 100 ms");
}

void TestUsbTestbed::cableArgumentsRefused()
{
    QFETCH(QStringList, options);
    QFETCH(QString, fault);

    const Run run = runTestbed(options + QStringList{QStringLiteral("--"), QStringLiteral("echo"), QStringLiteral("ran")});
    QCOMPARE(run.exitCode, 125);
    QCOMPARE(run.out, QString()); // the command never started
    QVERIFY2(run.err.startsWith(QLatin1String("kt48xvlq-usbtestbed: ")) && run.err.count(QLatin1Char('\n')) == 1
                     && run.err.contains(fault),
             qPrintable(run.err));
}

// The request written at once goes unanswered (the probe's read gives up after 3 s); the one
// a second later, after the 3.5 s window, is answered.
void TestUsbTestbed::deviceIgnoresRequestsUntilReady()
{
    // The first request goes out about 0.3 s after the plug and its read gives up at about 3.3 s,
    // still inside the window of 3.5 s. One more second puts the second request at about 4.3 s.
    // These times depend on each other: a longer first sleep or a shorter window could let the
    // first read be answered.
    const QString ask = QStringLiteral("\"%1\" ask").arg(kProbe);
    // Plugged in as the command starts; one attached before it would have long been listening.
    const Run run = runTestbed({QStringLiteral("--sim-ready-ms"), QStringLiteral("3500"), QStringLiteral("--plug"),
                                QStringLiteral("1:0"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("sleep 0.3; ") + ask + QStringLiteral("; sleep 1; ") + ask});
    // One timeout and one reply show that the early request was dropped and not kept for later.
    // The exit code is that of the second "ask", which succeeds.
    QCOMPARE(run.out, QStringLiteral("read: LIBUSB_ERROR_TIMEOUT\n") + kModelNameReply + QLatin1Char('\n'));
    QCOMPARE(run.exitCode, 0);
}

// Runs the cases under a QCoreApplication, so no display is needed. The moc file has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUsbTestbed)
#include "tst_usbtestbed.moc"
