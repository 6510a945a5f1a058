/*
 * Reads a device's descriptors from a file, checks their structure, and keeps them both as raw
 * bytes and as a parsed layout. readDescribedDevice() runs the whole path: read the file, parse
 * it, then pick the protocol's interface from the first configuration's layout. The raw bytes
 * answer descriptor requests, while the layout serves the choice of interface and endpoints. The
 * accessors index without checking, so they need an object that parseSysfsDescriptors() has
 * filled. Results are built in local objects and handed over only on success, so a failed call
 * leaves the caller's descriptors as they were.
 */
#include "sysfsdescriptors.h"

#include "sim/simconfig.h"

#include <QFile>

#include <algorithm>

namespace {

constexpr std::size_t kDeviceLength = 18;
constexpr std::size_t kConfigurationLength = 9;
constexpr std::size_t kInterfaceLength = 9;
constexpr std::size_t kEndpointLength = 7;
constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::uint8_t kInterfaceType = 0x04;
constexpr std::uint8_t kEndpointType = 0x05;
constexpr std::uint8_t kStringType = 0x03;
constexpr std::uint16_t kEnglishUs = 0x0409;
// Eight configurations of the largest wTotalLength: anything longer is not a device's.
constexpr qint64 kMaxFileLength = qint64(kDeviceLength) + 8 * 0xFFFF;

// Descriptor fields are little-endian: the bytes 09 04 read as 0x0409. The caller makes sure that
// two bytes are there.
std::uint16_t read16(const std::uint8_t *at)
{
    return std::uint16_t(at[0] | at[1] << 8);
}

QString hexByte(int value)
{
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

// A template so that the result is const or not as the layout is. Each interface must hold at
// least one setting, because front() is read; parseConfiguration() adds the setting right after it
// adds an interface.
template<typename Configuration>
auto interfaceNumbered(Configuration *layout, int number) -> decltype(&layout->front())
{
    for (auto &interface : *layout) {
        if (interface.front().interfaceNumber == number)
            return &interface;
    }
    return nullptr;
}

// A string descriptor of ASCII text, within the 255 bytes a descriptor can hold.
ByteVector stringDescriptor(const std::string &ascii)
{
    // 126 characters take 2 + 2 * 126 = 254 bytes. One more would make 256, which the length byte
    // cannot hold.
    const std::size_t length = std::min<std::size_t>(ascii.size(), 126);
    ByteVector d {std::uint8_t(2 + 2 * length), kStringType};
    // Strings travel as UTF-16LE, so each ASCII character is followed by a zero byte.
    for (std::size_t i = 0; i < length; ++i)
        d.insert(d.end(), {std::uint8_t(ascii[i]), 0});
    return d;
}

// "N[:midi|:raw]"; without a framing, the one the service would read there.
bool parseProtocolInterface(const QString &value, const UsbLayout::Configuration &layout, ProtocolPlace *place,
                            QString *error)
{
    UsbLayout::InterfaceChoice choice;
    if (!UsbLayout::parseInterfaceChoice(value.toStdString(), &choice)) {
        *error = QStringLiteral("--protocol-interface takes N, N:midi or N:raw, not \"%1\"").arg(value);
        return false;
    }
    using Framing = UsbLayout::InterfaceChoice::Framing;
    const int number = choice.interfaceNumber;
    const UsbLayout::Interface *interface = interfaceNumbered(&layout, number);
    if (!interface) {
        *error = QStringLiteral("--protocol-interface %1: the descriptors have no interface %1").arg(number);
        return false;
    }
    // The first setting with a usable pair decides. Without an explicit framing, each setting is
    // judged by its own description, so the framing can differ between settings of one interface.
    for (const UsbLayout::Setting &setting : *interface) {
        std::uint8_t in = 0;
        std::uint8_t out = 0;
        const bool midi = choice.framing == Framing::AsDescribed ? UsbLayout::carriesMidi(setting)
                                                                 : choice.framing == Framing::Midi;
        if (protocolPair(setting, midi, &in, &out)) {
            *place = {number, midi};
            return true;
        }
    }
    *error = QStringLiteral("--protocol-interface %1: no setting of interface %1 has an IN and an OUT endpoint "
                            "to carry the messages").arg(number);
    return false;
}

// The service's first choice, when it reads MIDI there.
ProtocolPlace defaultProtocol(const UsbLayout::Configuration &layout)
{
    // When there is no port, or the first one is not MIDI, the result is a default ProtocolPlace
    // and not an error.
    const std::vector<UsbPortInfo> ports = UsbLayout::choosePorts(layout);
    if (ports.empty() || !ports.front().midi)
        return {};
    return {ports.front().interfaceNumber, true};
}

// Each interface descriptor must be followed by as many endpoints as it counts, none of them twice.
bool endpointsComplete(const UsbLayout::Setting *setting, int expected, QString *error)
{
    // A null setting means that no interface descriptor came before, so there is nothing to count.
    if (!setting || int(setting->endpoints.size()) == expected)
        return true;
    *error = QStringLiteral("interface %1 setting %2 counts %3 endpoints but %4 follow it")
                 .arg(setting->interfaceNumber)
                 .arg(setting->alternateSetting)
                 .arg(expected)
                 .arg(setting->endpoints.size());
    return false;
}

// One configuration whole, from its own header on; at is where it starts in the file.
bool parseConfiguration(const ByteVector &bytes, std::size_t at, UsbLayout::Configuration *layout, QString *error)
{
    // parseSysfsDescriptors() has already checked that the header is complete and that this total
    // fits in the file, so end never passes the last byte.
    const std::size_t end = at + read16(&bytes[at + 2]);
    UsbLayout::Setting *setting = nullptr;
    int expectedEndpoints = 0;
    // Starts after the header by the header's own length, so one longer than 9 bytes is skipped
    // whole.
    for (std::size_t offset = at + bytes[at]; offset < end;) {
        // With a single byte left there is no type byte to read; length 0 sends this case to the
        // error below.
        const std::size_t length = end - offset >= 2 ? bytes[offset] : 0;
        // A length of 0 would also keep the loop from ever advancing.
        if (length < 2 || length > end - offset) {
            *error = QStringLiteral("the descriptor at byte %1 has length %2, which does not fit its configuration")
                         .arg(offset)
                         .arg(length);
            return false;
        }
        const std::uint8_t type = bytes[offset + 1];
        const std::uint8_t *d = &bytes[offset];
        if (type == kInterfaceType) {
            if (length < kInterfaceLength) {
                *error = QStringLiteral("the interface descriptor at byte %1 is %2 bytes long, not %3")
                             .arg(offset)
                             .arg(length)
                             .arg(kInterfaceLength);
                return false;
            }
            // The previous setting is complete only now that another begins, so its count is
            // checked before setting and expectedEndpoints are replaced.
            if (!endpointsComplete(setting, expectedEndpoints, error))
                return false;
            // Alternate settings are gathered under their interface number even when other
            // interfaces stand between them in the file.
            UsbLayout::Interface *interface = interfaceNumbered(layout, d[2]);
            if (interface && std::any_of(interface->begin(), interface->end(),
                                         [d](const UsbLayout::Setting &s) { return s.alternateSetting == d[3]; })) {
                *error = QStringLiteral("interface %1 setting %2 is described twice").arg(d[2]).arg(d[3]);
                return false;
            }
            if (!interface) {
                layout->emplace_back();
                interface = &layout->back();
            }
            interface->push_back({d[2], d[3], d[5], d[6], {}, {}});
            // Taken afresh after each addition, so it does not depend on earlier elements staying
            // in place.
            setting = &interface->back();
            expectedEndpoints = d[4];
        } else if (type == kEndpointType) {
            // Endpoint number 0 is the control endpoint, which has no endpoint descriptor.
            if (length < kEndpointLength || !setting || (d[2] & 0x0F) == 0) {
                *error = QStringLiteral("the endpoint descriptor at byte %1 is malformed or outside an interface").arg(offset);
                return false;
            }
            // The address includes the direction bit, so 0x01 and 0x81 can stand together. A
            // repeated address gets the same message as a surplus endpoint.
            if (int(setting->endpoints.size()) == expectedEndpoints
                || std::any_of(setting->endpoints.begin(), setting->endpoints.end(),
                               [d](const UsbLayout::Endpoint &e) { return e.address == d[2]; })) {
                *error = QStringLiteral("endpoint %1 at byte %2 is one too many for interface %3 setting %4")
                             .arg(hexByte(d[2]))
                             .arg(offset)
                             .arg(setting->interfaceNumber)
                             .arg(setting->alternateSetting);
                return false;
            }
            setting->endpoints.push_back({d[2], d[3], {}, std::uint16_t(d[4] | d[5] << 8)});
        } else if (setting) {
            // As libusb hands them on: a class-specific descriptor belongs to what precedes it.
            ByteVector &extra = setting->endpoints.empty() ? setting->extra : setting->endpoints.back().extra;
            extra.insert(extra.end(), d, d + length);
        }
        // Other descriptors ahead of the first interface are stepped over here: they stay in the
        // raw bytes but do not reach the layout.
        offset += length;
    }
    // No further interface descriptor follows the last setting to trigger its check.
    if (!endpointsComplete(setting, expectedEndpoints, error))
        return false;
    // Compares distinct interface numbers, not settings: an interface with settings 0 and 1 counts
    // once.
    if (layout->size() != bytes[at + 4]) {
        *error = QStringLiteral("the configuration at byte %1 counts %2 interfaces but describes %3")
                     .arg(at)
                     .arg(bytes[at + 4])
                     .arg(layout->size());
        return false;
    }
    return true;
}

} // namespace

std::uint16_t SysfsDescriptors::vendorId() const
{
    return read16(&device[8]);
}

std::uint16_t SysfsDescriptors::productId() const
{
    return read16(&device[10]);
}

int SysfsDescriptors::productString() const
{
    return device[15];
}

int SysfsDescriptors::serialString() const
{
    return device[16];
}

int SysfsDescriptors::configurationValue() const
{
    // front() needs at least one configuration; the parser guarantees it by refusing a count of 0.
    return configurations.front()[5];
}

ByteVector SysfsDescriptors::bytes() const
{
    // The device descriptor comes first, then the configurations in file order. As the parser
    // allows no gaps and no trailing bytes, this gives back exactly what it read.
    ByteVector all = device;
    for (const ByteVector &configuration : configurations)
        all.insert(all.end(), configuration.begin(), configuration.end());
    return all;
}

// Answers a descriptor request from the stored bytes, or returns false and leaves reply alone. For
// a configuration, index is its position and not its configuration value. String index 0 is tested
// first and gives the language list, so a product or serial index of 0, which in USB means no
// string, never yields text. Any other string index is refused.
bool SysfsDescriptors::describe(int type, int index, const std::string &serial, ByteVector *reply) const
{
    if (type == kDeviceType && index == 0)
        *reply = device;
    else if (type == kConfigurationType && std::size_t(index) < configurations.size())
        *reply = configurations[std::size_t(index)];
    else if (type == kStringType && index == 0)
        *reply = {4, kStringType, std::uint8_t(kEnglishUs & 0xFF), std::uint8_t(kEnglishUs >> 8)};
    else if (type == kStringType && index == productString())
        *reply = stringDescriptor(SimConfig().modelName);
    else if (type == kStringType && index == serialString())
        *reply = stringDescriptor(serial);
    else
        return false;
    return true;
}

bool parseSysfsDescriptors(const ByteVector &bytes, SysfsDescriptors *descriptors, QString *error)
{
    // The size test comes first, which makes every fixed offset into the device descriptor valid,
    // up to the configuration count at byte 17.
    if (bytes.size() < kDeviceLength || bytes[0] != kDeviceLength || bytes[1] != kDeviceType) {
        *error = QStringLiteral("it does not start with an 18-byte device descriptor");
        return false;
    }
    const int count = bytes[17];
    if (count == 0) {
        *error = QStringLiteral("the device descriptor counts no configurations");
        return false;
    }
    SysfsDescriptors read;
    read.device.assign(bytes.begin(), bytes.begin() + kDeviceLength);
    std::size_t at = kDeviceLength;
    for (int i = 0; i < count; ++i) {
        // at never passes the end, since each total is checked against left before it is added;
        // the subtraction therefore cannot wrap.
        const std::size_t left = bytes.size() - at;
        if (left < kConfigurationLength || bytes[at] < kConfigurationLength || bytes[at + 1] != kConfigurationType) {
            *error = QStringLiteral("configuration %1 of %2 does not start with a configuration descriptor at byte %3")
                         .arg(i + 1)
                         .arg(count)
                         .arg(at);
            return false;
        }
        const std::size_t total = read16(&bytes[at + 2]);
        // The total covers its own header, so it is at least 9 and each round moves on.
        if (total < bytes[at] || total > left) {
            *error = QStringLiteral("configuration %1 gives wTotalLength %2, with %3 bytes left in the file")
                         .arg(i + 1)
                         .arg(total)
                         .arg(left);
            return false;
        }
        UsbLayout::Configuration layout;
        // Every configuration is checked in full, though only the first one's layout is kept: a
        // fault in a later one still refuses the file.
        if (!parseConfiguration(bytes, at, &layout, error))
            return false;
        if (i == 0)
            read.layout = std::move(layout);
        read.configurations.emplace_back(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + total));
        at += total;
    }
    if (at != bytes.size()) {
        *error = QStringLiteral("%1 bytes follow the last of its %2 configurations").arg(bytes.size() - at).arg(count);
        return false;
    }
    *descriptors = std::move(read);
    return true;
}

bool readSysfsDescriptorFile(const QString &path, SysfsDescriptors *descriptors, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // One byte more than allowed tells a file that is too long from one that just fits.
    const QByteArray content = file.read(kMaxFileLength + 1);
    QString fault;
    if (content.size() > kMaxFileLength)
        fault = QStringLiteral("it is longer than a device's descriptors can be");
    else if (parseSysfsDescriptors(ByteVector(content.begin(), content.end()), descriptors, &fault))
        return true;
    *error = QStringLiteral("%1 is not a device's descriptors in the sysfs layout: %2").arg(path, fault);
    return false;
}

// Asks pairOfSetting() first and otherwise takes the first endpoint of each direction that is not
// isochronous. With 0x81 isochronous, then 0x82 and 0x02 bulk, the fallback gives in 0x82 and out
// 0x02. Zero marks a slot still unfilled, so on false one of the two may nevertheless be set.
bool protocolPair(const UsbLayout::Setting &setting, bool midi, std::uint8_t *in, std::uint8_t *out)
{
    UsbPortInfo info;
    if (UsbLayout::pairOfSetting(setting, midi, &info)) {
        *in = info.inEndpoint;
        *out = info.outEndpoint;
        return true;
    }
    *in = 0;
    *out = 0;
    for (const UsbLayout::Endpoint &endpoint : setting.endpoints) {
        if ((endpoint.attributes & UsbLayout::kTransferTypeMask) == UsbLayout::kIsochronous)
            continue;
        std::uint8_t *slot = endpoint.address & 0x80 ? in : out;
        if (*slot == 0)
            *slot = endpoint.address;
    }
    return *in != 0 && *out != 0;
}

bool readDescribedDevice(const QString &path, const QString &protocolInterface, SysfsDescriptors *descriptors,
                         ProtocolPlace *place, QString *error)
{
    SysfsDescriptors read;
    if (!readSysfsDescriptorFile(path, &read, error))
        return false;
    // Only a null string selects the default. Any other value, even an empty one, is parsed as a
    // choice and can fail.
    if (protocolInterface.isNull())
        *place = defaultProtocol(read.layout);
    else if (!parseProtocolInterface(protocolInterface, read.layout, place, error))
        return false;
    *descriptors = std::move(read);
    return true;
}
