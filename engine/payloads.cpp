/*
 * Builds the payload bytes of the engine's requests from the loaded image, and reads the status
 * and the area versions out of the device's replies. Replies are matched by command against one
 * table of lengths and status positions; the version reply varies in length and is handled apart.
 * Offsets count from the reply's first byte. Nothing here keeps state between calls.
 */
#include "payloads.h"

#include "identifiers.h"

#include "image/ufareadata.h"
#include "image/ufdata.h"
#include "image/ufsector.h"
#include "messages/sevenbit.h"

namespace {

void appendPackedBytes(const QByteArray &bytes, ByteVector *vector)
{
    appendPacked(reinterpret_cast<const std::uint8_t *>(bytes.constData()), int(bytes.size()), vector);
}

// Where a reply's length and status byte stand, in the form with the count bytes.
struct ReplyLayout
{
    int command;
    int length;
    int statusOffset;
    // Such a reply may also come two bytes shorter, with length and statusOffset both lowered by
    // 2.
    bool bulkDump;
};

// A command without a row, such as eCmd_Restart, has no readable status: decodeReplyStatus()
// returns false for it whatever arrives.
constexpr ReplyLayout replyLayouts[] = {
    {eCmd_UpdateModeEntry, 11, 9, false},
    {eCmd_ModelName, 26, 8, false},
    {eCmd_MetaDataTransmit, 13, 10, true},
    {eCmd_UpdateAreaSetting, 13, 8, false},
    {eCmd_UpdateDataTransmit, 16, 10, true},
    {eCmd_UpdateAreaStatus, 20, 8, false},
    {eCmd_SectorEraseAndUpdate, 13, 8, false},
    {eCmd_ChecksumNotify, 10, 8, false},
    {eCmd_CompoundMetaDataTransmit, 13, 10, true},
    {eCmd_SectorErase, 13, 8, false},
    {eCmd_SectorUpdate, 13, 8, false},
};

// A version reply has 9 bytes up to and including the status, 16 for each area and one end byte:
// three areas make 9 + 48 + 1 = 58.
constexpr int kVersionStatusOffset = 8;
constexpr int kVersionEntriesOffset = 9;
constexpr int kVersionEntrySize = 16;
constexpr int kVersionTextSize = 8;

} // namespace

ByteVector metaDataPayload(const UFAreaData &area)
{
    ByteVector payload{0x01};
    appendPackedBytes(area.header, &payload);
    return payload;
}

ByteVector compoundMetaDataPayload(const UFData &data)
{
    ByteVector payload{0x03};
    // An area without a header is left out even when selected; with none to add, the payload is
    // the single byte 0x03.
    for (const UFAreaData *area : data.areas) {
        if (area->selected && !area->header.isEmpty())
            appendPackedBytes(area->header, &payload);
    }
    return payload;
}

ByteVector areaSettingPayload(const UFSector &sector)
{
    ByteVector payload;
    appendField16(&payload, sector.number);
    appendField32(&payload, std::uint32_t(sector.length));
    appendField8(&payload, sector.checksum);
    return payload;
}

ByteVector dataPayload(const UFSector &sector, int block, qint32 blockSize)
{
    ByteVector payload{0x05};
    appendField16(&payload, std::uint16_t(block + 1));
    appendPackedBytes(sector.block(block, blockSize), &payload);
    return payload;
}

ByteVector sectorNumberPayload(const UFSector &sector)
{
    ByteVector payload;
    appendField16(&payload, sector.number);
    return payload;
}

ByteVector checksumPayload(const UFData &data, int areaIndex)
{
    ByteVector payload{0x00};
    appendField8(&payload, data.areaChecksum(areaIndex).value_or(0));
    return payload;
}

bool decodeReplyStatus(int command, const std::uint8_t *bytes, int length, std::uint8_t *status)
{
    if (!bytes || !status)
        return false;
    // A length of 10 passes as a reply without entries; 50 is refused, as 40 is not a multiple of
    // 16.
    if (command == eCmd_VersionNumber) {
        // The status, whole entries, then the end byte.
        if (length <= kVersionEntriesOffset || (length - kVersionEntriesOffset - 1) % kVersionEntrySize != 0)
            return false;
        *status = bytes[kVersionStatusOffset];
        return true;
    }
    for (const ReplyLayout &layout : replyLayouts) {
        if (layout.command != command)
            continue;
        // A high nibble of 2 in the third byte marks the form without count bytes: a meta data
        // reply then has 11 bytes with its status at 8, instead of 13 and 10.
        const int shift = layout.bulkDump && length > 2 && (bytes[2] & 0xF0) == 0x20 ? 2 : 0;
        // The exact length also keeps the status offset inside the reply.
        if (length != layout.length - shift)
            return false;
        *status = bytes[layout.statusOffset - shift];
        return true;
    }
    return false;
}

QList<DeviceAreaVersion> decodeVersions(const std::uint8_t *bytes, int length)
{
    QList<DeviceAreaVersion> versions;
    if (!bytes)
        return versions;
    // The 10 stands for the bytes before the entries and the end byte. A length under 26 gives no
    // entry, and the division drops an unfinished last one.
    const int n = (length - 10) / kVersionEntrySize;
    for (int k = 0; k < n; ++k) {
        const std::uint8_t *entry = bytes + kVersionEntriesOffset + k * kVersionEntrySize;
        versions.append({textField(entry, kVersionTextSize), textField(entry + kVersionTextSize, kVersionTextSize)});
    }
    return versions;
}
