#include "parameterchange.h"

#include "commandid.h"
#include "messageidentity.h"
#include "messagetarget.h"
#include "replyrouting.h"

namespace {

struct RequestType
{
    int commandId;
    std::uint8_t type[2];
    int typeLength;
    bool needsPayload;
};

// Commands without a row send nothing here: the port search goes through the driver, the area
// status is only awaited, and the meta data and update data travel as bulk dumps.
constexpr RequestType requestTypes[] = {
    { eCmd_VersionNumber, { 0x02, 0x00 }, 1, false },
    { eCmd_UpdateModeEntry, { 0x0A, 0x01 }, 2, false },
    { eCmd_ModelName, { 0x01, 0x00 }, 1, false },
    { eCmd_UpdateAreaSetting, { 0x03, 0x00 }, 1, true },
    { eCmd_SectorEraseAndUpdate, { 0x07, 0x00 }, 1, true },
    { eCmd_ChecksumNotify, { 0x08, 0x00 }, 1, true },
    { eCmd_Restart, { 0x0A, 0x02 }, 2, false },
    { eCmd_SectorErase, { 0x05, 0x00 }, 1, true },
    { eCmd_SectorUpdate, { 0x06, 0x00 }, 1, true },
};

// The device answers the checksum request with type 9 and the update-mode request with type 10;
// type 4 is the area status it sends on its own.
struct ReplyType
{
    std::uint8_t type;
    int commandId;
};

constexpr ReplyType replyTypes[] = {
    { 1, eCmd_ModelName },
    { 2, eCmd_VersionNumber },
    { 3, eCmd_UpdateAreaSetting },
    { 4, eCmd_UpdateAreaStatus },
    { 5, eCmd_SectorErase },
    { 6, eCmd_SectorUpdate },
    { 7, eCmd_SectorEraseAndUpdate },
    { 9, eCmd_ChecksumNotify },
    { 10, eCmd_UpdateModeEntry },
};

using MessageIdentity::kIdentA;
using MessageIdentity::kIdentB;
constexpr int minimumReplyLength = 8;

} // namespace

ParameterChange::ParameterChange(MessageTarget *target)
    : m_target(target)
{
}

bool ParameterChange::request(int commandId, const ByteVector *payload)
{
    const RequestType *row = nullptr;
    for (const RequestType &candidate : requestTypes) {
        if (candidate.commandId == commandId) {
            row = &candidate;
            break;
        }
    }
    if (!row || (row->needsPayload && !payload))
        return true;

    ByteVector body(row->type, row->type + row->typeLength);
    if (payload)
        body.insert(body.end(), payload->begin(), payload->end());

    // The caller learns about a lost request from its reply timer, not from here.
    if (commandId == eCmd_ChecksumNotify)
        sendForm10(body);
    else
        sendForm30(body);
    return true;
}

bool ParameterChange::sendForm10(const ByteVector &body)
{
    return sendForm(0x10, body);
}

bool ParameterChange::sendForm30(const ByteVector &body)
{
    return sendForm(0x30, body);
}

bool ParameterChange::sendForm(std::uint8_t formByte, const ByteVector &body)
{
    if (body.empty())
        return false;
    ByteVector message { 0xF0, 0x43, formByte, kIdentA, kIdentB, 0x00, 0x70 };
    message.reserve(message.size() + body.size() + 1);
    message.insert(message.end(), body.begin(), body.end());
    message.push_back(0xF7);
    if (!m_target)
        return false;
    return m_target->sendMessage(message);
}

bool ParameterChange::isParameterChange(const std::uint8_t *bytes, int length)
{
    if (!bytes || length < minimumReplyLength)
        return false;
    const std::uint8_t form = bytes[2] & 0xF0;
    if (form != 0x10 && form != 0x30)
        return false;
    return bytes[3] == kIdentA && bytes[4] == kIdentB;
}

bool ParameterChange::receive(const std::uint8_t *bytes, int length)
{
    traceReceived(bytes, length);
    if (!isParameterChange(bytes, length))
        return false;
    for (const ReplyType &row : replyTypes) {
        if (row.type == bytes[7]) {
            if (m_target)
                m_target->onReply(row.commandId, bytes, length);
            return true;
        }
    }
    return false;
}
