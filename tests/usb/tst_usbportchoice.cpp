#include "usb/usbportchoice.h"

#include <QtTest>

using namespace UsbLayout;

Q_DECLARE_METATYPE(UsbLayout::Configuration)

namespace {

constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kInterrupt = 0x03;
constexpr std::uint8_t kIsochronous = 0x05; // asynchronous

// The MS_GENERAL endpoint descriptor with these embedded jacks.
ByteVector msGeneral(const ByteVector &jacks)
{
    ByteVector d{std::uint8_t(4 + jacks.size()), kClassEndpointType, 0x01, std::uint8_t(jacks.size())};
    for (std::uint8_t jack : jacks)
        d.push_back(jack);
    return d;
}

// A MIDI streaming header, then an embedded IN jack 1 and an embedded OUT jack 3.
const ByteVector kMidiInterfaceExtra{7, kClassInterfaceType, 0x01, 0x00, 0x01, 22, 0,
                                     6, kClassInterfaceType, 0x02, 0x01, 1, 0,
                                     9, kClassInterfaceType, 0x03, 0x01, 3, 1, 1, 1, 0};

Endpoint bulk(std::uint8_t address, const ByteVector &extra = {})
{
    return {address, kBulk, extra};
}

Endpoint interrupt(std::uint8_t address)
{
    return {address, kInterrupt, {}};
}

Setting setting(int number, std::uint8_t cls, std::uint8_t subclass, std::vector<Endpoint> endpoints,
                const ByteVector &extra = {}, int alternate = 0)
{
    return {number, alternate, cls, subclass, extra, std::move(endpoints)};
}

Setting midi(int number, std::vector<Endpoint> endpoints, int alternate = 0)
{
    return setting(number, 0x01, 0x03, std::move(endpoints), kMidiInterfaceExtra, alternate);
}

Setting vendor(int number, std::vector<Endpoint> endpoints, const ByteVector &extra = {})
{
    return setting(number, 0xFF, 0x00, std::move(endpoints), extra);
}

Setting audioControl(int number)
{
    return setting(number, 0x01, 0x01, {}, {9, kClassInterfaceType, 0x01, 0x00, 0x01, 9, 0, 1, std::uint8_t(number + 1)});
}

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
    QTest::newRow("vendor interface with two bulk pairs refused")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01), bulk(0x82), bulk(0x02)})}}
            << QString();
    QTest::newRow("maker's own framing: interrupt IN and bulk IN beside one bulk OUT refused")
            << Configuration{{vendor(0, {interrupt(0x81), bulk(0x82), bulk(0x02)})}}
            << QString();
    QTest::newRow("vendor pair beside an isochronous endpoint refused")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01), {0x83, kIsochronous, {}}})}}
            << QString();
    // The pair without jacks comes first, so that taking the first of each way would be wrong.
    QTest::newRow("two MIDI pairs told apart by MS_GENERAL jacks")
            << Configuration{{midi(0, {bulk(0x02), bulk(0x82, msGeneral({})), bulk(0x01, msGeneral({1})),
                                       bulk(0x81, msGeneral({3}))})}}
            << QStringLiteral("0/0 in 81 out 01 midi");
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
    QTest::newRow("vendor class descriptor cut short is raw")
            << Configuration{{vendor(0, {bulk(0x81), bulk(0x01)}, {9, kClassInterfaceType, 0x01, 0x00})}}
            << QStringLiteral("0/0 in 81 out 01 raw");
    QTest::newRow("pair only in a non-zero alternate setting")
            << Configuration{{audioControl(0)}, {midi(1, {}, 0), midi(1, {bulk(0x81), bulk(0x01)}, 1)}}
            << QStringLiteral("1/1 in 81 out 01 midi");
    // Audio streaming with isochronous endpoints in setting 1, a HID interrupt IN, and DFU with none.
    QTest::newRow("composite: audio, HID and DFU beside MIDI")
            << Configuration{{audioControl(0)},
                             {setting(1, 0x01, 0x02, {}), setting(1, 0x01, 0x02, {{0x01, kIsochronous, {}}}, {}, 1)},
                             {setting(2, 0x01, 0x02, {}), setting(2, 0x01, 0x02, {{0x82, kIsochronous, {}}}, {}, 1)},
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

QTEST_GUILESS_MAIN(TestUsbPortChoice)
#include "tst_usbportchoice.moc"
