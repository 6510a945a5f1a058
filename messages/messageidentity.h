#pragma once

#include <cstdint>

// The fixed identification bytes that every message of both families carries, requests and
// replies alike: A follows the form byte; B follows A in a parameter change, and the two count
// bytes in a bulk dump.
namespace MessageIdentity {

constexpr std::uint8_t kIdentA = 0x3E;
constexpr std::uint8_t kIdentB = 0x14;

} // namespace MessageIdentity
