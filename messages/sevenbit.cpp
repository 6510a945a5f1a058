/*
 * Converts between 8-bit data and the 7-bit bytes of a system-exclusive message. Each appendField
 * function has a readField counterpart that takes the same number of bytes, 2, 3 or 5, through the
 * shared readBits. Packing and the checksum work on whole byte ranges instead.
 */
#include "sevenbit.h"

#include <cstddef>

bool appendField8(ByteVector *vector, std::uint8_t value)
{
    if (!vector)
        return false;
    vector->push_back(static_cast<std::uint8_t>((value >> 7) & 0x01));
    vector->push_back(static_cast<std::uint8_t>(value & 0x7F));
    return true;
}

bool appendField16(ByteVector *vector, std::uint16_t value)
{
    if (!vector)
        return false;
    // Sixteen bits split into 2 + 7 + 7, so 0xFFFF becomes 03 7F 7F.
    vector->push_back(static_cast<std::uint8_t>((value >> 14) & 0x03));
    vector->push_back(static_cast<std::uint8_t>((value >> 7) & 0x7F));
    vector->push_back(static_cast<std::uint8_t>(value & 0x7F));
    return true;
}

bool appendField32(ByteVector *vector, std::uint32_t value)
{
    if (!vector)
        return false;
    // Four bits remain after this shift, so no mask is needed: 0xFFFFFFFF becomes 0F 7F 7F 7F 7F.
    vector->push_back(static_cast<std::uint8_t>(value >> 28));
    vector->push_back(static_cast<std::uint8_t>((value >> 21) & 0x7F));
    vector->push_back(static_cast<std::uint8_t>((value >> 14) & 0x7F));
    vector->push_back(static_cast<std::uint8_t>((value >> 7) & 0x7F));
    vector->push_back(static_cast<std::uint8_t>(value & 0x7F));
    return true;
}

namespace {

// Shifts width bytes in from the right, 7 bits at a time; the caller cuts the result to its width.
bool readBits(const std::uint8_t **cursor, int *left, int width, std::uint32_t *value)
{
    if (!cursor || !*cursor || !left || !value || *left < width)
        return false;
    std::uint32_t v = 0;
    // At width 5 the first byte moves left 28 places in all, so just its low four bits survive in
    // 32 bits.
    for (int i = 0; i < width; ++i)
        v = (v << 7) | (*cursor)[i];
    *value = v;
    *cursor += width;
    *left -= width;
    return true;
}

} // namespace

bool readField8(const std::uint8_t **cursor, int *left, std::uint8_t *value)
{
    std::uint32_t v = 0;
    // value is tested first because a successful readBits has already moved the cursor.
    if (!value || !readBits(cursor, left, 2, &v))
        return false;
    *value = static_cast<std::uint8_t>(v);
    return true;
}

bool readField16(const std::uint8_t **cursor, int *left, std::uint16_t *value)
{
    std::uint32_t v = 0;
    if (!value || !readBits(cursor, left, 3, &v))
        return false;
    *value = static_cast<std::uint16_t>(v);
    return true;
}

bool readField32(const std::uint8_t **cursor, int *left, std::uint32_t *value)
{
    return readBits(cursor, left, 5, value);
}

bool packBytes(const std::uint8_t *data, int count, ByteVector *packed)
{
    if (!data || count <= 0 || !packed)
        return false;
    // size_t keeps 8 * groups from overflowing for any positive int count.
    const std::size_t n = static_cast<std::size_t>(count);
    // Rounds up, so a short last group still takes eight bytes with zeros in its unused places: 8
    // bytes make 2 groups, 16 bytes out.
    const std::size_t groups = (n + 6) / 7;
    ByteVector out(groups * 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t group = i / 7;
        const std::size_t inGroup = i % 7;
        out[group * 8 + inGroup] = data[i] & 0x7F;
        // The first byte of a group sets bit 6 and the seventh sets bit 0: 0x81 alone packs to 01
        // 00 00 00 00 00 00 40.
        if (data[i] & 0x80)
            out[group * 8 + 7] |= static_cast<std::uint8_t>(0x40 >> inGroup);
    }
    // The result is built aside, so data may point into *packed itself.
    packed->swap(out);
    return true;
}

bool appendPacked(const std::uint8_t *data, int count, ByteVector *vector)
{
    ByteVector packed;
    if (!vector || !packBytes(data, count, &packed))
        return false;
    vector->insert(vector->end(), packed.begin(), packed.end());
    return true;
}

std::uint8_t checksum7(const ByteVector &vector, int first, int last)
{
    if (first < 0 || last < first || vector.empty()
        || static_cast<std::size_t>(last) >= vector.size())
        return 0;
    unsigned sum = 0;
    for (int i = first; i <= last; ++i)
        sum += vector[static_cast<std::size_t>(i)];
    // The outer mask turns 0x80 into 0 when the sum is already a multiple of 0x80; a sum of 0x85
    // gives 0x7B.
    return static_cast<std::uint8_t>((0x80 - (sum & 0x7F)) & 0x7F);
}
