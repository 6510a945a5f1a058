/*
 * Checks the two leading bytes of a device message and passes it to one of two parsers, and
 * formats received bytes as hex for the trace.
 */
#include "replyrouting.h"

#include "bulkdump.h"
#include "parameterchange.h"
#include "trace.h"

#include <QByteArray>

void traceReceived(const std::uint8_t *bytes, int length)
{
    if (!bytes || length <= 0)
        return;
    static const char digits[] = "0123456789ABCDEF";
    // Three characters per byte, prefilled with spaces, so the loop writes just the two digits:
    // 0x3E becomes "3E ".
    QByteArray text(static_cast<qsizetype>(length) * 3, ' ');
    for (qsizetype i = 0; i < length; ++i) {
        text[3 * i] = digits[bytes[i] >> 4];
        text[3 * i + 1] = digits[bytes[i] & 0x0F];
    }
    qCDebug(lcTrace, "  RX: %s", text.constData());
}

bool routeReply(ParameterChange *parameterChange, BulkDump *bulkDump,
                const std::uint8_t *bytes, int length)
{
    if (!parameterChange || !bulkDump || !bytes || length < 2 || bytes[0] != 0xF0
        || bytes[1] != 0x43)
        return false;
    if (ParameterChange::isParameterChange(bytes, length))
        return parameterChange->receive(bytes, length);
    return bulkDump->receive(bytes, length);
}
