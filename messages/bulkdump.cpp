#include "bulkdump.h"

#include "commandid.h"
#include "messageidentity.h"
#include "messagetarget.h"
#include "replyrouting.h"
#include "sevenbit.h"

#include <cstddef>

namespace {

// The reply data types are the request data types plus one.
struct DumpReplyType
{
    std::uint8_t type;
    int commandId;
};

constexpr DumpReplyType dumpReplyTypes[] = {
    { 2, eCmd_MetaDataTransmit },
    { 4, eCmd_CompoundMetaDataTransmit },
    { 6, eCmd_UpdateDataTransmit },
};

using MessageIdentity::kIdentA;
using MessageIdentity::kIdentB;
constexpr int minimumDumpLength = 10;
constexpr int countOffset = 4;
constexpr int checkedFrom = 7; // the checksum and the count start at the fixed bytes 00 70

} // namespace

BulkDump::BulkDump(MessageTarget *target)
    : m_target(target)
{
}

bool BulkDump::request(int commandId, const ByteVector &payload)
{
    if (commandId != eCmd_MetaDataTransmit && commandId != eCmd_UpdateDataTransmit
        && commandId != eCmd_CompoundMetaDataTransmit)
        return false;
    // A longer payload would not fit the two 7-bit count bytes; sending it with a wrapped count
    // would announce the wrong length.
    if (payload.size() > static_cast<std::size_t>(maxPayloadLength) || !m_target)
        return false;

    const int count = static_cast<int>(payload.size()) + 2;
    ByteVector message { 0xF0, 0x43, 0x00, kIdentA, 0x00, 0x00, kIdentB, 0x00, 0x70 };
    message.reserve(message.size() + payload.size() + 2);
    message[countOffset] = static_cast<std::uint8_t>((count >> 7) & 0x7F);
    message[countOffset + 1] = static_cast<std::uint8_t>(count & 0x7F);
    message.insert(message.end(), payload.begin(), payload.end());
    message.push_back(checksum7(message, checkedFrom, checkedFrom + count - 1));
    message.push_back(0xF7);
    return m_target->sendMessage(message);
}

bool BulkDump::receive(const std::uint8_t *bytes, int length)
{
    if (!bytes || length < minimumDumpLength || !m_target)
        return false;
    traceReceived(bytes, length);

    // High nibble 0: with the two count bytes; high nibble 2: the same without them.
    int p = 0;
    switch (bytes[2] & 0xF0) {
    case 0x00:
        p = 6;
        break;
    case 0x20:
        p = 4;
        break;
    default:
        return false;
    }
    if (bytes[3] != kIdentA)
        return false;
    if (bytes[p] != kIdentB || bytes[p + 1] != 0x00 || bytes[p + 2] != 0x70)
        return false;
    for (const DumpReplyType &row : dumpReplyTypes) {
        if (row.type == bytes[p + 3]) {
            m_target->onReply(row.commandId, bytes, length);
            return true;
        }
    }
    return false;
}
