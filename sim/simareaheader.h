#pragma once

#include "messages/bytevector.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One area header as the device receives it in the meta data, read and checked by the device.
struct SimAreaHeader
{
    static constexpr std::size_t kFixedSize = 84;
    static constexpr std::size_t kEntrySize = 16;
    // The largest block whose data message still fits a bulk dump's 16,381 payload bytes.
    static constexpr std::uint32_t kMaxBlockSize = 14329;

    struct Sector
    {
        std::uint16_t number = 0;
        std::uint16_t eraseTime = 0;
        std::uint16_t writeTime = 0;
        std::uint32_t length = 0;
        std::uint8_t checksum = 0;
    };

    ByteVector bytes;
    std::string modelName;
    std::string areaName;
    std::string version;
    std::uint32_t blockSize = 0;
    std::vector<Sector> sectors;

    // The header length field of a header that starts with these bytes; 0 with fewer than 4.
    static std::uint32_t declaredLength(const std::uint8_t *bytes, std::size_t length);

    // Checks and reads a whole header: lengths consistent with the sector table, at least one
    // sector, each 1 to maxSectorLength bytes, no sector twice, a usable block size, 7-bit texts.
    static bool parse(const ByteVector &bytes, std::uint32_t maxSectorLength, SimAreaHeader *header,
                      std::string *why);

    const Sector *sector(std::uint16_t number) const;
};
