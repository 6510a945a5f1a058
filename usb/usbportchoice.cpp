#include "usbportchoice.h"

#include <algorithm>

namespace UsbLayout {

namespace {

constexpr std::uint8_t kClassAudio = 0x01;
constexpr std::uint8_t kSubclassMidiStreaming = 0x03;
constexpr std::uint8_t kClassVendor = 0xFF;
constexpr std::uint8_t kMsGeneral = 0x01;
constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kInterrupt = 0x03;

// In the order the ports are offered.
enum class Kind { ClassMidi, VendorMidi, VendorRaw, None };

Kind kindOf(const Setting &setting)
{
    if (setting.interfaceClass == kClassAudio && setting.interfaceSubclass == kSubclassMidiStreaming)
        return Kind::ClassMidi;
    if (setting.interfaceClass != kClassVendor)
        return Kind::None;
    const std::vector<Descriptor> found = readDescriptors(setting.extra.data(), setting.extra.size());
    const bool classSpecific = std::any_of(found.begin(), found.end(),
                                           [](const Descriptor &d) { return d.type == kClassInterfaceType; });
    return classSpecific ? Kind::VendorMidi : Kind::VendorRaw;
}

// Of several endpoints one way, the one whose jacks put cable 0 on it, when just one does.
const Endpoint *cableZero(const std::vector<const Endpoint *> &endpoints)
{
    const Endpoint *found = nullptr;
    for (const Endpoint *endpoint : endpoints) {
        if (embeddedJacks(endpoint->extra).empty())
            continue;
        if (found)
            return nullptr;
        found = endpoint;
    }
    return found;
}

bool pairOf(const Setting &setting, bool midi, UsbPortInfo *info)
{
    std::vector<const Endpoint *> in;
    std::vector<const Endpoint *> out;
    for (const Endpoint &endpoint : setting.endpoints) {
        const std::uint8_t type = endpoint.attributes & kTransferTypeMask;
        // An isochronous endpoint makes it something this program does not speak to.
        if (type != kBulk && type != kInterrupt)
            return false;
        (endpoint.address & kDirectionIn ? in : out).push_back(&endpoint);
    }
    const Endpoint *inEndpoint = in.size() == 1 ? in.front() : nullptr;
    const Endpoint *outEndpoint = out.size() == 1 ? out.front() : nullptr;
    if (midi && in.size() > 1)
        inEndpoint = cableZero(in);
    if (midi && out.size() > 1)
        outEndpoint = cableZero(out);
    if (!inEndpoint || !outEndpoint)
        return false;
    info->interfaceNumber = setting.interfaceNumber;
    info->alternateSetting = setting.alternateSetting;
    info->inEndpoint = inEndpoint->address;
    info->outEndpoint = outEndpoint->address;
    info->inInterrupt = (inEndpoint->attributes & kTransferTypeMask) == kInterrupt;
    info->outInterrupt = (outEndpoint->attributes & kTransferTypeMask) == kInterrupt;
    info->midi = midi;
    return true;
}

} // namespace

std::vector<Descriptor> readDescriptors(const std::uint8_t *extra, std::size_t length)
{
    std::vector<Descriptor> found;
    std::size_t at = 0;
    while (length - at >= 2) {
        const std::size_t size = extra[at];
        if (size < 2 || size > length - at)
            break;
        found.push_back({extra[at + 1], extra + at, size});
        at += size;
    }
    return found;
}

std::vector<std::uint8_t> embeddedJacks(const ByteVector &endpointExtra)
{
    for (const Descriptor &d : readDescriptors(endpointExtra.data(), endpointExtra.size())) {
        if (d.type != kClassEndpointType || d.length < 4 || d.bytes[2] != kMsGeneral)
            continue;
        const std::size_t count = d.bytes[3];
        if (4 + count > d.length)
            return {};
        return std::vector<std::uint8_t>(d.bytes + 4, d.bytes + 4 + count);
    }
    return {};
}

std::vector<UsbPortInfo> choosePorts(const Configuration &configuration)
{
    std::vector<std::pair<Kind, UsbPortInfo>> found;
    for (const Interface &interface : configuration) {
        for (const Setting &setting : interface) {
            const Kind kind = kindOf(setting);
            UsbPortInfo info;
            if (kind != Kind::None && pairOf(setting, kind != Kind::VendorRaw, &info)) {
                found.emplace_back(kind, info);
                break;
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<UsbPortInfo> ports;
    for (const auto &entry : found)
        ports.push_back(entry.second);
    return ports;
}

bool carriesMidi(const Setting &setting)
{
    const Kind kind = kindOf(setting);
    return kind == Kind::ClassMidi || kind == Kind::VendorMidi;
}

bool pairOfSetting(const Setting &setting, bool midi, UsbPortInfo *info)
{
    return pairOf(setting, midi, info);
}

} // namespace UsbLayout
