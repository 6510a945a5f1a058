/*
 * Decides which alternate settings of a USB configuration can serve as ports, and with which
 * endpoints and framing. judgeAll walks the configuration, classes each setting with kindOf and,
 * where the rules admit it, pairs its endpoints with pairOf. judge hands out those verdicts in the
 * device's order, while choosePorts sorts them by kind and keeps just the ports, so both rest on
 * the same decisions. The class-specific bytes are split by readDescriptors, and the other readers
 * rely on the bounds it checks. No state is kept between calls.
 */
#include "usbportchoice.h"

#include <algorithm>

namespace UsbLayout {

namespace {

constexpr std::uint8_t kClassAudio = 0x01;
constexpr std::uint8_t kSubclassMidiStreaming = 0x03;
constexpr std::uint8_t kClassVendor = 0xFF;
constexpr std::uint8_t kMsGeneral = 0x01;
constexpr std::uint8_t kDirectionIn = 0x80;

constexpr std::uint8_t kMidiInJack = 0x02;
constexpr std::uint8_t kMidiOutJack = 0x03;
constexpr std::uint8_t kEmbeddedJack = 0x01;

// In the order the ports are offered.
enum class Kind { ClassMidi, VendorMidi, VendorRaw, None };

Kind kindOf(const Setting &setting)
{
    if (setting.interfaceClass == kClassAudio && setting.interfaceSubclass == kSubclassMidiStreaming)
        return Kind::ClassMidi;
    if (setting.interfaceClass != kClassVendor)
        return Kind::None;
    // The vendor class alone says nothing of the format, so one class-specific interface
    // descriptor, whatever its subtype, is enough for VendorMidi.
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
        // A second endpoint with embedded jacks leaves no single answer: of two endpoints, jacks
        // on one give that one, jacks on both or on neither give null.
        if (found)
            return nullptr;
        found = endpoint;
    }
    return found;
}

// The setting's pair into info; otherwise false with the reason.
bool pairOf(const Setting &setting, bool midi, UsbPortInfo *info, std::string *reason)
{
    std::vector<const Endpoint *> in;
    std::vector<const Endpoint *> out;
    for (const Endpoint &endpoint : setting.endpoints) {
        const std::uint8_t type = endpoint.attributes & kTransferTypeMask;
        // An isochronous endpoint makes it something this program does not speak to.
        if (type != kBulk && type != kInterrupt) {
            *reason = "it has an isochronous endpoint";
            return false;
        }
        (endpoint.address & kDirectionIn ? in : out).push_back(&endpoint);
    }
    // A lone endpoint is taken without looking at its jacks. With several one way, MIDI falls back
    // on cableZero, while raw framing keeps the null and the setting gives no port.
    const Endpoint *inEndpoint = in.size() == 1 ? in.front() : nullptr;
    const Endpoint *outEndpoint = out.size() == 1 ? out.front() : nullptr;
    if (midi && in.size() > 1)
        inEndpoint = cableZero(in);
    if (midi && out.size() > 1)
        outEndpoint = cableZero(out);
    if (!inEndpoint || !outEndpoint) {
        *reason = "it has " + std::to_string(in.size()) + " IN and " + std::to_string(out.size())
                + " OUT endpoints; a port needs one of each";
        if (midi && (in.size() > 1 || out.size() > 1))
            *reason += ", or MIDI jacks that put cable 0 on just one";
        return false;
    }
    // info is filled in only once both endpoints are known, so a failure leaves it as the caller
    // had it.
    info->interfaceNumber = setting.interfaceNumber;
    info->alternateSetting = setting.alternateSetting;
    info->inEndpoint = inEndpoint->address;
    info->outEndpoint = outEndpoint->address;
    info->inInterrupt = (inEndpoint->attributes & kTransferTypeMask) == kInterrupt;
    info->outInterrupt = (outEndpoint->attributes & kTransferTypeMask) == kInterrupt;
    info->outMaxPacketSize = outEndpoint->maxPacketSize;
    info->midi = midi;
    return true;
}

bool speaksMidi(Kind kind, InterfaceChoice::Framing framing)
{
    // An explicit framing outranks the descriptors: with N:raw even a ClassMidi setting is read as
    // raw bytes.
    if (framing != InterfaceChoice::Framing::AsDescribed)
        return framing == InterfaceChoice::Framing::Midi;
    return kind == Kind::ClassMidi || kind == Kind::VendorMidi;
}

// Keeps the kind beside the verdict because choosePorts ranks by it; judge lets it go.
struct Judged
{
    Kind kind = Kind::None;
    Verdict verdict;
};

std::vector<Judged> judgeAll(const Configuration &configuration, const InterfaceChoice &choice)
{
    std::vector<Judged> judged;
    for (const Interface &interface : configuration) {
        // Starts afresh for each interface, so that one interface's port never shuts out
        // another's.
        bool taken = false;
        for (const Setting &setting : interface) {
            Judged entry{kindOf(setting), {setting.interfaceNumber, setting.alternateSetting, false, {}, {}}};
            Verdict &verdict = entry.verdict;
            // The default choice of -1 equals no interface number, so nothing counts as chosen and
            // the kind alone decides. A chosen interface skips the test for Kind::None: with "2",
            // a setting of interface 2 with some other class still reaches pairOf, as raw bytes.
            const bool chosen = choice.interfaceNumber == setting.interfaceNumber;
            if (choice.interfaceNumber >= 0 && !chosen)
                verdict.reason = "it is not the interface --usb-interface names";
            else if (taken)
                verdict.reason = "an earlier alternate setting of this interface is taken";
            else if (entry.kind == Kind::None && !chosen)
                verdict.reason = "it is neither USB-MIDI streaming nor vendor-specific";
            else
                verdict.taken = pairOf(setting, speaksMidi(entry.kind, choice.framing), &verdict.port, &verdict.reason);
            // Set only by a setting that found its pair. If setting 0 has no endpoints and setting
            // 1 has one each way, setting 1 gives the port and a setting 2 is turned down.
            taken = taken || verdict.taken;
            judged.push_back(std::move(entry));
        }
    }
    return judged;
}

} // namespace

std::vector<Descriptor> readDescriptors(const std::uint8_t *extra, std::size_t length)
{
    std::vector<Descriptor> found;
    std::size_t at = 0;
    // at never passes length, so the unsigned subtraction cannot wrap.
    while (length - at >= 2) {
        const std::size_t size = extra[at];
        // A size of 0 would keep the loop on the same spot forever, and a size of 1 leaves no room
        // for the type byte. With 9 bytes and a first size of 5, a second size of 6 exceeds the 4
        // left and ends the walk.
        if (size < 2 || size > length - at)
            break;
        // The entry points into extra and copies nothing, so the caller's buffer must outlive the
        // result.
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
        // The count comes from the device: 2 jacks need a descriptor of at least 6 bytes, and a
        // shorter one counts as having no jacks.
        if (4 + count > d.length)
            return {};
        return std::vector<std::uint8_t>(d.bytes + 4, d.bytes + 4 + count);
    }
    return {};
}

std::vector<Jack> jacksOf(const ByteVector &interfaceExtra)
{
    std::vector<Jack> jacks;
    for (const Descriptor &d : readDescriptors(interfaceExtra.data(), interfaceExtra.size())) {
        // Five bytes are the least that hold the jack id at index 4, which is read below.
        if (d.type != kClassInterfaceType || d.length < 5 || (d.bytes[2] != kMidiInJack && d.bytes[2] != kMidiOutJack))
            continue;
        jacks.push_back({d.bytes[4], d.bytes[2] == kMidiInJack, d.bytes[3] == kEmbeddedJack});
    }
    return jacks;
}

bool parseInterfaceChoice(const std::string &text, InterfaceChoice *choice)
{
    const std::size_t colon = text.find(':');
    const std::string number = text.substr(0, colon);
    const std::string framing = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    // Three digits at most also keep std::stoi from overflowing; signs and spaces fail the digit
    // test.
    if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(number);
    if (value > 255)
        return false;
    InterfaceChoice parsed{value, InterfaceChoice::Framing::AsDescribed};
    // Without a colon framing is empty and AsDescribed stands, while "2:" and "2:other" are
    // refused. *choice changes only on success.
    if (framing == "midi")
        parsed.framing = InterfaceChoice::Framing::Midi;
    else if (framing == "raw")
        parsed.framing = InterfaceChoice::Framing::Raw;
    else if (colon != std::string::npos)
        return false;
    *choice = parsed;
    return true;
}

std::vector<Verdict> judge(const Configuration &configuration, const InterfaceChoice &choice)
{
    std::vector<Verdict> verdicts;
    for (Judged &entry : judgeAll(configuration, choice))
        verdicts.push_back(std::move(entry.verdict));
    return verdicts;
}

std::vector<UsbPortInfo> choosePorts(const Configuration &configuration, const InterfaceChoice &choice)
{
    std::vector<Judged> judged = judgeAll(configuration, choice);
    // Kind's declaration order is the ranking, and the stable sort keeps the device's order within
    // a kind. A vendor raw interface 0 and a class MIDI interface 1 come out as 1, then 0.
    std::stable_sort(judged.begin(), judged.end(), [](const Judged &a, const Judged &b) { return a.kind < b.kind; });
    std::vector<UsbPortInfo> ports;
    for (const Judged &entry : judged) {
        if (entry.verdict.taken)
            ports.push_back(entry.verdict.port);
    }
    return ports;
}

bool carriesMidi(const Setting &setting)
{
    // A framing forced through an InterfaceChoice plays no part here.
    return speaksMidi(kindOf(setting), InterfaceChoice::Framing::AsDescribed);
}

bool pairOfSetting(const Setting &setting, bool midi, UsbPortInfo *info)
{
    // The reason is dropped. The setting's class is not checked either, so the caller answers for
    // midi.
    std::string reason;
    return pairOf(setting, midi, info, &reason);
}

} // namespace UsbLayout
