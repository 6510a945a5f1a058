/*
 * Checks how SimConfig turns option texts into settings, and how the device log writes a line. The
 * texts, mostly from data tables, go to a fresh SimConfig: an accepted one must set the fields its
 * row names, and a refused one must return false and leave the configuration as it was. Two tests
 * fill a fault by hand instead and check which ordinals hits() matches. The area versions are also
 * read back from a SimDevice made with the configuration.
 */
#include "sim/simconfig.h"
#include "sim/simdevice.h"
#include "transportkit/devicelog.h"
#include "turkishlocale.h"

#include <QtTest>

// The option texts that configure the simulator, and the device log's line form.
class TestSimConfig : public QObject
{
    Q_OBJECT

private slots:
    void parsesFaults_data();
    void parsesFaults();
    void parsesUsbFaults_data();
    void parsesUsbFaults();
    void refusesFaults_data();
    void refusesFaults();
    void faultHitsItsRange();
    void usbFaultHitsItsDirectionAndRange();
    void setsAreaVersions_data();
    void setsAreaVersions();
    void refusesAreaVersions_data();
    void refusesAreaVersions();
    void setsChunkSeed_data();
    void setsChunkSeed();
    void setsFlashTimes_data();
    void setsFlashTimes();
    void setsReadyTime_data();
    void setsReadyTime();
    void formatsLogLines();
};

void TestSimConfig::parsesFaults_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("count");

    // The text is kind:command:n with an optional count at the end, which is 1 when left out:
    // drop:7:3 has command 7, n 3 and count 1.
    QTest::newRow("drop") << "drop:7:3" << int(SimFaultKind::Drop) << 7 << 3 << 1;
    QTest::newRow("status with count") << "status:8:1:2" << int(SimFaultKind::Status) << 8 << 1 << 2;
    QTest::newRow("badlength") << "badlength:12:1" << int(SimFaultKind::BadLength) << 12 << 1 << 1;
    QTest::newRow("badstatus") << "badstatus:10:1:2" << int(SimFaultKind::BadStatus) << 10 << 1 << 2;
    QTest::newRow("duplicate") << "duplicate:2:1" << int(SimFaultKind::Duplicate) << 2 << 1 << 1;
    QTest::newRow("delay") << "delay:10:2:5" << int(SimFaultKind::Delay) << 10 << 2 << 5;
    QTest::newRow("vanish on restart") << "vanish:11:1" << int(SimFaultKind::Vanish) << 11 << 1 << 1;
    QTest::newRow("vanish") << "vanish:1:4" << int(SimFaultKind::Vanish) << 1 << 4 << 1;
    // From here to noreturn the kinds take no command, so the number after the name is n and
    // command stays 0: writefail:5:3 gives n 5 and count 3.
    QTest::newRow("writefail") << "writefail:5" << int(SimFaultKind::WriteFail) << 0 << 5 << 1;
    QTest::newRow("writefail with count") << "writefail:5:3" << int(SimFaultKind::WriteFail) << 0 << 5 << 3;
    QTest::newRow("latecompletion") << "latecompletion:7:2" << int(SimFaultKind::LateCompletion) << 0 << 7 << 2;
    QTest::newRow("noreturn") << "noreturn:2" << int(SimFaultKind::NoReturn) << 0 << 2 << 1;
    // A name stands for its number and goes without the eCmd_ prefix: ChecksumNotify is 10.
    QTest::newRow("command by name") << "status:ChecksumNotify:1:2" << int(SimFaultKind::Status) << 10 << 1 << 2;
    QTest::newRow("first command by name") << "drop:VersionNumber:1" << int(SimFaultKind::Drop) << 1 << 1 << 1;
    // SectorUpdate is 14, the top of the command range; 15 is among the refused texts.
    QTest::newRow("last command by name") << "delay:SectorUpdate:3" << int(SimFaultKind::Delay) << 14 << 3 << 1;
    QTest::newRow("restart by name") << "vanish:Restart:1" << int(SimFaultKind::Vanish) << 11 << 1 << 1;
}

void TestSimConfig::parsesFaults()
{
    QFETCH(QString, option);
    QFETCH(int, kind);
    QFETCH(int, command);
    QFETCH(int, n);
    QFETCH(int, count);

    SimConfig config;
    QString error;
    QVERIFY2(config.addFault(option, &error), qPrintable(error));
    QCOMPARE(config.faults.size(), std::size_t(1));
    const SimFault &f = config.faults[0];
    QCOMPARE(int(f.kind), kind);
    QCOMPARE(f.command, command);
    QCOMPARE(f.n, n);
    QCOMPARE(f.count, count);
    // Goes the other way too: the name of the parsed kind must be what the text began with.
    QVERIFY(option.startsWith(QLatin1String(SimConfig::faultKindName(f.kind))));
}

void TestSimConfig::parsesUsbFaults_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("in");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("count");

    // A USB fault has the transfer's direction where the others have a command; in is true for
    // stall:in and false for stall:out.
    QTest::newRow("stall out") << "stall:out:3" << int(UsbFaultKind::Stall) << false << 3 << 1;
    QTest::newRow("stall in with count") << "stall:in:1:2" << int(UsbFaultKind::Stall) << true << 1 << 2;
    QTest::newRow("error out") << "error:out:2" << int(UsbFaultKind::Error) << false << 2 << 1;
    QTest::newRow("error in") << "error:in:7:4" << int(UsbFaultKind::Error) << true << 7 << 4;
    QTest::newRow("errordata out") << "errordata:out:1" << int(UsbFaultKind::ErrorData) << false << 1 << 1;
    QTest::newRow("errordata in") << "errordata:in:5" << int(UsbFaultKind::ErrorData) << true << 5 << 1;
    QTest::newRow("short out") << "short:out:4:3" << int(UsbFaultKind::Short) << false << 4 << 3;
    QTest::newRow("overflow in") << "overflow:in:9" << int(UsbFaultKind::Overflow) << true << 9 << 1;
}

void TestSimConfig::parsesUsbFaults()
{
    QFETCH(QString, option);
    QFETCH(int, kind);
    QFETCH(bool, in);
    QFETCH(int, n);
    QFETCH(int, count);

    SimConfig config;
    QString error;
    QVERIFY2(config.addFault(option, &error), qPrintable(error));
    // addFault() takes both families of faults. A USB kind must land in usbFaults and leave the
    // other list empty.
    QVERIFY(config.faults.empty());
    QCOMPARE(config.usbFaults.size(), std::size_t(1));
    const UsbTransferFault &f = config.usbFaults[0];
    QCOMPARE(int(f.kind), kind);
    QCOMPARE(f.in, in);
    QCOMPARE(f.n, n);
    QCOMPARE(f.count, count);
}

void TestSimConfig::refusesFaults_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("empty") << "";
    QTest::newRow("kind only") << "drop";
    QTest::newRow("no ordinal") << "drop:7";
    QTest::newRow("too many parts") << "drop:7:1:2:3";
    QTest::newRow("unknown kind") << "explode:7:1";
    QTest::newRow("kind in capitals") << "Drop:7:1";
    QTest::newRow("port search sends nothing") << "drop:3:1";
    QTest::newRow("command 0") << "drop:0:1";
    QTest::newRow("command 15") << "drop:15:1";
    QTest::newRow("command not a number") << "drop:x:1";
    QTest::newRow("port search by name") << "drop:PortSearch:1";
    QTest::newRow("command name in other case") << "drop:checksumnotify:1";
    QTest::newRow("command name with its prefix") << "drop:eCmd_ChecksumNotify:1";
    QTest::newRow("restart by name has no reply") << "status:Restart:1";
    QTest::newRow("ordinal 0") << "drop:7:0";
    QTest::newRow("negative ordinal") << "drop:7:-1";
    // A sign is refused even where the value would do: +1 is not taken as 1.
    QTest::newRow("signed ordinal") << "drop:7:+1";
    QTest::newRow("count 0") << "drop:7:1:0";
    // A status fault needs a reply to carry the status, and a restart has none, whether given as
    // 11 or by name. A vanish fault needs no reply, so vanish:11:1 is accepted above.
    QTest::newRow("restart has no reply") << "status:11:1";
    QTest::newRow("writefail without ordinal") << "writefail";
    QTest::newRow("latecompletion with a command") << "latecompletion:7:1:1";
    // noreturn takes the ordinal alone; writefail and latecompletion do take a count.
    QTest::newRow("noreturn with count") << "noreturn:1:2";
    QTest::newRow("stall without direction") << "stall:1";
    QTest::newRow("stall without ordinal") << "stall:out";
    QTest::newRow("stall, unknown direction") << "stall:up:1";
    QTest::newRow("direction in capitals") << "error:IN:1";
    QTest::newRow("direction as a command") << "error:7:1";
    QTest::newRow("usb ordinal 0") << "errordata:in:0";
    QTest::newRow("usb count 0") << "error:out:1:0";
    QTest::newRow("usb too many parts") << "stall:in:1:2:3";
    // short is for out transfers and overflow for in transfers, while stall, error and errordata
    // go both ways.
    QTest::newRow("short in") << "short:in:1";
    QTest::newRow("overflow out") << "overflow:out:1";
}

void TestSimConfig::refusesFaults()
{
    QFETCH(QString, option);
    SimConfig config;
    QString error;
    QVERIFY(!config.addFault(option, &error));
    QVERIFY(!error.isEmpty());
    // A refused text must not leave a half-read fault in either list.
    QVERIFY(config.faults.empty());
    QVERIFY(config.usbFaults.empty());
}

void TestSimConfig::faultHitsItsRange()
{
    SimFault f;
    f.command = 7;
    f.n = 3;
    f.count = 2;
    // n is the first ordinal hit and count the length of the run: 3 and 2 cover 3 and 4, but not 2
    // or 5. Another command misses even at ordinal 3.
    QVERIFY(!f.hits(7, 2));
    QVERIFY(f.hits(7, 3));
    QVERIFY(f.hits(7, 4));
    QVERIFY(!f.hits(7, 5));
    QVERIFY(!f.hits(6, 3));
}

void TestSimConfig::usbFaultHitsItsDirectionAndRange()
{
    UsbTransferFault f;
    f.in = true;
    f.n = 2;
    f.count = 2;
    // n 2 and count 2 cover the second and third in transfer. The second out transfer misses,
    // because the direction has to match as well.
    QVERIFY(!f.hits(true, 1));
    QVERIFY(f.hits(true, 2));
    QVERIFY(f.hits(true, 3));
    QVERIFY(!f.hits(true, 4));
    QVERIFY(!f.hits(false, 2));
}

void TestSimConfig::setsAreaVersions_data()
{
    QTest::addColumn<bool>("turkish");
    QTest::newRow("C locale") << false;
    QTest::newRow("Turkish locale") << true;
}

void TestSimConfig::setsAreaVersions()
{
    QFETCH(bool, turkish);
    // Made before the configuration and held to the end of the test, so that the name lookups
    // below run with it in place.
    const TurkishLocale locale(turkish);
    if (turkish && !locale.isActive())
        QSKIP("this machine cannot build a Turkish locale");
    SimConfig config;
    QVERIFY(config.setAreaVersion(QStringLiteral("MAIN=V1.04")));
    // An empty version is a valid setting, while an empty name is refused. The last option gives
    // DICE a version again.
    QVERIFY(config.setAreaVersion(QStringLiteral("DICE=")));
    QVERIFY(config.setAreaVersion(QStringLiteral("EXTRA=V0.01")));
    // An area's name is the device's whatever its case: this sets DICE, and adds nothing.
    QVERIFY(config.setAreaVersion(QStringLiteral("dice=V1.30")));
    // The three default areas BOOT, MAIN and DICE keep their places, and EXTRA, a name not among
    // them, is added at the end.
    QCOMPARE(config.areas.size(), std::size_t(4));
    QCOMPARE(config.areas[1].version, std::string("V1.04"));
    QCOMPARE(config.areas[2].name, std::string("DICE"));
    QCOMPARE(config.areas[2].version, std::string("V1.30"));
    QCOMPARE(config.areas[3].name, std::string("EXTRA"));

    // The device reports what was set.
    const std::vector<SimAreaVersion> reported = SimDevice(config).versions();
    QCOMPARE(reported.size(), std::size_t(4));
    QCOMPARE(reported[1].version, std::string("V1.04"));
}

void TestSimConfig::refusesAreaVersions_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("no name") << "=V1.00";
    QTest::newRow("no equals sign") << "MAIN";
    // MAINAREA9 and V1.000000 have 9 characters each, one more than the 8-byte fields for name and
    // version in the device's version reply.
    QTest::newRow("name too long") << "MAINAREA9=V1.00";
    QTest::newRow("version too long") << "MAIN=V1.000000";
    QTest::newRow("not ASCII") << QString::fromUtf8("MAIN=V1.0\xC3\xA9");
    QTest::newRow("control character") << "MAIN=V1\t0";
}

void TestSimConfig::refusesAreaVersions()
{
    QFETCH(QString, option);
    SimConfig config;
    QString error;
    QVERIFY(!config.setAreaVersion(option, &error));
    QVERIFY(!error.isEmpty());
    // Still the three default areas, with MAIN at its default version: nothing was added or
    // changed.
    QCOMPARE(config.areas.size(), std::size_t(3));
    QCOMPARE(config.areas[1].version, std::string("V1.03"));
}

void TestSimConfig::setsChunkSeed_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint32>("seed");
    // 0 is a real seed, so it cannot stand for "no chunking"; the separate chunking flag tells the
    // two apart.
    QTest::newRow("zero") << "0" << true << 0u;
    QTest::newRow("decimal") << "12345" << true << 12345u;
    QTest::newRow("hex") << "0xFFFFFFFF" << true << 0xFFFFFFFFu;
    // 2 to the power of 32, the first value that does not fit a 32-bit seed.
    QTest::newRow("too large") << "4294967296" << false << 0u;
    QTest::newRow("negative") << "-1" << false << 0u;
    QTest::newRow("text") << "seed" << false << 0u;
    QTest::newRow("empty") << "" << false << 0u;
}

void TestSimConfig::setsChunkSeed()
{
    QFETCH(QString, option);
    QFETCH(bool, valid);
    QFETCH(quint32, seed);
    SimConfig config;
    QCOMPARE(config.setChunkSeed(option), valid);
    // A valid seed turns chunking on as well, and a refused text must leave it off.
    QCOMPARE(config.chunking, valid);
    if (valid)
        QCOMPARE(config.chunkSeed, seed);
}

void TestSimConfig::setsFlashTimes_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("eraseMs");
    QTest::addColumn<int>("programMs");
    // The refused rows expect the default times. Reading them from a fresh configuration keeps the
    // table right when the defaults change.
    const SimConfig defaults;
    QTest::newRow("none") << "0:0" << true << 0 << 0;
    QTest::newRow("erase and program") << "7:12" << true << 7 << 12;
    QTest::newRow("largest") << "60000:60000" << true << 60000 << 60000;
    QTest::newRow("too large") << "60001:0" << false << defaults.eraseMs << defaults.programMs;
    QTest::newRow("one time only") << "5" << false << defaults.eraseMs << defaults.programMs;
    // The first number is good by itself, but must not be stored when the second is missing.
    QTest::newRow("program missing") << "5:" << false << defaults.eraseMs << defaults.programMs;
    QTest::newRow("three times") << "1:2:3" << false << defaults.eraseMs << defaults.programMs;
    QTest::newRow("negative") << "-1:0" << false << defaults.eraseMs << defaults.programMs;
    QTest::newRow("signed") << "+1:0" << false << defaults.eraseMs << defaults.programMs;
    QTest::newRow("text") << "fast:slow" << false << defaults.eraseMs << defaults.programMs;
}

void TestSimConfig::setsFlashTimes()
{
    QFETCH(QString, option);
    QFETCH(bool, valid);
    QFETCH(int, eraseMs);
    QFETCH(int, programMs);
    SimConfig config;
    QString error;
    QCOMPARE(config.setFlashTimes(option, &error), valid);
    QCOMPARE(error.isEmpty(), valid);
    // A refused option leaves both times as they were.
    QCOMPARE(config.eraseMs, eraseMs);
    QCOMPARE(config.programMs, programMs);
}

void TestSimConfig::setsReadyTime_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("readyMs"); // -1: refused
    QTest::newRow("none") << "0" << 0;
    QTest::newRow("a second") << "1000" << 1000;
    QTest::newRow("largest") << "60000" << 60000;
    QTest::newRow("too large") << "60001" << -1;
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("signed") << "+5" << -1;
    QTest::newRow("fraction") << "1.5" << -1;
    QTest::newRow("text") << "soon" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestSimConfig::setsReadyTime()
{
    QFETCH(QString, option);
    QFETCH(int, readyMs);
    SimConfig config;
    // A value that no row sets, so that a refused text which still changed readyMs would show.
    config.readyMs = 7;
    QString error;
    QCOMPARE(config.setReadyMs(option, &error), readyMs >= 0);
    QCOMPARE(error.isEmpty(), readyMs >= 0);
    QCOMPARE(config.readyMs, readyMs >= 0 ? readyMs : 7);
}

void TestSimConfig::formatsLogLines()
{
    const std::uint8_t bytes[] = { 0xF0, 0x0a, 0x7F, 0xF7 };
    // The first argument leads the line, true gives H>D and false D>H. Bytes come out as two
    // upper-case digits, so 0x0a is written 0A.
    QCOMPARE(DeviceLog::formatLine(12, true, bytes, 4), std::string("12 H>D F0 0A 7F F7"));
    QCOMPARE(DeviceLog::formatLine(0, false, bytes, 1), std::string("0 D>H F0"));
}

// Runs the tests under a QCoreApplication, without a GUI. The Q_OBJECT class is declared in this
// source, so its moc file has to be included after it.
QTEST_GUILESS_MAIN(TestSimConfig)
#include "tst_simconfig.moc"
