#pragma once

#include <cstdint>

// The one model this updater serves, as every layer knows it: the engine filters on its ids, the
// transports that stand in for it list it under them, and people read its name.
namespace Model {

inline constexpr std::uint16_t kVendorId = 0x0499;
inline constexpr std::uint16_t kProductId = 0x170F;
inline constexpr char kName[] = "KT48xvLQ";

} // namespace Model
