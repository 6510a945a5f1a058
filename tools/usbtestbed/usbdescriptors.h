#pragma once

#include "messages/bytevector.h"

#include <cstdint>
#include <string>

// Which interface carries the device's messages: a vendor-specific one with the bytes as they
// are, or a USB-MIDI streaming one with the bytes in event packets.
enum class UsbInterfaceKind { Vendor, Midi };

// The emulated device as its descriptors describe it: full speed, one configuration, the
// messages on a bulk IN and a bulk OUT endpoint of 64-byte packets.
namespace UsbDescriptors {

constexpr std::uint8_t kInEndpoint = 0x81;
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr int kMaxPacketSize = 64;
constexpr int kConfigurationValue = 1;
constexpr int kProductString = 1;
constexpr int kSerialString = 2;

ByteVector device();
// The whole configuration: configuration, interface, class-specific and endpoint descriptors.
ByteVector configuration(UsbInterfaceKind kind);
int interfaceCount(UsbInterfaceKind kind);
// The interface the two endpoints belong to.
int messageInterface(UsbInterfaceKind kind);
// String descriptor index (0: the supported languages); empty for one the device does not have.
ByteVector string(int index, const std::string &serial);

} // namespace UsbDescriptors
