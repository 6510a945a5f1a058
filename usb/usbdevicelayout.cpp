/*
 * Describes a device's interfaces and what the port choice made of each setting, as JSON and as
 * indented text. The judging is left to judge and choosePorts; toJson joins their results to the
 * settings they belong to. The text is printed from that same JSON, so a key renamed where it is
 * written must be renamed where it is printed. choiceProblem works from the verdicts alone and
 * returns an empty string when there is nothing to report.
 */
#include "usbdevicelayout.h"

#include <QJsonArray>
#include <QTextStream>

#include <algorithm>

using namespace UsbLayout;

namespace {

// Pads to two digits: 1 becomes 0x01 and 255 becomes 0xff.
QString hex(int value)
{
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

// The subclass counts only for class 0x01; an audio interface with a subclass not named here falls
// through to "other".
QString className(std::uint8_t cls, std::uint8_t subclass)
{
    if (cls == 0x01 && subclass == 0x01)
        return QStringLiteral("audio control");
    if (cls == 0x01 && subclass == 0x02)
        return QStringLiteral("audio streaming");
    if (cls == 0x01 && subclass == 0x03)
        return QStringLiteral("USB-MIDI streaming");
    if (cls == 0x03)
        return QStringLiteral("HID");
    if (cls == 0xFE)
        return QStringLiteral("application-specific");
    if (cls == 0xFF)
        return QStringLiteral("vendor-specific");
    return QStringLiteral("other");
}

// The low two bits of the attributes hold the transfer type. The mask drops the other bits and
// keeps the index within the four names: 0x05 gives 1, isochronous.
QString transferName(std::uint8_t attributes)
{
    static const char *const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return QString::fromLatin1(names[attributes & 0x03]);
}

// The ids are the ones an endpoint's cableJacks refer to, so a reader can match a cable with its
// jack.
QJsonArray jacksJson(const ByteVector &interfaceExtra)
{
    QJsonArray jacks;
    for (const Jack &jack : jacksOf(interfaceExtra))
        jacks.append(QJsonObject{{QStringLiteral("id"), jack.id},
                                 {QStringLiteral("direction"), jack.in ? QStringLiteral("in") : QStringLiteral("out")},
                                 {QStringLiteral("embedded"), jack.embedded}});
    return jacks;
}

// Cable n is the n-th embedded jack of the endpoint's MS_GENERAL descriptor; midi says whether the
// class-specific descriptors are USB-MIDI ones, which audio ones of the same types are not.
QJsonObject endpointJson(const Endpoint &endpoint, bool midi)
{
    QJsonArray cables;
    for (std::uint8_t jack : midi ? embeddedJacks(endpoint.extra) : std::vector<std::uint8_t>())
        cables.append(jack);
    // Bit 7 of the address is the direction as the host sees it: 0x81 is an in endpoint, 0x02 an
    // out one.
    return {{QStringLiteral("address"), endpoint.address},
            {QStringLiteral("direction"), endpoint.address & 0x80 ? QStringLiteral("in") : QStringLiteral("out")},
            {QStringLiteral("transfer"), transferName(endpoint.attributes)},
            {QStringLiteral("maxPacketSize"), endpoint.maxPacketSize},
            {QStringLiteral("cableJacks"), cables}};
}

// 1 for the port tried first; 0 when the setting is no port.
int portRank(const std::vector<UsbPortInfo> &ports, const Setting &setting)
{
    // Both numbers are compared, since the alternate settings of one interface share its number.
    const auto found = std::find_if(ports.begin(), ports.end(), [&setting](const UsbPortInfo &port) {
        return port.interfaceNumber == setting.interfaceNumber && port.alternateSetting == setting.alternateSetting;
    });
    // Counting from 1 leaves 0 free for "no port": a match at index 2 gives rank 3.
    return found == ports.end() ? 0 : int(found - ports.begin()) + 1;
}

QJsonObject settingJson(const Setting &setting, const Verdict &verdict, int rank)
{
    // For a setting without MIDI, jacks and cableJacks stay empty arrays, so the keys are there on
    // every setting.
    const bool midi = carriesMidi(setting);
    QJsonArray endpoints;
    for (const Endpoint &endpoint : setting.endpoints)
        endpoints.append(endpointJson(endpoint, midi));
    QJsonObject object{{QStringLiteral("interface"), setting.interfaceNumber},
                       {QStringLiteral("alternateSetting"), setting.alternateSetting},
                       {QStringLiteral("class"), setting.interfaceClass},
                       {QStringLiteral("subclass"), setting.interfaceSubclass},
                       {QStringLiteral("kind"), className(setting.interfaceClass, setting.interfaceSubclass)},
                       {QStringLiteral("jacks"), midi ? jacksJson(setting.extra) : QJsonArray()},
                       {QStringLiteral("endpoints"), endpoints}};
    // The rank decides, not verdict.taken. A setting gets either port and framing or a reason,
    // never both, and printSetting tells the two cases apart by whether port is there.
    if (rank > 0) {
        object.insert(QStringLiteral("port"), rank);
        object.insert(QStringLiteral("framing"), verdict.port.midi ? QStringLiteral("midi") : QStringLiteral("raw"));
    } else {
        object.insert(QStringLiteral("reason"), QString::fromStdString(verdict.reason));
    }
    return object;
}

// Expects an object made by settingJson: a missing key would not fail but print as 0 or as empty
// text.
void printSetting(const QJsonObject &setting, QTextStream &out)
{
    out << "    interface " << setting[QStringLiteral("interface")].toInt() << ", setting "
        << setting[QStringLiteral("alternateSetting")].toInt() << ": " << setting[QStringLiteral("kind")].toString()
        << " (class " << hex(setting[QStringLiteral("class")].toInt()) << ", subclass "
        << hex(setting[QStringLiteral("subclass")].toInt()) << ")" << Qt::endl;
    QStringList jacks;
    for (const QJsonValue &value : setting[QStringLiteral("jacks")].toArray()) {
        const QJsonObject jack = value.toObject();
        jacks << QStringLiteral("%1 %2 %3").arg(jack[QStringLiteral("direction")].toString().toUpper())
                         .arg(jack[QStringLiteral("id")].toInt())
                         .arg(jack[QStringLiteral("embedded")].toBool() ? QStringLiteral("embedded") : QStringLiteral("external"));
    }
    if (!jacks.isEmpty())
        out << "      MIDI jacks: " << jacks.join(QStringLiteral(", ")) << Qt::endl;
    for (const QJsonValue &value : setting[QStringLiteral("endpoints")].toArray()) {
        const QJsonObject endpoint = value.toObject();
        out << "      endpoint " << hex(endpoint[QStringLiteral("address")].toInt()) << ": "
            << endpoint[QStringLiteral("direction")].toString().toUpper() << ", "
            << endpoint[QStringLiteral("transfer")].toString() << ", "
            << endpoint[QStringLiteral("maxPacketSize")].toInt() << " bytes";
        const QJsonArray cables = endpoint[QStringLiteral("cableJacks")].toArray();
        // The index in the array is the cable number: cableJacks of 1 and 5 print as cable 0 on
        // jack 1, cable 1 on jack 5.
        for (int cable = 0; cable < cables.size(); ++cable)
            out << ", cable " << cable << " on jack " << cables.at(cable).toInt();
        out << Qt::endl;
    }
    if (setting.contains(QStringLiteral("port"))) {
        const bool midi = setting[QStringLiteral("framing")].toString() == QLatin1String("midi");
        const int port = setting[QStringLiteral("port")].toInt();
        out << "      port " << port;
        // Ports are tried in rank order, so port 3 is described as tried when port 2 does not
        // open.
        if (port == 1)
            out << ", tried first: ";
        else
            out << ", tried when port " << port - 1 << " does not open: ";
        out << (midi ? "USB-MIDI event packets" : "raw bytes") << Qt::endl;
    } else {
        out << "      not a port: " << setting[QStringLiteral("reason")].toString() << Qt::endl;
    }
}

} // namespace

namespace DeviceLayout {

// The descriptorsRead flag tells a device that could not be read from one without interfaces, as
// an empty configuration gives an empty interfaces array in both cases.
QJsonObject toJson(const UsbDeviceLayout &device, const InterfaceChoice &choice)
{
    QJsonArray settings;
    const std::vector<Verdict> verdicts = judge(device.configuration, choice);
    const std::vector<UsbPortInfo> ports = choosePorts(device.configuration, choice);
    // Walks the verdicts in step with the loops below, which relies on judge giving one for each
    // setting in this same order: with one setting in the first interface and two in the second,
    // they get verdicts 0, 1 and 2. Were there fewer, at() would throw rather than read past the
    // end.
    std::size_t next = 0;
    for (const Interface &interface : device.configuration) {
        for (const Setting &setting : interface)
            settings.append(settingJson(setting, verdicts.at(next++), portRank(ports, setting)));
    }
    return {{QStringLiteral("descriptorsRead"), device.read}, {QStringLiteral("interfaces"), settings}};
}

void print(const UsbDeviceLayout &device, const InterfaceChoice &choice, QTextStream &out)
{
    if (!device.read) {
        out << "    its descriptors could not be read" << Qt::endl;
        return;
    }
    for (const QJsonValue &setting : toJson(device, choice)[QStringLiteral("interfaces")].toArray())
        printSetting(setting.toObject(), out);
}

QString choiceProblem(const UsbDeviceLayout &device, const InterfaceChoice &choice)
{
    // A negative number means that no interface was chosen. For a device whose descriptors were
    // not read nothing can be said of its interfaces, so that is no problem of the choice either.
    if (choice.interfaceNumber < 0 || !device.read)
        return QString();
    const std::vector<Verdict> verdicts = judge(device.configuration, choice);
    const auto named = [&choice](const Verdict &v) { return v.interfaceNumber == choice.interfaceNumber; };
    const auto first = std::find_if(verdicts.begin(), verdicts.end(), named);
    if (first == verdicts.end())
        return QStringLiteral("the KT48xvLQ at %1 has no interface %2").arg(device.busPath).arg(choice.interfaceNumber);
    // One taken setting is enough: an interface whose setting 0 is refused and whose setting 1 is
    // taken does give a port.
    if (std::any_of(verdicts.begin(), verdicts.end(), [&](const Verdict &v) { return named(v) && v.taken; }))
        return QString();
    // Of several refused settings, the first one's reason is given. Path and reason go in through
    // one arg() call, so a percent sequence in the path is not taken for a placeholder.
    return QStringLiteral("interface %1 of the KT48xvLQ at %2 is no port: %3")
            .arg(choice.interfaceNumber)
            .arg(device.busPath, QString::fromStdString(first->reason));
}

} // namespace DeviceLayout
