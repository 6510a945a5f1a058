#pragma once

#include "messages/bytevector.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a port's bytes travel: one interface, in one of its alternate settings, with one IN and
// one OUT endpoint, each bulk or interrupt.
struct UsbPortInfo
{
    int interfaceNumber = 0;
    int alternateSetting = 0;
    std::uint8_t inEndpoint = 0;
    std::uint8_t outEndpoint = 0;
    bool inInterrupt = false;
    bool outInterrupt = false;
    int outMaxPacketSize = 0;
    // Messages travel as USB-MIDI event packets rather than as they are.
    bool midi = false;
};

// A configuration as its descriptors tell it, free of libusb so that the choice can be tried on
// any layout. extra holds the class-specific descriptors that follow a standard one, as the
// device sent them: untrusted.
namespace UsbLayout {

struct Endpoint
{
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    ByteVector extra;
    std::uint16_t maxPacketSize = 0;
};

// An endpoint's transfer type, in the low bits of its attributes.
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kIsochronous = 0x01;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kInterrupt = 0x03;

struct Setting
{
    int interfaceNumber = 0;
    int alternateSetting = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubclass = 0;
    ByteVector extra;
    std::vector<Endpoint> endpoints;
};

// Every alternate setting of one interface, in the device's order.
using Interface = std::vector<Setting>;
using Configuration = std::vector<Interface>;

// One class-specific descriptor (or any descriptor) found in extra: its type, and its bytes from
// bLength on, all of them within extra.
struct Descriptor
{
    std::uint8_t type = 0;
    const std::uint8_t *bytes = nullptr;
    std::size_t length = 0;
};

constexpr std::uint8_t kClassInterfaceType = 0x24;
constexpr std::uint8_t kClassEndpointType = 0x25;

// The descriptors of extra in order, up to the first whose length is below two or runs past the
// end.
std::vector<Descriptor> readDescriptors(const std::uint8_t *extra, std::size_t length);

// The embedded jack ids of the endpoint's USB-MIDI MS_GENERAL descriptor, the first of them on
// cable 0; empty when it has none or the descriptor is too short for the count it gives.
std::vector<std::uint8_t> embeddedJacks(const ByteVector &endpointExtra);

// A MIDI jack that an interface's class-specific descriptors declare.
struct Jack
{
    std::uint8_t id = 0;
    bool in = false;       // a MIDI IN jack
    bool embedded = false; // rather than external
};

std::vector<Jack> jacksOf(const ByteVector &interfaceExtra);

// A person's steer, for a device on which the automatic choice is wrong: only this interface,
// spoken to with this framing.
struct InterfaceChoice
{
    enum class Framing { AsDescribed, Midi, Raw };
    int interfaceNumber = -1; // -1: choose among them all
    Framing framing = Framing::AsDescribed;
};

// "N", "N:midi" or "N:raw", N an interface number from 0 to 255.
bool parseInterfaceChoice(const std::string &text, InterfaceChoice *choice);

// What the choice made of one alternate setting: its port, or why it has none.
struct Verdict
{
    int interfaceNumber = 0;
    int alternateSetting = 0;
    bool taken = false;
    UsbPortInfo port;   // when taken
    std::string reason; // when not
};

// Every alternate setting of the configuration, in the device's order.
std::vector<Verdict> judge(const Configuration &configuration, const InterfaceChoice &choice = {});

// The ports of the configuration, most certain first: USB-MIDI streaming interfaces, then
// vendor-class interfaces whose class-specific descriptors show USB-MIDI, then vendor-class
// interfaces with one IN and one OUT endpoint and nothing else, taken as raw bytes. Each
// interface gives its first alternate setting that has a pair. With a choice, only its interface
// can give a port, whatever its class.
std::vector<UsbPortInfo> choosePorts(const Configuration &configuration, const InterfaceChoice &choice = {});

// Whether choosePorts reads the setting's messages as USB-MIDI event packets.
bool carriesMidi(const Setting &setting);
// The IN and OUT endpoint of one setting as choosePorts pairs them, read as MIDI or not (cable 0
// decides between several MIDI endpoints one way); false when it finds no pair.
bool pairOfSetting(const Setting &setting, bool midi, UsbPortInfo *info);

} // namespace UsbLayout
