/*
 * Splits a byte stream into messages one byte at a time, with the unfinished message kept between
 * feeds so that it may span chunks.
 */
#include "messageframer.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;

} // namespace

MessageFramer::MessageFramer(std::size_t maxLength)
    : m_maxLength(std::max<std::size_t>(maxLength, 2))
{
}

void MessageFramer::feed(const std::uint8_t *bytes, std::size_t length, std::vector<Piece> *pieces)
{
    for (std::size_t i = 0; bytes && i < length; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == kSysExStart && !m_message.empty())
            pieces->push_back({ Piece::Kind::CutOff, std::exchange(m_message, {}) });
        else if (byte != kSysExStart && m_message.empty())
            continue;
        m_message.push_back(byte);
        // The end is tested before the length: with a largest length of 4, F0 01 02 03 leaves as
        // TooLong, but F0 01 02 F7 as a Message.
        if (byte == kSysExEnd)
            pieces->push_back({ Piece::Kind::Message, std::exchange(m_message, {}) });
        else if (m_message.size() == m_maxLength)
            pieces->push_back({ Piece::Kind::TooLong, std::exchange(m_message, {}) });
    }
}
