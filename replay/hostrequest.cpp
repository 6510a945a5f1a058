#include "hostrequest.h"

#include "messages/bulkdump.h"
#include "messages/messagetarget.h"
#include "messages/parameterchange.h"
#include "messages/sevenbit.h"

#include <algorithm>

namespace {

constexpr const char *kCommandNames[] = {
    "no command", "VersionNumber", "UpdateModeEntry", "PortSearch", "ModelName", "MetaDataTransmit",
    "UpdateAreaSetting", "UpdateDataTransmit", "UpdateAreaStatus", "SectorEraseAndUpdate", "ChecksumNotify",
    "Restart", "CompoundMetaDataTransmit", "SectorErase", "SectorUpdate",
};
constexpr int kCommandCount = int(sizeof kCommandNames / sizeof kCommandNames[0]);

// The data type each bulk request's payload begins with, as the engine builds them.
struct BulkType
{
    int command;
    std::uint8_t type;
};
constexpr BulkType kBulkTypes[] = {
    { eCmd_MetaDataTransmit, 0x01 },
    { eCmd_CompoundMetaDataTransmit, 0x03 },
    { eCmd_UpdateDataTransmit, 0x05 },
};
// F0 43 00 3E cH cL 14 00 70, then the payload, the checksum and F7.
constexpr std::size_t kBulkHeaderLength = 9;

// Takes the message a request builds instead of sending it.
class Builder : public MessageTarget
{
public:
    bool sendMessage(const ByteVector &message) override
    {
        m_built = message;
        return true;
    }
    void onReply(int, const std::uint8_t *, int) override {}

    // The whole message of a parameter change request with this payload; empty for a command
    // that has none.
    ByteVector parameterChange(int command, const ByteVector &payload)
    {
        m_built.clear();
        m_parameterChange.request(command, &payload);
        return m_built;
    }
    ByteVector bulkDump(int command, const ByteVector &payload)
    {
        m_built.clear();
        m_bulkDump.request(command, payload);
        return m_built;
    }

private:
    ParameterChange m_parameterChange { this };
    BulkDump m_bulkDump { this };
    ByteVector m_built;
};

bool isSectorCommand(int command)
{
    return command == eCmd_UpdateAreaSetting || command == eCmd_SectorErase || command == eCmd_SectorUpdate
            || command == eCmd_SectorEraseAndUpdate;
}

std::optional<std::uint16_t> field16(const ByteVector &payload, std::size_t at)
{
    if (at >= payload.size())
        return std::nullopt;
    const std::uint8_t *cursor = payload.data() + at;
    int left = int(payload.size() - at);
    std::uint16_t value = 0;
    if (!readField16(&cursor, &left, &value))
        return std::nullopt;
    return value;
}

// A parameter change request: the one whose envelope, built without a payload, the message
// begins with; *payload is what follows up to F7.
int parameterChangeCommand(const ByteVector &message, ByteVector *payload)
{
    Builder builder;
    for (int command = eCmd_None + 1; command < kCommandCount; ++command) {
        const ByteVector envelope = builder.parameterChange(command, {});
        if (envelope.empty() || message.size() < envelope.size() || message.back() != envelope.back()
            || !std::equal(envelope.begin(), envelope.end() - 1, message.begin()))
            continue;
        payload->assign(message.begin() + std::ptrdiff_t(envelope.size() - 1), message.end() - 1);
        return command;
    }
    return eCmd_None;
}

// A bulk dump request: one that the messages layer builds again byte for byte from its payload,
// count and checksum included.
int bulkDumpCommand(const ByteVector &message, ByteVector *payload)
{
    if (message.size() < kBulkHeaderLength + 3)
        return eCmd_None;
    const ByteVector candidate(message.begin() + kBulkHeaderLength, message.end() - 2);
    Builder builder;
    for (const BulkType &row : kBulkTypes) {
        if (candidate.front() == row.type && builder.bulkDump(row.command, candidate) == message) {
            *payload = candidate;
            return row.command;
        }
    }
    return eCmd_None;
}

} // namespace

HostRequest HostRequest::read(const ByteVector &message)
{
    HostRequest request;
    ByteVector payload;
    request.command = parameterChangeCommand(message, &payload);
    if (request.command == eCmd_None)
        request.command = bulkDumpCommand(message, &payload);
    if (isSectorCommand(request.command))
        request.sector = field16(payload, 0);
    if (request.command == eCmd_UpdateDataTransmit)
        request.block = field16(payload, 1);
    return request;
}

QString HostRequest::describe(std::optional<std::uint16_t> sectorInProgress) const
{
    if (command == eCmd_None)
        return QStringLiteral("no request the updater builds");
    QString text = QString::fromLatin1(kCommandNames[command]);
    if (block)
        text += QStringLiteral(", block %1").arg(*block);
    const std::optional<std::uint16_t> named = block ? sectorInProgress : sector;
    if (named)
        text += QStringLiteral("%1 sector 0x%2").arg(block ? QStringLiteral(" of") : QStringLiteral(","))
                        .arg(*named, 0, 16);
    return text;
}
