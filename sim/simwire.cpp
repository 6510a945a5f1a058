/*
 * Reads and writes the fields, packed data and checksums of the device's messages, in which a byte
 * between F0 and F7 has only seven usable bits. The take functions share takeBits, which moves the
 * position only on success, so a message can be read field by field. The put functions are their
 * inverse, and the two reply functions wrap finished fields into whole messages.
 */
#include "simwire.h"

namespace SimWire {

namespace {

// Takes width 7-bit bytes whose first one is at most firstMax.
bool takeBits(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, int width, std::uint8_t firstMax,
              std::uint32_t *value)
{
    // *pos > end is tested before the subtraction, which is unsigned and would wrap to a huge
    // remainder.
    if (!bytes || !pos || *pos > end || end - *pos < static_cast<std::size_t>(width))
        return false;
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint8_t b = bytes[*pos + i];
        // Without the limit on the first byte, two bytes could carry 14 bits: 01 7F is 255, but 02
        // 00 would be 256 and no longer fit a uint8_t.
        if (b > 0x7F || (i == 0 && b > firstMax))
            return false;
        v = (v << 7) | b;
    }
    *pos += width;
    *value = v;
    return true;
}

} // namespace

bool takeField8(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, std::uint8_t *value)
{
    std::uint32_t v = 0;
    if (!takeBits(bytes, end, pos, 2, 0x01, &v))
        return false;
    *value = static_cast<std::uint8_t>(v);
    return true;
}

bool takeField16(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, std::uint16_t *value)
{
    std::uint32_t v = 0;
    if (!takeBits(bytes, end, pos, 3, 0x03, &v))
        return false;
    *value = static_cast<std::uint16_t>(v);
    return true;
}

bool takeField32(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, std::uint32_t *value)
{
    return takeBits(bytes, end, pos, 5, 0x0F, value);
}

void putField8(ByteVector *out, std::uint8_t value)
{
    out->push_back((value >> 7) & 0x01);
    out->push_back(value & 0x7F);
}

void putField16(ByteVector *out, std::uint16_t value)
{
    out->push_back((value >> 14) & 0x03);
    out->push_back((value >> 7) & 0x7F);
    out->push_back(value & 0x7F);
}

void putField32(ByteVector *out, std::uint32_t value)
{
    // Needs no mask: the shift leaves four bits, at most 0x0F, the limit takeField32 sets.
    out->push_back(static_cast<std::uint8_t>(value >> 28));
    out->push_back((value >> 21) & 0x7F);
    out->push_back((value >> 14) & 0x7F);
    out->push_back((value >> 7) & 0x7F);
    out->push_back(value & 0x7F);
}

std::size_t packedLength(std::size_t dataLength)
{
    // Rounds up to whole groups: 256 bytes make 37 groups, so 296 packed bytes; 0 bytes make none.
    return 8 * ((dataLength + 6) / 7);
}

bool unpack(const std::uint8_t *packed, std::size_t length, std::size_t dataLength, ByteVector *out)
{
    if (!packed || !out || length != packedLength(dataLength))
        return false;
    // Collected apart, so that a refusal halfway leaves *out as it was.
    ByteVector data;
    data.reserve(dataLength);
    for (std::size_t group = 0; group < length / 8; ++group) {
        const std::uint8_t *g = packed + 8 * group;
        const std::uint8_t high = g[7];
        if (high > 0x7F)
            return false;
        for (std::size_t i = 0; i < 7; ++i) {
            const std::uint8_t low = g[i];
            // The eighth byte holds the top bits, bit 6 for the first byte down to bit 0 for the
            // seventh: 01 with a high byte of 40 gives 0x81.
            const std::uint8_t top = (high >> (6 - i)) & 1;
            if (low > 0x7F)
                return false;
            if (data.size() < dataLength)
                data.push_back(static_cast<std::uint8_t>(low | (top << 7)));
            else if (low != 0 || top != 0)
                return false;
        }
    }
    *out = std::move(data);
    return true;
}

std::uint8_t checksum7(const std::uint8_t *bytes, std::size_t length)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += bytes[i];
    // A sum of 0x85 gives 0x7B, and 0x85 + 0x7B is 0x100. The outer mask turns the 0x80 of a zero
    // sum into 0.
    return static_cast<std::uint8_t>((0x80 - (sum & 0x7F)) & 0x7F);
}

std::uint8_t checksum8(const std::uint8_t *bytes, std::size_t length)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
}

ByteVector parameterReply(const ByteVector &typeBytes, const ByteVector &fields)
{
    const std::uint8_t header[] = { 0xF0, 0x43, 0x10, 0x3E, 0x14, 0x00, 0x70 };
    // Reserved whole: growing it insert by insert trips GCC 12's -Warray-bounds on a correct copy.
    ByteVector m;
    m.reserve(sizeof header + typeBytes.size() + fields.size() + 1);
    m.insert(m.end(), std::begin(header), std::end(header));
    m.insert(m.end(), typeBytes.begin(), typeBytes.end());
    m.insert(m.end(), fields.begin(), fields.end());
    m.push_back(0xF7);
    return m;
}

ByteVector bulkReply(std::uint8_t type, const ByteVector &fields)
{
    // Counts 00 70, the type and the fields, but not the 14 before them; the checksum covers the
    // same bytes, from index 7. Five field bytes give a count of 8.
    const std::size_t count = 2 + 1 + fields.size();
    const std::uint8_t header[] = { 0xF0, 0x43, 0x00, 0x3E, static_cast<std::uint8_t>((count >> 7) & 0x7F),
                                    static_cast<std::uint8_t>(count & 0x7F), 0x14, 0x00, 0x70, type };
    ByteVector m;
    m.reserve(sizeof header + fields.size() + 2);
    m.insert(m.end(), std::begin(header), std::end(header));
    m.insert(m.end(), fields.begin(), fields.end());
    m.push_back(checksum7(m.data() + 7, count));
    m.push_back(0xF7);
    return m;
}

std::string hex(const std::uint8_t *bytes, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        if (i)
            text.push_back(' ');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace SimWire
