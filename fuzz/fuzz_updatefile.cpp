// The update data file loader on arbitrary bytes.
//
// Input: one mode byte, then the file. With bit 0 of the mode set the harness writes the CRC-32 of
// the file's bytes into its last four, so that the checks behind the CRC are reached as often as
// the ones before it; the consistency checks behind the CRC decide what a loaded file promises.

#include "fuzzsupport.h"

#include "engine/payloads.h"
#include "image/ufareadata.h"
#include "image/ufconsistency.h"
#include "image/ufdata.h"
#include "image/ufsector.h"
#include "image/ufversion.h"
#include "image/updatefile.h"
#include "messages/bulkdump.h"

#include <QByteArray>
#include <QSet>
#include <QtEndian>

#include <zlib.h>

namespace {

bool sevenBitClean(const ByteVector &bytes)
{
    for (std::uint8_t b : bytes) {
        if (b & 0x80)
            return false;
    }
    return true;
}

// What a loaded file promises to the engine, which indexes its areas, sectors and blocks freely.
void checkLoaded(const UpdateFile &file, qsizetype size)
{
    const UFData &data = file.data;
    FUZZ_CHECK(quint32(data.areas.size()) == data.areaCount && data.areaCount > 0);

    quint64 length = UFData::kAreasOffset;
    QSet<quint16> numbers;
    for (int i = 0; i < data.areas.size(); ++i) {
        const UFAreaData *area = data.areas.at(i);
        FUZZ_CHECK(area->blockSize > 0 && area->blockSize <= kMaxBlockSize);
        FUZZ_CHECK(area->headerLength >= quint32(UFAreaData::kFixedHeaderSize));
        FUZZ_CHECK(quint32(area->header.size()) == area->headerLength);
        FUZZ_CHECK(area->sectors.size() == qMax<int>(area->sectorCount, 0) && !area->sectors.isEmpty());
        FUZZ_CHECK(parseFirmwareVersion(area->version, nullptr, nullptr));
        length += area->recordLength();

        QByteArray all;
        for (const UFSector *sector : area->sectors) {
            FUZZ_CHECK(sector->length > 0 && sector->data.size() == sector->length);
            FUZZ_CHECK(sector->eraseTime <= kMaxSectorTime && sector->writeTime <= kMaxSectorTime);
            FUZZ_CHECK(UFSector::checksumOf(sector->data) == sector->checksum);
            FUZZ_CHECK(!numbers.contains(sector->number));
            numbers.insert(sector->number);
            const qint64 blocks = (qint64(sector->length) + area->blockSize - 1) / area->blockSize;
            FUZZ_CHECK(sector->blockCount == blocks);
            // The blocks the engine sends add up to the sector, each at most one block size long.
            QByteArray joined;
            for (int b = 0; b < sector->blockCount; ++b) {
                const QByteArray block = sector->block(b, area->blockSize);
                FUZZ_CHECK(!block.isEmpty() && block.size() <= area->blockSize);
                joined += block;
            }
            FUZZ_CHECK(joined == sector->data);
            FUZZ_CHECK(sector->block(sector->blockCount, area->blockSize).isEmpty());
            FUZZ_CHECK(sector->block(-1, area->blockSize).isEmpty());
            all += sector->data;

            const ByteVector setting = areaSettingPayload(*sector);
            FUZZ_CHECK(setting.size() == 10 && sevenBitClean(setting));
            const int last = sector->blockCount - 1;
            const ByteVector payload = dataPayload(*sector, last, area->blockSize);
            const qsizetype blockSize = sector->block(last, area->blockSize).size();
            FUZZ_CHECK(payload.size() == std::size_t(4 + 8 * ((blockSize + 6) / 7)));
            FUZZ_CHECK(payload[0] == 0x05 && sevenBitClean(payload));
            // The first block is a whole one: it must fit one request.
            FUZZ_CHECK(dataPayload(*sector, 0, area->blockSize).size() <= std::size_t(BulkDump::maxPayloadLength));
        }

        const std::optional<quint8> checksum = data.areaChecksum(i);
        FUZZ_CHECK(checksum.has_value() == !area->sectors.isEmpty());
        if (checksum)
            FUZZ_CHECK(*checksum == UFSector::checksumOf(all));

        const ByteVector meta = metaDataPayload(*area);
        FUZZ_CHECK(meta.size() == std::size_t(1 + 8 * ((area->header.size() + 6) / 7)));
        FUZZ_CHECK(meta[0] == 0x01 && sevenBitClean(meta));
    }
    FUZZ_CHECK(length + 4 == quint64(size));
    FUZZ_CHECK(!data.areaChecksum(-1) && !data.areaChecksum(int(data.areas.size())));
    FUZZ_CHECK(sevenBitClean(compoundMetaDataPayload(data)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool reseal = input[0] & 1;
    QByteArray bytes(reinterpret_cast<const char *>(input + 1), qsizetype(size - 1));
    if (reseal && bytes.size() >= 4) {
        const qsizetype end = bytes.size() - 4;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(end));
        qToLittleEndian<quint32>(quint32(crc), bytes.data() + end);
    }

    UpdateFile file;
    const bool loaded = file.loadBytes(bytes);
    FUZZ_CHECK(loaded == file.reason.isEmpty());
    FUZZ_CHECK(file.bytes == bytes);
    if (loaded)
        checkLoaded(file, bytes.size());
    file.clear();
    FUZZ_CHECK(file.data.areas.isEmpty() && file.data.areaCount == 0);
    return 0;
}
