/*
 * Tests how a device's interfaces, alternate settings and endpoints are turned into the ports an
 * update could use. Small builders put together a Configuration, a list of interfaces that are
 * each a list of settings, with descriptor bytes where the choice depends on them. choosePorts()
 * answers with the usable ports, best first, and describe() turns them into one line to compare;
 * judge() tells for each setting why it was or was not taken. A person's choice is parsed from
 * text and then narrows both. No USB device is involved.
 */
#include "usb/usbportchoice.h"

#include <QtTest>

using namespace UsbLayout;

// Lets QTest carry a Configuration as a data column and fetch it back by type.
Q_DECLARE_METATYPE(UsbLayout::Configuration)

namespace {

// The added bit lies outside the two low bits that hold the transfer type. An endpoint with it
// must still count as isochronous, so a comparison of the whole value would miss it.
constexpr std::uint8_t kAsyncIsochronous = kIsochronous | 0x04;

// The MS_GENERAL endpoint descriptor with these embedded jacks.
ByteVector msGeneral(const ByteVector &jacks)
{
    // The length covers four fixed bytes and the jacks: msGeneral({1}) is 5 bytes long with a
    // count of 1, msGeneral({}) is 4 bytes long with a count of 0.
    ByteVector d{std::uint8_t(4 + jacks.size()), kClassEndpointType, 0x01, std::uint8_t(jacks.size())};
    for (std::uint8_t jack : jacks)
        d.push_back(jack);
    return d;
}

// A MIDI streaming header, then an embedded IN jack 1 and an embedded OUT jack 3.
const ByteVector kMidiInterfaceExtra{7, kClassInterfaceType, 0x01, 0x00, 0x01, 22, 0,
                                     6, kClassInterfaceType, 0x02, 0x01, 1, 0,
                                     9, kClassInterfaceType, 0x03, 0x01, 3, 1, 1, 1, 0};

// The top bit of the address gives the direction: 0x81 is IN and 0x01 is OUT, both of endpoint
// number 1.
Endpoint bulk(std::uint8_t address, const ByteVector &extra = {})
{
    return {address, kBulk, extra};
}

Endpoint interrupt(std::uint8_t address)
{
    return {address, kInterrupt, {}};
}

// The alternate setting comes last here, so that most callers can leave it at 0, but second in the
// braces, where the order is that of Setting's members.
Setting setting(int number, std::uint8_t cls, std::uint8_t subclass, std::vector<Endpoint> endpoints,
                const ByteVector &extra = {}, int alternate = 0)
{
    return {number, alternate, cls, subclass, extra, std::move(endpoints)};
}

// Has the streaming descriptors in each setting, even one without endpoints. The jacks that tell
// two pairs apart come from the endpoints' own extra bytes.
Setting midi(int number, std::vector<Endpoint> endpoints, int alternate = 0)
{
    return setting(number, 0x01, 0x03, std::move(endpoints), kMidiInterfaceExtra, alternate);
}

// Without extra bytes such an interface is taken as raw; passing kMidiInterfaceExtra is what makes
// it count as MIDI.
Setting vendor(int number, std::vector<Endpoint> endpoints, const ByteVector &extra = {})
{
    return setting(number, 0xFF, 0x00, std::move(endpoints), extra);
}

// Has no endpoints and so cannot become a port; it stands in a configuration as the companion of
// the MIDI interface that follows.
Setting audioControl(int number)
{
    return setting(number, 0x01, 0x01, {}, {9, kClassInterfaceType, 0x01, 0x00, 0x01, 9, 0, 1, std::uint8_t(number + 1)});
}

// Keeps the order of the ports, since the order is part of what is tested. Endpoints are two hex
// digits, and only interrupt ones are marked, so "1/0 in 81 out 01 midi" is a bulk pair on
// interface 1, setting 0. No ports give an empty string.
QString describe(const std::vector<UsbPortInfo> &ports)
{
    QStringList parts;
    for (const UsbPortInfo &p : ports) {
        QString part = QStringLiteral("%1/%2 in %3 out %4").arg(p.interfaceNumber).arg(p.alternateSetting)
                               .arg(p.inEndpoint, 2, 16, QLatin1Char('0')).arg(p.outEndpoint, 2, 16, QLatin1Char('0'));
        if (p.inInterrupt)
            part += QStringLiteral(" int-in");
        if (p.outInterrupt)
            part += QStringLiteral(" int-out");
        part += p.midi ? QStringLiteral(" midi") : QStringLiteral(" raw");
        parts << part;
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace

class TestUsbPortChoice : public QObject
{
    Q_OBJECT

private slots:
    void choosesPorts_data();
    void choosesPorts();
    void personsChoice_data();
    void personsChoice();
    void parsesChoice_data();
    void parsesChoice();
    void saysWhySettingsAreNoPorts();
    void readsJacks();
};

void TestUsbPortChoice::choosesPorts_data()
{
    QTest::addColumn<Configuration>("configuration");
    QTest::addColumn<QString>("ports"); // most certain first; empty when none

    QTest::newRow("class-compliant MIDI bulk pair")
            << Configuration{{audioControl(0)}, {midi(1, {bulk(0x01, msGeneral({1})), bulk(0x81, msGeneral({3}))})}}
            << QStringLiteral("1/0 in 81 out 01 midi");
    QTest::newRow("MIDI with an interrupt OUT")
            << Configuration{{midi(0, {interrupt(0x02), bulk(0x82)})}}
            << QStringLiteral("0/0 in 82 out 02 int-out midi");
    // The raw pair has the lower interface number and would win if the order followed it. MIDI
    // goes first because its descriptors say what it speaks, while a raw pair is a guess.
    QTest::newRow("vendor class with class-specific descriptors speaks MIDI, ahead of a raw pair")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01)})},
                             {vendor(1, {bulk(0x02), bulk(0x82)}, kMidiInterfaceExtra)}}
            << QStringLiteral("1/0 in 82 out 02 midi; 0/0 in 81 out 01 raw");
    QTest::newRow("vendor raw pair on interrupt endpoints")
            << Configuration{{vendor(0, {interrupt(0x81), interrupt(0x01)})}}
            << QStringLiteral("0/0 in 81 out 01 int-in int-out raw");
    QTest::newRow("vendor bulk pair numbered ahead of a MIDI interface")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01)})}, {audioControl(1)}, {midi(2, {bulk(0x02), bulk(0x82)})}}
            << QStringLiteral("2/0 in 82 out 02 midi; 0/0 in 81 out 01 raw");
    // Nothing tells which IN belongs with which OUT, or which pair to use, so the interface gives
    // no port instead of the first pair.
    QTest::newRow("vendor interface with two bulk pairs refused")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01), bulk(0x82), bulk(0x02)})}}
            << QString();
    QTest::newRow("maker's own framing: interrupt IN and bulk IN beside one bulk OUT refused")
            << Configuration{{vendor(0, {interrupt(0x81), bulk(0x82), bulk(0x02)})}}
            << QString();
    QTest::newRow("vendor pair beside an isochronous endpoint refused")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01), {0x83, kAsyncIsochronous, {}}})}}
            << QString();
    // The pair without jacks comes first, so that taking the first of each way would be wrong.
    QTest::newRow("two MIDI pairs told apart by MS_GENERAL jacks")
            << Configuration{{midi(0, {bulk(0x02), bulk(0x82, msGeneral({})), bulk(0x01, msGeneral({1})),
                                       bulk(0x81, msGeneral({3}))})}}
            << QStringLiteral("0/0 in 81 out 01 midi");
    // Jacks settle a tie only when one endpoint of a direction has them. Here both do, so the MIDI
    // interface is refused like the vendor one with two pairs.
    QTest::newRow("two MIDI pairs both with jacks refused")
            << Configuration{{midi(0, {bulk(0x01, msGeneral({1})), bulk(0x81, msGeneral({3})),
                                       bulk(0x02, msGeneral({2})), bulk(0x82, msGeneral({4}))})}}
            << QString();
    // Device input: a jack count longer than its descriptor names no jack, and a descriptor that
    // runs past the bytes there are ends the reading before it.
    QTest::newRow("MS_GENERAL counting more jacks than it holds names none")
            << Configuration{{midi(0, {bulk(0x01, {5, kClassEndpointType, 0x01, 2, 1}), bulk(0x02, msGeneral({1})),
                                       bulk(0x81)})}}
            << QStringLiteral("0/0 in 81 out 02 midi");
    // The descriptor claims 9 bytes and only 4 are there. It therefore does not count as
    // class-specific, and the interface keeps its raw framing.
    QTest::newRow("vendor class descriptor cut short is raw")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01)}, {9, kClassInterfaceType, 0x01, 0x00})}}
            << QStringLiteral("0/0 in 81 out 01 raw");
    // Setting 0 is empty, so the port must carry the number of setting 1, as the 1/1 in the
    // expected text shows.
    QTest::newRow("pair only in a non-zero alternate setting")
            << Configuration{{audioControl(0)}, {midi(1, {}, 0), midi(1, {bulk(0x81), bulk(0x01)}, 1)}}
            << QStringLiteral("1/1 in 81 out 01 midi");
    // Audio streaming with isochronous endpoints in setting 1, a HID interrupt IN, and DFU with none.
    QTest::newRow("composite: audio, HID and DFU beside MIDI")
            << Configuration{{audioControl(0)},
                             {setting(1, 0x01, 0x02, {}), setting(1, 0x01, 0x02, {{0x01, kAsyncIsochronous, {}}}, {}, 1)},
                             {setting(2, 0x01, 0x02, {}), setting(2, 0x01, 0x02, {{0x82, kAsyncIsochronous, {}}}, {}, 1)},
                             {midi(3, {bulk(0x03, msGeneral({1})), bulk(0x83, msGeneral({3}))})},
                             {setting(4, 0x03, 0x00, {interrupt(0x84)})},
                             {setting(5, 0xFE, 0x01, {})}}
            << QStringLiteral("3/0 in 83 out 03 midi");
}

void TestUsbPortChoice::choosesPorts()
{
    QFETCH(Configuration, configuration);
    QFETCH(QString, ports);

    QCOMPARE(describe(choosePorts(configuration)), ports);
}

// Expected here is never more than one port: a choice shuts out the other interfaces, even one
// that would rank higher. The suffix changes the framing alone and leaves the endpoints as they
// are.
void TestUsbPortChoice::personsChoice_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("ports");

    // A raw vendor pair, an audio control interface, a MIDI interface and a HID interrupt pair.
    QTest::newRow("the vendor pair that would come second") << "0" << "0/0 in 81 out 01 raw";
    QTest::newRow("the vendor pair spoken to as MIDI") << "0:midi" << "0/0 in 81 out 01 midi";
    QTest::newRow("the MIDI interface as it says") << "2" << "2/0 in 82 out 02 midi";
    QTest::newRow("the MIDI interface as raw bytes") << "2:raw" << "2/0 in 82 out 02 raw";
    QTest::newRow("an interface without endpoints") << "1" << "";
    // A well-formed number, so parsing succeeds; it is the search through the configuration that
    // finds nothing.
    QTest::newRow("an interface the device does not have") << "9" << "";
    // Its class is neither MIDI nor vendor-specific, which rules it out when nobody has chosen.
    // Naming it lifts that rule, and the framing defaults to raw.
    QTest::newRow("HID, which only a person may choose") << "3" << "3/0 in 83 out 03 int-in int-out raw";
}

void TestUsbPortChoice::personsChoice()
{
    QFETCH(QString, choice);
    QFETCH(QString, ports);

    const Configuration configuration{{vendor(0, {bulk(0x81), bulk(0x01)})},
                                      {audioControl(1)},
                                      {midi(2, {bulk(0x02), bulk(0x82)})},
                                      {setting(3, 0x03, 0x00, {interrupt(0x83), interrupt(0x03)})}};
    InterfaceChoice parsed;
    QVERIFY(parseInterfaceChoice(choice.toStdString(), &parsed));
    QCOMPARE(describe(choosePorts(configuration, parsed)), ports);
}

// In the refused rows the framing of 0 is a filler, since parsesChoice() returns before comparing
// it.
void TestUsbPortChoice::parsesChoice_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number"); // -1: refused
    QTest::addColumn<int>("framing");

    using F = InterfaceChoice::Framing;
    QTest::newRow("number") << "3" << 3 << int(F::AsDescribed);
    QTest::newRow("midi") << "0:midi" << 0 << int(F::Midi);
    QTest::newRow("raw") << "255:raw" << 255 << int(F::Raw);
    QTest::newRow("past 255") << "256" << -1 << 0;
    QTest::newRow("empty") << "" << -1 << 0;
    QTest::newRow("no number") << ":midi" << -1 << 0;
    QTest::newRow("negative") << "-1" << -1 << 0;
    QTest::newRow("unknown framing") << "1:sysex" << -1 << 0;
    QTest::newRow("empty framing") << "1:" << -1 << 0;
    QTest::newRow("trailing text") << "1x" << -1 << 0;
    // The value would be 1, but seven digits are refused for their length.
    QTest::newRow("long digits") << "0000001" << -1 << 0;
}

void TestUsbPortChoice::parsesChoice()
{
    QFETCH(QString, text);
    QFETCH(int, number);
    QFETCH(int, framing);

    // Filled with values that show on both paths: a refused text must leave the 7 in place, and an
    // accepted "3" must replace Midi with AsDescribed instead of keeping it.
    InterfaceChoice choice{7, InterfaceChoice::Framing::Midi};
    const bool parsed = parseInterfaceChoice(text.toStdString(), &choice);
    QCOMPARE(parsed, number >= 0);
    if (!parsed) {
        QCOMPARE(choice.interfaceNumber, 7); // left as it was
        return;
    }
    QCOMPARE(choice.interfaceNumber, number);
    QCOMPARE(int(choice.framing), framing);
}

void TestUsbPortChoice::saysWhySettingsAreNoPorts()
{
    // Interfaces 0 and 1 have the wrong class, 2 has two usable settings, 3 and 4 have one IN and
    // two OUT endpoints, and 5 has the right class but an isochronous endpoint.
    const Configuration configuration{
            {audioControl(0)},
            {setting(1, 0x01, 0x02, {}), setting(1, 0x01, 0x02, {{0x01, kAsyncIsochronous, {}}}, {}, 1)},
            {midi(2, {}), midi(2, {bulk(0x82), bulk(0x02)}, 1), midi(2, {bulk(0x83), bulk(0x03)}, 2)},
            {vendor(3, {bulk(0x84), bulk(0x04), bulk(0x05)})},
            {midi(4, {bulk(0x06, msGeneral({1})), bulk(0x07, msGeneral({2})), bulk(0x86)})},
            {setting(5, 0x01, 0x03, {{0x87, kAsyncIsochronous, {}}, bulk(0x08)})}};
    QStringList said;
    // There is one verdict per setting, in the configuration's order, so the list below has nine
    // entries and not six.
    for (const Verdict &verdict : judge(configuration))
        said << QStringLiteral("%1/%2 %3").arg(verdict.interfaceNumber).arg(verdict.alternateSetting)
                        .arg(verdict.taken ? QStringLiteral("port") : QString::fromStdString(verdict.reason));
    // Where several reasons apply, the first check wins. 1/1 has an isochronous endpoint but is
    // refused for its class, and 5/0 lacks an IN pair but is refused for being isochronous. 4/0
    // has jacks on both OUT endpoints, which is why its text mentions them and that of 3/0 does
    // not.
    const QStringList expected{
            "0/0 it is neither USB-MIDI streaming nor vendor-specific",
            "1/0 it is neither USB-MIDI streaming nor vendor-specific",
            "1/1 it is neither USB-MIDI streaming nor vendor-specific",
            "2/0 it has 0 IN and 0 OUT endpoints; a port needs one of each",
            "2/1 port",
            "2/2 an earlier alternate setting of this interface is taken",
            "3/0 it has 1 IN and 2 OUT endpoints; a port needs one of each",
            "4/0 it has 1 IN and 2 OUT endpoints; a port needs one of each, or MIDI jacks that put cable 0 on just one",
            "5/0 it has an isochronous endpoint"};
    QCOMPARE(said, expected);

    // The first verdict is for interface 0, refused above for its class. With interface 3 named,
    // the reason changes, so the person's choice is checked before the class.
    InterfaceChoice onlyThree{3, InterfaceChoice::Framing::AsDescribed};
    const std::vector<Verdict> chosen = judge(configuration, onlyThree);
    QCOMPARE(QString::fromStdString(chosen.front().reason), QStringLiteral("it is not the interface --usb-interface names"));
}

void TestUsbPortChoice::readsJacks()
{
    // Jacks of a MIDI interface, then one cut short: the bytes left are fewer than it says.
    ByteVector extra = kMidiInterfaceExtra;
    // Adds a complete external IN jack with ID 2, then a descriptor that claims 9 bytes where 4
    // are left. The first must be listed and the second must end the reading without being listed.
    extra.insert(extra.end(), {6, kClassInterfaceType, 0x02, 0x02, 2, 0, 9, kClassInterfaceType, 0x03});
    QStringList jacks;
    for (const Jack &jack : jacksOf(extra))
        jacks << QStringLiteral("%1 %2 %3").arg(jack.in ? "in" : "out").arg(jack.id).arg(jack.embedded ? "embedded" : "external");
    QCOMPARE(jacks, (QStringList{"in 1 embedded", "out 3 embedded", "in 2 external"}));
}

QTEST_GUILESS_MAIN(TestUsbPortChoice)
#include "tst_usbportchoice.moc"
