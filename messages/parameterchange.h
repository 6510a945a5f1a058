/*
 * Turns command ids into short request messages for a MessageTarget, and recognised replies back
 * into command ids for the same target.
 */
#pragma once

#include "bytevector.h"

#include <QObject>

#include <cstdint>

class MessageTarget;

// The short request/reply family: F0 43 {10|30} 3E 14 00 70 type... F7.
class ParameterChange : public QObject
{
    Q_OBJECT
public:
    explicit ParameterChange(MessageTarget *target);

    // Sending side.
    bool request(int commandId, const ByteVector *payload = nullptr);
    bool sendForm10(const ByteVector &body);
    bool sendForm30(const ByteVector &body);

    // Receiving side.
    static bool isParameterChange(const std::uint8_t *bytes, int length);
    bool receive(const std::uint8_t *bytes, int length);

private:
    bool sendForm(std::uint8_t formByte, const ByteVector &body);

    // With a null target sendForm returns false, while receive drops a recognised reply and still
    // returns true.
    MessageTarget *const m_target;
};
