/*
 * Turns one area record of an update data file into a UFAreaData that owns its sectors. The fixed
 * fields come first, then the 16-byte sector entries, then the sector data in entry order, all
 * integers little-endian. Lengths are checked against the bytes at hand before the data behind
 * them is read.
 */
#include "ufareadata.h"

#include "ufsector.h"

#include <QtEndian>

#include <memory>

UFAreaData::~UFAreaData()
{
    qDeleteAll(sectors);
}

UFAreaData *UFAreaData::fromRecord(QByteArrayView rest)
{
    const auto *r = reinterpret_cast<const uchar *>(rest.data());
    const qsizetype size = rest.size();
    if (size < kFixedHeaderSize)
        return nullptr;

    // The unique_ptr frees the area, and the sectors appended so far, on each early return below.
    std::unique_ptr<UFAreaData> area(new UFAreaData);
    area->headerLength = qFromLittleEndian<quint32>(r + 0);
    area->dataLength = qFromLittleEndian<quint32>(r + 4);
    area->modelName = textField(r + 8, 16);
    area->areaName = textField(r + 24, 8);
    area->reservedNumber = qFromLittleEndian<quint32>(r + 32);
    area->reservedText = textField(r + 36, 32);
    area->blockSize = qFromLittleEndian<qint32>(r + 68);
    area->version = textField(r + 72, 8);
    area->sectorCount = qFromLittleEndian<qint16>(r + 80);
    area->reservedWord = qFromLittleEndian<quint16>(r + 82);

    // A header shorter than its own fixed fields would let the next record start inside this one.
    if (area->headerLength < quint32(kFixedHeaderSize) || area->recordLength() > quint64(size))
        return nullptr;

    const int count = qMax<int>(area->sectorCount, 0);
    qsizetype entry = kFixedHeaderSize;
    // Sector data starts right behind the table: three sectors give 84 + 3 * 16 = 132. A negative
    // sectorCount counts as no sectors.
    qsizetype data = kFixedHeaderSize + qsizetype(count) * UFSector::kEntrySize;
    if (data > size)
        return nullptr;
    for (int k = 0; k < count; ++k, entry += UFSector::kEntrySize) {
        const qint32 length = UFSector::declaredLength(r + entry);
        // data never exceeds size here, so the subtraction cannot go negative, and comparing this
        // way avoids a sum that could overflow.
        if (length < 0 || length > size - data)
            return nullptr;
        area->sectors.append(new UFSector(r + entry, r + data, area->blockSize));
        data += length;
    }

    area->header = rest.first(area->headerLength).toByteArray();
    return area.release();
}

QString textField(const uchar *field, int width)
{
    int n = 0;
    while (n < width && field[n] != 0)
        ++n;
    return QString::fromLatin1(reinterpret_cast<const char *>(field), n);
}
