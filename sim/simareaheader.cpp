/*
 * Turns the raw bytes of one area header into a SimAreaHeader, or refuses them with a reason. The
 * lengths are settled first, so that the reads of fixed fields and sector entries stay inside the
 * buffer; texts, block size and sectors follow. declaredLength serves a caller that holds just the
 * first bytes and has to learn how many make up the whole.
 */
#include "simareaheader.h"

#include <set>

namespace {

// Least significant byte first: 54 00 00 00 reads as 0x54, the 84 of kFixedSize.
std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The text before the first NUL; false when it holds a byte a reply could not carry.
bool text(const std::uint8_t *p, std::size_t width, std::string *out)
{
    std::string s;
    for (std::size_t i = 0; i < width && p[i]; ++i) {
        if (p[i] > 0x7F)
            return false;
        s.push_back(static_cast<char>(p[i]));
    }
    *out = s;
    return true;
}

bool refuse(std::string *why, const char *reason)
{
    if (why)
        *why = reason;
    return false;
}

} // namespace

std::uint32_t SimAreaHeader::declaredLength(const std::uint8_t *bytes, std::size_t length)
{
    return bytes && length >= 4 ? le32(bytes) : 0;
}

bool SimAreaHeader::parse(const ByteVector &bytes, std::uint32_t maxSectorLength, SimAreaHeader *header,
                          std::string *why)
{
    if (bytes.size() < kFixedSize)
        return refuse(why, "header shorter than its fixed fields");
    const std::uint8_t *p = bytes.data();
    const std::uint32_t headerLength = le32(p);
    const std::uint32_t dataLength = le32(p + 4);
    // Read as signed, so a field of 0x8000 or more turns negative and is refused here instead of
    // becoming a huge table size below.
    const auto count = static_cast<std::int16_t>(le16(p + 80));
    if (count < 1)
        return refuse(why, "header without sectors");
    if (headerLength != bytes.size() || headerLength != kFixedSize + kEntrySize * std::size_t(count))
        return refuse(why, "header length does not match its sector table");

    SimAreaHeader h;
    // Everything goes into a local header, so a refusal leaves *header as the caller passed it.
    h.bytes = bytes;
    if (!text(p + 8, 16, &h.modelName) || !text(p + 24, 8, &h.areaName) || !text(p + 72, 8, &h.version))
        return refuse(why, "header text with 8-bit characters");
    if (h.areaName.empty())
        return refuse(why, "header without area name");
    h.blockSize = le32(p + 68);
    if (h.blockSize < 1 || h.blockSize > kMaxBlockSize)
        return refuse(why, "header block size out of range");

    // 64 bits wide, so that lengths adding up past 32 bits cannot wrap round to a matching
    // dataLength.
    std::uint64_t sum = 0;
    std::set<std::uint16_t> numbers;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t *e = p + kFixedSize + kEntrySize * std::size_t(i);
        Sector s;
        s.number = le16(e);
        s.eraseTime = le16(e + 4);
        s.writeTime = le16(e + 6);
        s.length = le32(e + 8);
        s.checksum = e[15];
        if (s.length < 1 || s.length > maxSectorLength)
            return refuse(why, "header sector length out of range");
        if (!numbers.insert(s.number).second)
            return refuse(why, "header lists a sector twice");
        sum += s.length;
        h.sectors.push_back(s);
    }
    if (sum != dataLength)
        return refuse(why, "header data length is not the sum of its sectors");
    *header = std::move(h);
    return true;
}

// Null for a number the header does not list; the pointer goes into sectors and lasts while that
// vector is unchanged.
const SimAreaHeader::Sector *SimAreaHeader::sector(std::uint16_t number) const
{
    for (const Sector &s : sectors) {
        if (s.number == number)
            return &s;
    }
    return nullptr;
}
