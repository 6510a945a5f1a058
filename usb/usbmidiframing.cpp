/*
 * Converts between a MIDI byte stream and four-byte USB-MIDI packets. Only the encoder keeps
 * state, so its calls must follow the stream's order, with a reset where the stream breaks off.
 * Counting and decoding share one mapping from header to byte count.
 */
#include "usbmidiframing.h"

namespace UsbMidi {

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;

std::size_t sysExBytesIn(std::uint8_t header)
{
    // A cable other than 0 counts as empty: header 0x06 gives 2, 0x16 gives 0.
    if ((header >> 4) != 0)
        return 0;
    switch (header & 0x0F) {
    case kCinSysExContinue:
    case kCinSysExEnd3:
        return 3;
    case kCinSysExEnd2:
        return 2;
    case kCinSysExEnd1:
        return 1;
    default:
        return 0;
    }
}

} // namespace

void PacketEncoder::reset()
{
    m_inSysEx = false;
    m_pendingLength = 0;
}

void PacketEncoder::putPacket(std::uint8_t codeIndex, const std::uint8_t *bytes, std::size_t count, ByteVector *packets)
{
    // Cable 0 in the high nibble; unused bytes of a packet are zero.
    packets->push_back(codeIndex);
    for (std::size_t i = 0; i < 3; ++i)
        packets->push_back(i < count ? bytes[i] : 0);
}

void PacketEncoder::encode(const std::uint8_t *bytes, std::size_t length, ByteVector *packets)
{
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == kSysExStart) {
            // A start inside a message cuts the unfinished one off, as the receiving side would.
            reset();
            m_inSysEx = true;
        } else if (!m_inSysEx) {
            putPacket(kCinSingleByte, &byte, 1, packets);
            continue;
        }
        // F0 01 02 03 F7 becomes 04 F0 01 02, then 06 03 F7 00.
        m_pending[m_pendingLength] = byte;
        ++m_pendingLength;
        // Tested before the full packet, since an F7 as third byte must go out as an end, not a
        // continuation.
        if (byte == kSysExEnd) {
            static constexpr std::uint8_t kEndCin[] = { kCinSysExEnd1, kCinSysExEnd2, kCinSysExEnd3 };
            putPacket(kEndCin[m_pendingLength - 1], m_pending, m_pendingLength, packets);
            reset();
        } else if (m_pendingLength == 3) {
            putPacket(kCinSysExContinue, m_pending, 3, packets);
            m_pendingLength = 0;
        }
    }
}

std::size_t carriedBytes(const std::uint8_t *packets, std::size_t length)
{
    std::size_t count = 0;
    // offset never passes length, so the unsigned difference cannot wrap: 10 bytes give offsets 0
    // and 4, and the last 2 are left.
    for (std::size_t offset = 0; length - offset >= kPacketSize; offset += kPacketSize) {
        const std::uint8_t header = packets[offset];
        count += header == kCinSingleByte ? 1 : sysExBytesIn(header);
    }
    return count;
}

void decodePackets(const std::uint8_t *packets, std::size_t length, ByteVector *bytes)
{
    for (std::size_t offset = 0; length - offset >= kPacketSize; offset += kPacketSize) {
        const std::uint8_t *packet = packets + offset;
        // A single-byte packet gives 0 here, so carriedBytes counts it but nothing is appended.
        bytes->insert(bytes->end(), packet + 1, packet + 1 + sysExBytesIn(packet[0]));
    }
}

} // namespace UsbMidi
