#pragma once

#include <cstdint>

class BulkDump;
class ParameterChange;

// Receive side: which parser a device message goes to, and its hex trace.

// Writes "  RX: " and every byte as "%02X " to the trace, one line; nothing for an empty message.
void traceReceived(const std::uint8_t *bytes, int length);

// Hands a complete message (F0 ... F7) from the device to the parser of its family. Only
// messages that begin F0 43 reach a parser; true when a parser recognised the message.
bool routeReply(ParameterChange *parameterChange, BulkDump *bulkDump,
                const std::uint8_t *bytes, int length);
