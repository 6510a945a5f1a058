#pragma once

#include "deviceareaversion.h"

#include "messages/bytevector.h"

#include <QList>

#include <cstdint>

class UFAreaData;
class UFData;
class UFSector;

// The payload of every request the engine sends and the fields it reads from every reply.

// 0x01, then the area's header packed.
ByteVector metaDataPayload(const UFAreaData &area);
// 0x03, then the header of every selected area, each packed on its own.
ByteVector compoundMetaDataPayload(const UFData &data);
// The sector's number, length and stored checksum byte.
ByteVector areaSettingPayload(const UFSector &sector);
// 0x05, the block number counted from 1, then the block's bytes packed.
ByteVector dataPayload(const UFSector &sector, int block, qint32 blockSize);
// The sector's number: the payload of erase, program and both in one.
ByteVector sectorNumberPayload(const UFSector &sector);
// 0x00, then the area checksum of area areaIndex, 0 when it has none.
ByteVector checksumPayload(const UFData &data, int areaIndex);

// The status byte of a reply to command, when the reply has the length its layout gives (for the
// versions: the status, whole entries and the end byte); false, with *status untouched, for any
// other length. Bulk-dump replies without the two count bytes are read at their own, two bytes
// earlier, offsets.
bool decodeReplyStatus(int command, const std::uint8_t *bytes, int length, std::uint8_t *status);

// The entries of a version reply: an 8-byte area name and an 8-byte version text each, from byte 9.
QList<DeviceAreaVersion> decodeVersions(const std::uint8_t *bytes, int length);
