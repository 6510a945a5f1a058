#pragma once

#include "messages/bytevector.h"

#include <cstddef>
#include <cstdint>

// USB-MIDI 1.0 event packets on cable 0, for ports that carry the device's messages on a MIDI
// streaming interface: four bytes a packet, the first holding cable and code index number.
namespace UsbMidi {

constexpr std::size_t kPacketSize = 4;

// Code index numbers of system-exclusive packets.
constexpr std::uint8_t kCinSysExContinue = 0x4; // start or continue: three bytes
constexpr std::uint8_t kCinSysExEnd1 = 0x5;     // end with one byte (also a lone system common byte)
constexpr std::uint8_t kCinSysExEnd2 = 0x6;     // end with two bytes
constexpr std::uint8_t kCinSysExEnd3 = 0x7;     // end with three bytes
constexpr std::uint8_t kCinSingleByte = 0xF;    // one byte outside any message

// Turns a byte stream into packets. A system-exclusive message may be split across calls: up to
// two bytes of an unfinished message wait for the next call, since a start-or-continue packet
// always carries three.
class PacketEncoder
{
public:
    void encode(const std::uint8_t *bytes, std::size_t length, ByteVector *packets);
    // Bytes held back for the next call.
    std::size_t pending() const { return m_pendingLength; }
    void reset();

private:
    void putPacket(std::uint8_t codeIndex, const std::uint8_t *bytes, std::size_t count, ByteVector *packets);

    bool m_inSysEx = false;
    std::uint8_t m_pending[3] = {};
    std::size_t m_pendingLength = 0;
};

// How many bytes the whole packets of cable 0 carry, single bytes included: what a device took of
// a transfer that went out in part.
std::size_t carriedBytes(const std::uint8_t *packets, std::size_t length);

// Appends the message bytes that the system-exclusive packets of cable 0 carry; other cables and
// other code index numbers are skipped, and so is a trailing piece shorter than a packet.
void decodePackets(const std::uint8_t *packets, std::size_t length, ByteVector *bytes);

} // namespace UsbMidi
