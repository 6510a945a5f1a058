#pragma once

#include <cstdint>
#include <vector>

// One whole system-exclusive message, outgoing or incoming. Unsigned elements keep byte
// comparisons (0xF0, 0xF7) free of sign surprises, and data() hands a contiguous block to the port.
using ByteVector = std::vector<std::uint8_t>;
