#pragma once

#include "bytevector.h"

#include <QObject>

#include <cstdint>

class MessageTarget;

// The long request/reply family with byte count and checksum: F0 43 00 3E cH cL 14 00 70 payload sum F7.
class BulkDump : public QObject
{
    Q_OBJECT
public:
    // The 16-bit count covers the payload plus the two fixed bytes 00 70.
    static constexpr int maxPayloadLength = 16381;

    explicit BulkDump(MessageTarget *target);

    bool request(int commandId, const ByteVector &payload);
    bool receive(const std::uint8_t *bytes, int length);

private:
    MessageTarget *const m_target;
};
