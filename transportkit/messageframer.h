#pragma once

#include "messages/bytevector.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Cuts a byte stream, fed in chunks in order, into system-exclusive messages F0 ... F7. Bytes
// outside any message are dropped. A message is never joined across what broke it: a new F0
// cuts the unfinished one off, and one that reaches the largest length without its F7 ends there;
// both are handed out as what they are, and bytes up to the next F0 are dropped.
class MessageFramer
{
public:
    struct Piece
    {
        enum class Kind {
            Message, // whole, F0 to F7
            CutOff,  // unfinished when a new F0 came
            TooLong, // reached the largest length without its F7
        };
        Kind kind = Kind::Message;
        ByteVector bytes;
    };

    // maxLength counts F0 and F7; at least 2.
    explicit MessageFramer(std::size_t maxLength);

    // Appends the pieces the chunk finishes to *pieces, in order.
    void feed(const std::uint8_t *bytes, std::size_t length, std::vector<Piece> *pieces);

    // Bytes of a message begun and not finished yet.
    std::size_t unfinishedLength() const { return m_message.size(); }
    // Drops the unfinished message, as when the stream ends.
    void clear() { m_message.clear(); }

private:
    const std::size_t m_maxLength;
    ByteVector m_message;
};
