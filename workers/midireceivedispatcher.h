#pragma once

#include <cstdint>

class BulkDump;
class MessageTarget;
class ParameterChange;

// Hands each received message to the reply parser of its family. Its parsers are its own,
// apart from the pair that builds requests, and run on the receive worker only.
class MidiReceiveDispatcher
{
public:
    explicit MidiReceiveDispatcher(MessageTarget *owner);
    ~MidiReceiveDispatcher();

    MidiReceiveDispatcher(const MidiReceiveDispatcher &) = delete;
    MidiReceiveDispatcher &operator=(const MidiReceiveDispatcher &) = delete;

    // True when a parser accepted the message.
    bool route(const std::uint8_t *data, int length);

private:
    ParameterChange *m_parameterChange = nullptr;
    BulkDump *m_bulkDump = nullptr;
};
