// The seven-bit field readers and the 8-to-7 packing on arbitrary bytes, each checked against the
// simulated device's readers and unpacker, which were written apart from them.
//
// Input: two bytes that place a checksum range, then the bytes the readers, the writers and the
// packer take.

#include "fuzzsupport.h"

#include "messages/sevenbit.h"
#include "sim/simwire.h"

#include <vector>

namespace {

// Reads fields of one width through the whole buffer, as a reply decoder walks a message.
template<typename T>
void walkFields(const std::uint8_t *bytes, int size, int width, std::uint8_t firstMax,
                bool (*read)(const std::uint8_t **, int *, T *),
                bool (*take)(const std::uint8_t *, std::size_t, std::size_t *, T *))
{
    const std::uint8_t *cursor = bytes;
    int left = size;
    for (;;) {
        const std::uint8_t *before = cursor;
        const int leftBefore = left;
        T value = T(0x5A);
        if (!read(&cursor, &left, &value)) {
            // Only running out of bytes refuses, and a refusal changes nothing.
            FUZZ_CHECK(leftBefore < width && cursor == before && left == leftBefore && value == T(0x5A));
            break;
        }
        FUZZ_CHECK(cursor == before + width && left == leftBefore - width);

        // Where the field is one a writer could have made, the device's strict reader agrees.
        bool strict = before[0] <= firstMax;
        for (int i = 0; i < width; ++i)
            strict = strict && before[i] < 0x80;
        std::size_t pos = std::size_t(before - bytes);
        T taken = 0;
        FUZZ_CHECK(take(bytes, std::size_t(size), &pos, &taken) == strict);
        if (strict)
            FUZZ_CHECK(taken == value && pos == std::size_t(cursor - bytes));
    }
    FUZZ_CHECK(cursor + left == bytes + size);
}

bool sevenBitClean(const ByteVector &bytes)
{
    for (std::uint8_t b : bytes) {
        if (b & 0x80)
            return false;
    }
    return true;
}

template<typename T>
void roundTrip(T value, bool (*append)(ByteVector *, T), bool (*read)(const std::uint8_t **, int *, T *),
               bool (*take)(const std::uint8_t *, std::size_t, std::size_t *, T *), int width)
{
    ByteVector field;
    FUZZ_CHECK(append(&field, value));
    FUZZ_CHECK(int(field.size()) == width && sevenBitClean(field));
    const std::uint8_t *cursor = field.data();
    int left = int(field.size());
    T back = 0;
    FUZZ_CHECK(read(&cursor, &left, &back) && back == value && left == 0);
    std::size_t pos = 0;
    T taken = 0;
    FUZZ_CHECK(take(field.data(), field.size(), &pos, &taken) && taken == value && pos == field.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size)
{
    if (size < 2)
        return 0;
    const int first = input[0] - 8;
    const int last = input[1] - 8;
    const std::uint8_t *bytes = input + 2;
    const int count = int(size - 2);

    walkFields<std::uint8_t>(bytes, count, 2, 0x01, readField8, SimWire::takeField8);
    walkFields<std::uint16_t>(bytes, count, 3, 0x03, readField16, SimWire::takeField16);
    walkFields<std::uint32_t>(bytes, count, 5, 0x0F, readField32, SimWire::takeField32);

    // Every value the bytes spell survives its writer and reader.
    for (int i = 0; i + 4 <= count; i += 4) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 24 | std::uint32_t(bytes[i + 1]) << 16
                | std::uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
        roundTrip<std::uint8_t>(std::uint8_t(v), appendField8, readField8, SimWire::takeField8, 2);
        roundTrip<std::uint16_t>(std::uint16_t(v), appendField16, readField16, SimWire::takeField16, 3);
        roundTrip<std::uint32_t>(v, appendField32, readField32, SimWire::takeField32, 5);
    }

    // Packing: eight 7-bit bytes per started group of seven, and the device unpacks the data back.
    ByteVector packed { 0xAA };
    const bool packedOk = packBytes(bytes, count, &packed);
    FUZZ_CHECK(packedOk == (count > 0));
    if (packedOk) {
        FUZZ_CHECK(packed.size() == SimWire::packedLength(std::size_t(count)) && sevenBitClean(packed));
        ByteVector unpacked;
        FUZZ_CHECK(SimWire::unpack(packed.data(), packed.size(), std::size_t(count), &unpacked));
        FUZZ_CHECK(unpacked == ByteVector(bytes, bytes + count));

        ByteVector appended { 0x01, 0x02 };
        FUZZ_CHECK(appendPacked(bytes, count, &appended));
        FUZZ_CHECK(appended.size() == 2 + packed.size() && appended[0] == 0x01 && appended[1] == 0x02);
        FUZZ_CHECK(ByteVector(appended.begin() + 2, appended.end()) == packed);
    } else {
        FUZZ_CHECK(packed == ByteVector { 0xAA });
    }

    // The other way: whatever the device unpacks, packing it again gives the same bytes, since
    // the device refuses every packed form but the one the packer writes.
    if (count % 8 == 0 && count > 0) {
        for (int dataLength = count / 8 * 7 - 6; dataLength <= count / 8 * 7; ++dataLength) {
            ByteVector plain;
            if (!SimWire::unpack(bytes, std::size_t(count), std::size_t(dataLength), &plain))
                continue;
            FUZZ_CHECK(int(plain.size()) == dataLength);
            ByteVector again;
            FUZZ_CHECK(packBytes(plain.data(), dataLength, &again));
            FUZZ_CHECK(again == ByteVector(bytes, bytes + count));
        }
    }

    // The checksum brings its range to 0 modulo 0x80; a range outside the bytes gives 0.
    const ByteVector vector(bytes, bytes + count);
    const std::uint8_t sum = checksum7(vector, first, last);
    FUZZ_CHECK(sum < 0x80);
    if (first >= 0 && first <= last && last < count) {
        unsigned total = sum;
        for (int i = first; i <= last; ++i)
            total += vector[std::size_t(i)];
        FUZZ_CHECK(total % 0x80 == 0);
        FUZZ_CHECK(sum == SimWire::checksum7(vector.data() + first, std::size_t(last - first + 1)));
    } else {
        FUZZ_CHECK(sum == 0);
    }
    return 0;
}
