/*
 * Tests the readers of the kernel's USB and sound files against made-up trees in temporary
 * folders, so no device, sound card or running program is needed. A data function describes a tree
 * and the text expected from it; its test lays the tree under a fresh root, passes that root to
 * UsbKernelFiles and compares the answer as one string. Plain files go through lay(), while driver
 * links are made in boundDrivers(), since a map of contents cannot hold a link. Rows share no
 * files, because each run of a test function makes its own root.
 */
#include "usb/usbkernelfiles.h"

#include <QtTest>

namespace {

// Files under a root, by path relative to it.
using Files = QMap<QString, QByteArray>;

// With kAddress, the device that midiPortUsers() asks about; a card belongs to it when its usbbus
// file reads 001/002.
constexpr int kBus = 1;
constexpr int kAddress = 2;
// Handed over as the caller's own process ID, so the row that leaves this process out does not
// depend on the real one.
constexpr qint64 kOwnPid = 4242;

// Stops at the first failure and leaves what was laid before it. An empty map succeeds and creates
// nothing, not even a folder, which is how the row without sound cards gets a root with no asound
// in it.
bool lay(const QString &root, const Files &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        // Destroyed at the end of each turn, which flushes and closes it, so the contents are
        // there before the code under test opens the file.
        QFile file(path);
        if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            return false;
    }
    return true;
}

// "0=snd-usb-audio 1=snd-usb-audio"
QString listed(const std::map<int, QString> &drivers)
{
    // The map is ordered by interface number, so the text is too, whatever order the folders were
    // read in.
    QStringList entries;
    for (const auto &[interface, driver] : drivers)
        entries << QStringLiteral("%1=%2").arg(interface).arg(driver);
    return entries.join(QLatin1Char(' '));
}

// Builds one port's file with a block per owner, in the order given and with repeats kept, so that
// a row can test both. An empty list leaves just the headings and byte counts, as for a port
// nobody has open.
QByteArray midiFile(const QList<QByteArray> &owners)
{
    QByteArray text = "fake\nfake MIDI 1\n\nOutput 0\n  Tx bytes     : 0\n";
    for (const QByteArray &owner : owners)
        text += "  Mode         : native\n  Buffer size  : 4096\n  Avail        : 4096\n  Owner PID    : " + owner + "\n";
    return text + "Input 0\n  Rx bytes     : 0\n";
}

} // namespace

class TestUsbKernelFiles : public QObject
{
    Q_OBJECT

private slots:
    void deviceAddresses_data();
    void deviceAddresses();
    void boundDrivers_data();
    void boundDrivers();
    void midiPortUsers_data();
    void midiPortUsers();
};

using Addresses = std::set<UsbKernelFiles::DeviceAddress>;

// Each entry "NAME BUSNUM DEVNUM" makes a device folder; "-" writes no such file.
void TestUsbKernelFiles::deviceAddresses_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("expected");
    QTest::newRow("root hubs and devices") << QStringList{QStringLiteral("usb1 1 1"), QStringLiteral("1-1 1 3"),
                                                          QStringLiteral("usb2 2 1"), QStringLiteral("2-1.4 2 7")}
                                           << QStringLiteral("1/1 1/3 2/1 2/7");
    // The second interface carries 9 9, numbers no device here has, so reading it would add 9/9.
    // The first repeats its device's 1 3, which a set would hide.
    QTest::newRow("interfaces are not devices") << QStringList{QStringLiteral("1-1 1 3"), QStringLiteral("1-1:1.0 1 3"),
                                                               QStringLiteral("1-1:1.1 9 9")}
                                                << QStringLiteral("1/3");
    // In turn: an address that is no number, a missing busnum, bus 0 and a negative address. One
    // bad folder must not end the search, so 1-5 after them is still found.
    QTest::newRow("unreadable numbers are skipped")
            << QStringList{QStringLiteral("1-1 1 x"), QStringLiteral("1-2 - 4"), QStringLiteral("1-3 0 5"),
                           QStringLiteral("1-4 1 -2"), QStringLiteral("1-5 1 6")}
            << QStringLiteral("1/6");
    QTest::newRow("none") << QStringList() << QString();
}

void TestUsbKernelFiles::deviceAddresses()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Makes the devices folder exist even when the row has no entries. An empty folder is a
    // successful answer of no devices, unlike the missing root tried at the end.
    Files files{{QStringLiteral("bus/usb/devices/.keep"), QByteArray()}};
    for (const QString &entry : entries) {
        const QStringList f = entry.split(QLatin1Char(' '));
        const QString device = QStringLiteral("bus/usb/devices/") + f[0];
        if (f[1] != QLatin1String("-"))
            files.insert(device + QStringLiteral("/busnum"), f[1].toLatin1() + '\n');
        if (f[2] != QLatin1String("-"))
            files.insert(device + QStringLiteral("/devnum"), f[2].toLatin1() + '\n');
    }
    QVERIFY(lay(root.path(), files));
    // Starts with an address no row expects, so the comparison also proves that the call replaces
    // the set's contents instead of adding to them.
    Addresses found{{99, 99}};
    QVERIFY(UsbKernelFiles::deviceAddresses(root.path(), &found));
    QStringList seen;
    for (const auto &[bus, address] : found)
        seen << QStringLiteral("%1/%2").arg(bus).arg(address);
    QCOMPARE(seen.join(QLatin1Char(' ')), expected);
    // A root that does not exist must be reported as a failure, so that a caller can tell it from
    // a bus without devices.
    QVERIFY(!UsbKernelFiles::deviceAddresses(root.filePath(QStringLiteral("missing")), &found));
}

void TestUsbKernelFiles::boundDrivers_data()
{
    // Each interface's folder under /sys/bus/usb/devices, with where its driver link points; an
    // empty target, no link.
    QTest::addColumn<QStringList>("interfaces");
    QTest::addColumn<QString>("busPath");
    QTest::addColumn<QString>("expected");

    // Nothing is laid at this target, so the link dangles. The driver's name has to come from the
    // link's own text, as its last part, without the target being opened.
    const QString sound = QStringLiteral("../../../../bus/usb/drivers/snd-usb-audio");
    QTest::newRow("a sound card's interfaces") << QStringList{"1-1:1.0>" + sound, "1-1:1.1>" + sound, "1-1:1.2"}
                                               << "1-1" << "0=snd-usb-audio 1=snd-usb-audio";
    QTest::newRow("a program's claim is no driver") << QStringList{"1-1.4:1.0>" + sound, "1-1.4:1.1>../drivers/usbfs"}
                                                    << "1-1.4" << "0=snd-usb-audio";
    // 1-10 and 1-1.2 begin with the text 1-1 but are other devices, so a bare prefix match would
    // be wrong. The last entry shows that the interface number is the one after the dot: 2.3 gives
    // 3.
    QTest::newRow("other devices' interfaces") << QStringList{"1-10:1.0>../drivers/usbhid", "1-1.2:1.0>../drivers/usbhid",
                                                              "2-1:1.0>../drivers/cdc_acm", "1-1:2.3>" + sound}
                                               << "1-1" << "3=snd-usb-audio";
    // Both numbers must be plain digits, with no sign and neither left out. 1.256 is one past what
    // a byte holds, and 1.1234 is longer still.
    QTest::newRow("names not in sysfs's form") << QStringList{"1-1:1.x>" + sound, "1-1:1>" + sound, "1-1:.1>" + sound,
                                                              "1-1:1.256>" + sound, "1-1:1.1234>" + sound, "1-1:a.1>" + sound,
                                                              "1-1:1.-1>" + sound, "1-1:1.+2>" + sound}
                                               << "1-1" << "";
    // The escape byte comes out as a question mark and the rest of the name stays. A name of 65
    // characters and a target with no last part give no entry at all.
    QTest::newRow("odd driver names") << QStringList{"1-1:1.0>../drivers/bad\x1b[2Jname", "1-1:1.1>../drivers/" + QString(65, QLatin1Char('x')),
                                                     "1-1:1.2>/"}
                                      << "1-1" << "0=bad?[2Jname";
    // Taken as a file name pattern, 1-* would match the folder laid here; it must be refused
    // instead.
    QTest::newRow("a bus path that is none") << QStringList{"1-1:1.0>" + sound} << "1-*" << "";
    QTest::newRow("no sysfs") << QStringList{} << "1-1" << "";
}

void TestUsbKernelFiles::boundDrivers()
{
    QFETCH(QStringList, interfaces);
    QFETCH(QString, busPath);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString devices = root.path() + QStringLiteral("/bus/usb/devices/");
    for (const QString &interface : interfaces) {
        const QStringList nameAndTarget = interface.split(QLatin1Char('>'));
        QVERIFY(QDir().mkpath(devices + nameAndTarget.first()));
        if (nameAndTarget.size() > 1)
            QVERIFY(QFile::link(nameAndTarget.last(), devices + nameAndTarget.first() + QStringLiteral("/driver")));
    }
    // A driver that is a file and no link is no driver.
    QVERIFY(lay(root.path(), {{QStringLiteral("bus/usb/devices/1-1:1.9/driver"), "snd-usb-audio"}}));

    // Had the plain file at 1-1:1.9 been read as a driver, the rows asking for 1-1 would show an
    // extra 9=snd-usb-audio.
    QCOMPARE(listed(UsbKernelFiles::boundDrivers(root.path(), busPath)), expected);
}

void TestUsbKernelFiles::midiPortUsers_data()
{
    QTest::addColumn<Files>("files");
    QTest::addColumn<QString>("expected");

    // A card of the device asked about, and names for two processes. 171 has no comm file on
    // purpose: an owner without a readable name is listed as "a program".
    const Files card{{"asound/card1/usbbus", "001/002\n"}, {"169/comm", "amidi\n"}, {"170/comm", "aseqdump\n"}};
    // Inserting a map replaces the values of keys already there, so a row can also change the
    // card's usbbus or a process's name.
    auto with = [&card](const Files &more) {
        Files files = card;
        files.insert(more);
        return files;
    };

    QTest::newRow("one owner") << with({{"asound/card1/midi0", midiFile({"169"})}}) << "amidi (PID 169)";
    QTest::newRow("nobody has it open") << with({{"asound/card1/midi0", midiFile({})}}) << "";
    QTest::newRow("another device's card")
            << with({{"asound/card1/usbbus", "001/003\n"}, {"asound/card1/midi0", midiFile({"169"})}}) << "";
    QTest::newRow("this process left out")
            << with({{"asound/card1/midi0", midiFile({QByteArray::number(kOwnPid), "169"})}}) << "amidi (PID 169)";
    // Read one after the other, the files give 170, 169, 170, 171, 169. Keeping the first sight of
    // each leaves 170, 169, 171, which is neither sorted nor grouped by file.
    QTest::newRow("each owner once, in the files' order")
            << with({{"asound/card1/midi0", midiFile({"170", "169", "170"})}, {"asound/card1/midi1", midiFile({"171", "169"})}})
            << "aseqdump (PID 170), amidi (PID 169), a program (PID 171)";
    QTest::newRow("an owner this process cannot see")
            << with({{"asound/card1/midi0", midiFile({"0"})}}) << "a program outside this one's PID namespace";
    // 4294967296 is 2 to the 32nd: cut to 32 bits it would become 0 and pass for an owner outside
    // the namespace. The last piece gives its length, 20, because it holds zero bytes that would
    // otherwise end it early.
    QTest::newRow("owner lines not in the kernel's form")
            << with({{"asound/card1/midi0", "  Owner PID    : abc\n  Owner PID\n  Owner PID : -5\n  Owner PID : 12x\n"
                                            "  Owner PID : 99999999999\n  Owner PID : 4294967296\n  Owner PIDs : 7\n"
                                            "  Owner PID : 1 2\n  Owner PID : \n"
                                            + QByteArray("\0\xff\n  Owner PID :\0 8\n", 20)}})
            << "";
    // Built without the shared card, so a usbbus wrongly accepted would show its owner as "a
    // program (PID 169)".
    QTest::newRow("usbbus not in the kernel's form")
            << Files{{"asound/card0/usbbus", "001/002/003"}, {"asound/card0/midi0", midiFile({"169"})},
                     {"asound/card2/usbbus", "0001/002"}, {"asound/card2/midi0", midiFile({"169"})},
                     {"asound/card3/usbbus", "001-002"}, {"asound/card3/midi0", midiFile({"169"})},
                     {"asound/card4/usbbus", ""}, {"asound/card4/midi0", midiFile({"169"})},
                     {"asound/card5/usbbus", "/002"}, {"asound/card5/midi0", midiFile({"169"})}}
            << "";
    // 1/2 without leading zeros still matches bus 1, address 2, so the numbers are compared and
    // not the text.
    QTest::newRow("the device's card among others")
            << Files{{"asound/card0/usbbus", "001/001\n"}, {"asound/card0/midi0", midiFile({"300"})},
                     {"asound/card2/usbbus", "002/002\n"}, {"asound/card2/midi0", midiFile({"301"})},
                     {"asound/card10/usbbus", "1/2\n"}, {"asound/card10/midi0", midiFile({"169"})}, {"169/comm", "amidi\n"}}
            << "amidi (PID 169)";
    // Each file that must be passed over has its own PID, 301 to 306, so a failure names the file
    // that was read.
    QTest::newRow("only cardN's midiN files")
            << with({{"asound/card1/midi0", midiFile({"169"})}, {"asound/card1/midi0.old", midiFile({"301"})},
                     {"asound/card1/midi1000", midiFile({"302"})}, {"asound/card1/pcm0p/info", midiFile({"303"})},
                     {"asound/fake/usbbus", "001/002\n"}, {"asound/fake/midi0", midiFile({"304"})},
                     {"asound/cards", midiFile({"305"})}, {"asound/Cardinal/usbbus", "001/002\n"},
                     {"asound/Cardinal/midi0", midiFile({"306"})}})
            << "amidi (PID 169)";
    QTest::newRow("a name that would steer a terminal")
            << with({{"asound/card1/midi0", midiFile({"169"})}, {"169/comm", "\x1b[31mred\n"}}) << "?[31mred (PID 169)";
    // The owner line starts after 70000 bytes of newlines. Reading stops before it, and what was
    // not read counts as no owner, not as an error.
    QTest::newRow("an owner past the read's bound")
            << with({{"asound/card1/midi0", QByteArray(70000, '\n') + midiFile({"169"})}}) << "";
    QTest::newRow("no sound cards") << Files{} << "";
}

void TestUsbKernelFiles::midiPortUsers()
{
    QFETCH(Files, files);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(lay(root.path(), files));
    const QList<UsbKernelFiles::MidiPortUser> users = UsbKernelFiles::midiPortUsers(root.path(), kBus, kAddress, kOwnPid);
    QCOMPARE(UsbKernelFiles::describe(users), expected);
}

QTEST_GUILESS_MAIN(TestUsbKernelFiles)
#include "tst_usbkernelfiles.moc"
