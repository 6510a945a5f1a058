/*
 * Builds the emulated device's USB descriptors byte by byte. configuration() first collects the
 * interfaces of the chosen kind in a body, then puts a header before it, because the header states
 * the total length. interfaceCount(), midiFraming() and messageInterface() describe the same
 * layouts separately, so a change to a kind's interfaces or their order has to be made in them
 * too.
 */
#include "usbdescriptors.h"

#include "sim/simconfig.h"
#include "usb/usbportchoice.h"

#include <algorithm>

namespace UsbDescriptors {

namespace {

constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::uint8_t kInterfaceType = 0x04;
constexpr std::uint8_t kEndpointType = 0x05;
constexpr std::uint8_t kClassInterfaceType = 0x24;
constexpr std::uint8_t kClassEndpointType = 0x25;

// USB descriptors are little-endian: 0x0200 goes out as 00 02.
void put16(ByteVector *out, std::uint16_t value)
{
    out->push_back(static_cast<std::uint8_t>(value));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}

// The zero after the number is the alternate setting, the only one each interface has; the last
// two are the protocol and the name string, both none.
void putInterface(ByteVector *out, int number, int endpoints, std::uint8_t cls, std::uint8_t subclass)
{
    out->insert(out->end(), {9, kInterfaceType, std::uint8_t(number), 0, std::uint8_t(endpoints), cls, subclass, 0, 0});
}

// Audio-class endpoints carry two more bytes (bRefresh, bSynchAddress) than the standard seven.
void putBulkEndpoint(ByteVector *out, std::uint8_t address, bool audioClass)
{
    out->insert(out->end(), {std::uint8_t(audioClass ? 9 : 7), kEndpointType, address, UsbLayout::kBulk});
    put16(out, kMaxPacketSize);
    out->push_back(0);
    if (audioClass)
        out->insert(out->end(), {0, 0});
}

// The pair given by the caller comes first, and with TwoPairs that order alone marks the one that
// carries messages.
void putVendorInterface(ByteVector *out, std::uint8_t inEndpoint, std::uint8_t outEndpoint, bool sidePair = false)
{
    putInterface(out, 0, sidePair ? 4 : 2, 0xFF, 0x00);
    putBulkEndpoint(out, inEndpoint, false);
    putBulkEndpoint(out, outEndpoint, false);
    if (sidePair) {
        putBulkEndpoint(out, kSideInEndpoint, false);
        putBulkEndpoint(out, kSideOutEndpoint, false);
    }
}

// An AudioControl interface without units, numbered first, then a MIDI streaming interface with
// one embedded and one external jack each way: the host's OUT endpoint feeds embedded IN jack 1,
// which reaches external OUT jack 4; external IN jack 2 reaches embedded OUT jack 3, which feeds
// the IN endpoint.
void putMidiInterfaces(ByteVector *out, int first, std::uint8_t inEndpoint, std::uint8_t outEndpoint)
{
    const auto streamingInterface = std::uint8_t(first + 1);
    putInterface(out, first, 0, 0x01, 0x01);
    out->insert(out->end(), {9, kClassInterfaceType, 0x01 /* header */, 0x00, 0x01 /* ADC 1.0 */});
    // The header's total covers the class-specific descriptors of this interface; without units
    // that is the header's own 9 bytes.
    put16(out, 9);
    // One streaming interface belongs to this control interface, and its number follows.
    out->insert(out->end(), {1, streamingInterface});

    putInterface(out, streamingInterface, 2, 0x01, 0x03);
    // Collected apart from out, because the header that precedes these descriptors needs their
    // size.
    ByteVector streaming;
    streaming.insert(streaming.end(), {6, kClassInterfaceType, 0x02 /* IN jack */, 0x01 /* embedded */, 1, 0});
    streaming.insert(streaming.end(), {6, kClassInterfaceType, 0x02, 0x02 /* external */, 2, 0});
    // Jack 3 has one input pin, fed by pin 1 of jack 2; the last byte means no name string.
    streaming.insert(streaming.end(), {9, kClassInterfaceType, 0x03 /* OUT jack */, 0x01, 3, 1, 2, 1, 0});
    streaming.insert(streaming.end(), {9, kClassInterfaceType, 0x03, 0x02, 4, 1, 1, 1, 0});
    putBulkEndpoint(&streaming, outEndpoint, true);
    // Ties the OUT endpoint just written to one embedded jack, number 1. It has to follow that
    // endpoint directly, as the one naming jack 3 follows the IN endpoint.
    streaming.insert(streaming.end(), {5, kClassEndpointType, 0x01 /* general */, 1, 1});
    putBulkEndpoint(&streaming, inEndpoint, true);
    streaming.insert(streaming.end(), {5, kClassEndpointType, 0x01, 1, 3});
    // The streaming header's total counts itself and everything after it.
    constexpr std::size_t kHeaderLength = 7;
    out->insert(out->end(), {kHeaderLength, kClassInterfaceType, 0x01 /* header */, 0x00, 0x01 /* MSC 1.0 */});
    // The jacks take 6 + 6 + 9 + 9 = 30 bytes and the endpoints 2 * (9 + 5) = 28, so the total is
    // 7 + 58 = 65.
    put16(out, std::uint16_t(kHeaderLength + streaming.size()));
    out->insert(out->end(), streaming.begin(), streaming.end());
}

} // namespace

ByteVector device()
{
    ByteVector d {18, kDeviceType};
    put16(&d, 0x0200);
    // Class 0 leaves the class to each interface. The packet size here is that of endpoint 0.
    d.insert(d.end(), {0, 0, 0, kMaxPacketSize});
    put16(&d, SimConfig::kVendorId);
    put16(&d, SimConfig::kProductId);
    put16(&d, 0x0100);
    // No manufacturer string, then the product and serial string numbers, then the count of
    // configurations.
    d.insert(d.end(), {0, kProductString, kSerialString, 1});
    return d;
}

ByteVector configuration(UsbInterfaceKind kind)
{
    ByteVector body;
    switch (kind) {
    case UsbInterfaceKind::Vendor:
        putVendorInterface(&body, kInEndpoint, kOutEndpoint);
        break;
    case UsbInterfaceKind::Midi:
        putMidiInterfaces(&body, 0, kInEndpoint, kOutEndpoint);
        break;
    case UsbInterfaceKind::Both:
        // The vendor interface takes the side endpoints, leaving the main pair to MIDI: an
        // endpoint address may occur only once among these interfaces.
        putVendorInterface(&body, kSideInEndpoint, kSideOutEndpoint);
        putMidiInterfaces(&body, 1, kInEndpoint, kOutEndpoint);
        break;
    case UsbInterfaceKind::TwoPairs:
        putVendorInterface(&body, kInEndpoint, kOutEndpoint, true);
        break;
    }
    ByteVector c {9, kConfigurationType};
    // The total includes this 9-byte header: for Vendor 9 + 9 + 7 + 7 = 32.
    put16(&c, std::uint16_t(9 + body.size()));
    c.insert(c.end(), {std::uint8_t(interfaceCount(kind)), kConfigurationValue, 0, 0x80 /* bus-powered */, 50 /* 100 mA */});
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

int interfaceCount(UsbInterfaceKind kind)
{
    switch (kind) {
    case UsbInterfaceKind::Vendor:
    case UsbInterfaceKind::TwoPairs:
        return 1;
    case UsbInterfaceKind::Midi:
        return 2;
    case UsbInterfaceKind::Both:
        return 3;
    }
    return 0;
}

bool midiFraming(UsbInterfaceKind kind)
{
    return kind == UsbInterfaceKind::Midi || kind == UsbInterfaceKind::Both;
}

// The numbers follow the order in configuration(). With Both, the vendor interface is 0, audio
// control 1 and MIDI streaming 2.
int messageInterface(UsbInterfaceKind kind)
{
    switch (kind) {
    case UsbInterfaceKind::Vendor:
    case UsbInterfaceKind::TwoPairs:
        return 0;
    case UsbInterfaceKind::Midi:
        return 1;
    case UsbInterfaceKind::Both:
        return 2;
    }
    return -1;
}

} // namespace UsbDescriptors
