#pragma once

#include "messages/bytevector.h"

#include <cstdint>

// Which interface carries the device's messages: a vendor-specific one with the bytes as they
// are, or a USB-MIDI streaming one with the bytes in event packets. Both: the MIDI streaming one
// carries them, and a vendor-specific bulk pair numbered before it, on endpoints of its own, stalls
// every transfer. TwoPairs: a vendor-specific interface with two bulk pairs, which nothing tells
// apart; the first carries the messages.
enum class UsbInterfaceKind { Vendor, Midi, Both, TwoPairs };

// The emulated device as its descriptors describe it: full speed, one configuration, the
// messages on a bulk IN and a bulk OUT endpoint of 64-byte packets.
namespace UsbDescriptors {

constexpr std::uint8_t kInEndpoint = 0x81;
constexpr std::uint8_t kOutEndpoint = 0x01;
// The vendor-specific interface's endpoints with Both, its second pair with TwoPairs.
constexpr std::uint8_t kSideInEndpoint = 0x82;
constexpr std::uint8_t kSideOutEndpoint = 0x02;
constexpr int kMaxPacketSize = 64;
constexpr int kConfigurationValue = 1;
constexpr int kProductString = 1;
constexpr int kSerialString = 2;

ByteVector device();
// The whole configuration: configuration, interface, class-specific and endpoint descriptors.
ByteVector configuration(UsbInterfaceKind kind);
int interfaceCount(UsbInterfaceKind kind);
// Whether the messages travel as USB-MIDI event packets.
bool midiFraming(UsbInterfaceKind kind);
// The interface whose first IN and first OUT endpoint carry the messages.
int messageInterface(UsbInterfaceKind kind);

} // namespace UsbDescriptors
