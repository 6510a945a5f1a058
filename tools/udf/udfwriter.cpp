/*
 * Serialises a FileLayout into an update file: a header, one record per area and a closing CRC-32,
 * with integers in little-endian order. An override in the layout wins over the derived value and
 * changes only its own field, not the bytes that follow. areaRecordOffset builds the same records
 * again to measure them, so offsets keep matching what writeUpdateFile emits.
 */
#include "udfwriter.h"

#include "image/ufsector.h"

#include <QtEndian>

#include <zlib.h>

namespace {

void putText(QByteArray &out, const QByteArray &text, int width)
{
    // Longer text is cut to width and then has no terminating zero; shorter text is zero-filled,
    // so later fields keep their offsets.
    QByteArray field = text.left(width);
    field.append(QByteArray(width - field.size(), '\0'));
    out.append(field);
}

template<typename T>
void putLe(QByteArray &out, T value)
{
    char buffer[sizeof(T)];
    qToLittleEndian<T>(value, buffer);
    out.append(buffer, sizeof(T));
}

quint32 dataSize(const AreaLayout &area)
{
    quint32 size = 0;
    for (const SectorLayout &s : area.sectors)
        size += quint32(s.data.size());
    return size;
}

QByteArray areaRecord(const AreaLayout &area)
{
    QByteArray out;
    // The fixed fields take 84 bytes and each sector entry 16, so 12 sectors give 84 + 192 = 276.
    putLe<quint32>(out, area.headerLength.value_or(84 + 16 * quint32(area.sectors.size())));
    putLe<quint32>(out, area.dataLength.value_or(dataSize(area)));
    putText(out, area.modelName, 16);
    putText(out, area.areaName, 8);
    putLe<quint32>(out, area.reservedNumber);
    putText(out, area.reservedText, 32);
    putLe<quint32>(out, area.blockSize);
    putText(out, area.version, 8);
    putLe<quint16>(out, area.sectorCount.value_or(quint16(area.sectors.size())));
    putLe<quint16>(out, area.reservedWord);
    for (const SectorLayout &s : area.sectors) {
        putLe<quint16>(out, s.number);
        putLe<quint16>(out, 0);
        putLe<quint16>(out, s.eraseTime);
        putLe<quint16>(out, s.writeTime);
        putLe<quint32>(out, s.length.value_or(quint32(s.data.size())));
        out.append(3, '\0');
        out.append(char(s.checksum.value_or(UFSector::checksumOf(s.data))));
    }
    for (const SectorLayout &s : area.sectors)
        out.append(s.data);
    return out;
}

} // namespace

QByteArray writeUpdateFile(const FileLayout &layout)
{
    QByteArray out;
    putText(out, layout.identifier, 8);
    putText(out, layout.formatVersion, 8);
    putLe<quint32>(out, layout.areaCount.value_or(quint32(layout.areas.size())));
    for (const AreaLayout &area : layout.areas)
        out.append(areaRecord(area));
    // Room for the CRC, which sealCrc overwrites.
    out.append(4, '\0');
    sealCrc(out);
    return out;
}

void sealCrc(QByteArray &file)
{
    if (file.size() < 4)
        return;
    const qsizetype body = file.size() - 4;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(file.constData()), uInt(body));
    qToLittleEndian<quint32>(quint32(crc), file.data() + body);
}

qsizetype areaRecordOffset(const FileLayout &layout, int i)
{
    // The header takes 8 + 8 + 4 bytes. With i equal to the number of areas, the result is the
    // CRC's offset.
    qsizetype offset = 20;
    for (int j = 0; j < i; ++j)
        offset += areaRecord(layout.areas.at(j)).size();
    return offset;
}
