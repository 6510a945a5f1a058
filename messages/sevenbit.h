#pragma once

#include "bytevector.h"

#include <cstdint>

// Seven-bit field encodings: inside a system-exclusive message every byte must stay below 0x80,
// so numbers travel big-endian in 7-bit units and 8-bit data is packed seven bytes into eight.

// Writers append to *vector; without a vector they append nothing and return false.
bool appendField8(ByteVector *vector, std::uint8_t value);
bool appendField16(ByteVector *vector, std::uint16_t value);
bool appendField32(ByteVector *vector, std::uint32_t value);

// Readers take a cursor into a received message and the number of bytes left from it. On success
// they advance both past the field; on failure (missing argument, null cursor, too few bytes)
// they change nothing. Bytes are combined as they stand, without masking them to 7 bits.
bool readField8(const std::uint8_t **cursor, int *left, std::uint8_t *value);
bool readField16(const std::uint8_t **cursor, int *left, std::uint16_t *value);
bool readField32(const std::uint8_t **cursor, int *left, std::uint32_t *value);

// Packs count bytes into 8 * ceil(count / 7) bytes: per group the low seven bits of up to seven
// bytes, then one byte collecting their top bits (first byte's top bit in bit 6). Replaces
// *packed; returns false and leaves it untouched without data, output or bytes to pack.
bool packBytes(const std::uint8_t *data, int count, ByteVector *packed);

// packBytes, appended to *vector; false and nothing appended when packing fails.
bool appendPacked(const std::uint8_t *data, int count, ByteVector *vector);

// The 7-bit value that brings the sum of vector[first..last] (both included) to 0 modulo 0x80;
// 0 for a range that is empty or not inside the vector.
std::uint8_t checksum7(const ByteVector &vector, int first, int last);
