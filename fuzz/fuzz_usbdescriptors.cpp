// Class-specific USB descriptors as a device may send them: the reader must stay within the bytes,
// and the port choice over an interface built from them must only ever pick endpoints it has.
//
// Input: one byte that picks where the rest is cut into the interface's extra bytes and the
// extra bytes of its four endpoints (OUT 01 and 02, IN 81 and 82), then the bytes.

#include "fuzzsupport.h"

#include "usb/usbportchoice.h"

#include <algorithm>

namespace {

void checkReader(const std::uint8_t *bytes, std::size_t size)
{
    std::size_t at = 0;
    for (const UsbLayout::Descriptor &d : UsbLayout::readDescriptors(bytes, size)) {
        // In order, one after the other, each whole and within the bytes.
        FUZZ_CHECK(d.bytes == bytes + at);
        FUZZ_CHECK(d.length >= 2 && d.length <= size - at);
        FUZZ_CHECK(d.length == bytes[at] && d.type == bytes[at + 1]);
        at += d.length;
    }
}

void checkChoice(const UsbLayout::Setting &setting)
{
    for (const UsbLayout::Endpoint &endpoint : setting.endpoints) {
        const std::vector<std::uint8_t> jacks = UsbLayout::embeddedJacks(endpoint.extra);
        FUZZ_CHECK(jacks.empty() || jacks.size() + 4 <= endpoint.extra.size());
    }

    for (const UsbLayout::Jack &jack : UsbLayout::jacksOf(setting.extra))
        FUZZ_CHECK(std::find(setting.extra.begin(), setting.extra.end(), jack.id) != setting.extra.end());

    const std::vector<UsbPortInfo> ports = UsbLayout::choosePorts({{setting}});
    FUZZ_CHECK(ports.size() <= 1);
    // The verdict agrees with the choice, and says why when it takes nothing.
    const std::vector<UsbLayout::Verdict> verdicts = UsbLayout::judge({{setting}});
    FUZZ_CHECK(verdicts.size() == 1 && verdicts.front().taken == (ports.size() == 1));
    FUZZ_CHECK(verdicts.front().taken || !verdicts.front().reason.empty());
    for (const UsbPortInfo &port : ports) {
        const auto has = [&](std::uint8_t address) {
            return std::any_of(setting.endpoints.begin(), setting.endpoints.end(),
                               [&](const UsbLayout::Endpoint &e) { return e.address == address; });
        };
        FUZZ_CHECK(has(port.inEndpoint) && (port.inEndpoint & 0x80));
        FUZZ_CHECK(has(port.outEndpoint) && !(port.outEndpoint & 0x80));
        FUZZ_CHECK(port.interfaceNumber == setting.interfaceNumber);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    FuzzSupport::Cuts cuts(data[0]);
    const std::uint8_t *bytes = data + 1;
    const std::size_t length = size - 1;
    checkReader(bytes, length);

    ByteVector pieces[5];
    std::size_t at = 0;
    for (ByteVector &piece : pieces) {
        const std::size_t take = std::min(cuts.next(), length - at);
        piece.assign(bytes + at, bytes + at + take);
        at += take;
    }
    pieces[4].insert(pieces[4].end(), bytes + at, bytes + length);

    const std::uint8_t bulk = 0x02;
    UsbLayout::Setting setting{0, 0, 0x01, 0x03, pieces[0],
                               {{0x01, bulk, pieces[1]}, {0x81, bulk, pieces[2]},
                                {0x02, bulk, pieces[3]}, {0x82, bulk, pieces[4]}}};
    checkChoice(setting);
    setting.interfaceClass = 0xFF;
    setting.interfaceSubclass = 0x00;
    checkChoice(setting);
    return 0;
}
