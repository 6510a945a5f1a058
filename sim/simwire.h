#pragma once

#include "messages/bytevector.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The device's own side of the wire: strict 7-bit readers, unpacking and the reply envelopes.
// Written apart from the updater's encoders so that a fault there cannot be mirrored here.
namespace SimWire {

// Readers take fields at pos inside [pos, end) and refuse a value that its encoding cannot carry
// (a first byte above 1, 3 or 15); on success pos moves past the field.
bool takeField8(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, std::uint8_t *value);
bool takeField16(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, std::uint16_t *value);
bool takeField32(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, std::uint32_t *value);

void putField8(ByteVector *out, std::uint8_t value);
void putField16(ByteVector *out, std::uint16_t value);
void putField32(ByteVector *out, std::uint32_t value);

// Eight packed bytes for every started group of seven data bytes.
std::size_t packedLength(std::size_t dataLength);

// Unpacks exactly dataLength bytes from packedLength(dataLength) packed bytes. Refuses another
// packed length, a byte with bit 7 set and any set bit where a short last group has no data.
bool unpack(const std::uint8_t *packed, std::size_t length, std::size_t dataLength, ByteVector *out);

// The value that brings the 7-bit sum of the bytes to 0.
std::uint8_t checksum7(const std::uint8_t *bytes, std::size_t length);

// The 8-bit two's complement of the byte sum, as sectors and areas are checked.
std::uint8_t checksum8(const std::uint8_t *bytes, std::size_t length);

// F0 43 10 3E 14 00 70 type... fields F7.
ByteVector parameterReply(const ByteVector &typeBytes, const ByteVector &fields);
// F0 43 00 3E cH cL 14 00 70 type fields sum F7.
ByteVector bulkReply(std::uint8_t type, const ByteVector &fields);

// Upper-case hex pairs separated by single spaces.
std::string hex(const std::uint8_t *bytes, std::size_t length);
inline std::string hex(const ByteVector &bytes) { return hex(bytes.data(), bytes.size()); }

} // namespace SimWire
