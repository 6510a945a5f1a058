#pragma once

#include "bytevector.h"

#include <cstdint>

// What the message classes need from the command manager: a way out for finished requests and
// a way in for recognised replies. onReply runs on the receive worker, sendMessage on the GUI thread.
class MessageTarget
{
public:
    virtual ~MessageTarget() = default;

    // True when a copy of the message was queued for sending.
    virtual bool sendMessage(const ByteVector &message) = 0;

    // One recognised reply, the whole message from 0xF0 to 0xF7.
    virtual void onReply(int commandId, const std::uint8_t *bytes, int length) = 0;
};
