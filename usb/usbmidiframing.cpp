#include "usbmidiframing.h"

namespace UsbMidi {

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;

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
        m_pending[m_pendingLength] = byte;
        ++m_pendingLength;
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

void decodePackets(const std::uint8_t *packets, std::size_t length, ByteVector *bytes)
{
    for (std::size_t offset = 0; length - offset >= kPacketSize; offset += kPacketSize) {
        const std::uint8_t *packet = packets + offset;
        if ((packet[0] >> 4) != 0)
            continue;
        std::size_t count = 0;
        switch (packet[0] & 0x0F) {
        case kCinSysExContinue:
        case kCinSysExEnd3:
            count = 3;
            break;
        case kCinSysExEnd2:
            count = 2;
            break;
        case kCinSysExEnd1:
            count = 1;
            break;
        default:
            break;
        }
        bytes->insert(bytes->end(), packet + 1, packet + 1 + count);
    }
}

} // namespace UsbMidi
