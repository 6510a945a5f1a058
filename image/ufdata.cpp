#include "ufdata.h"

#include "ufareadata.h"
#include "ufsector.h"

#include <QtEndian>

UFData::~UFData()
{
    clear();
}

bool UFData::parse(const QByteArray &bytes)
{
    if (bytes.size() < kAreasOffset)
        return false;
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    areaCount = qFromLittleEndian<quint32>(b + 16);
    common.formatVersion = textField(b + 8, 8);

    // Every record takes at least its fixed header, so a count the file cannot hold fails
    // within a bounded number of steps.
    quint64 offset = kAreasOffset;
    for (quint32 i = 0; i < areaCount; ++i) {
        UFAreaData *area = UFAreaData::fromRecord(QByteArrayView(bytes).sliced(qsizetype(offset)));
        if (!area)
            return false;
        areas.append(area);
        offset += area->recordLength();
    }
    return true;
}

void UFData::clear()
{
    qDeleteAll(areas);
    areas.clear();
    areaCount = 0;
}

std::optional<quint8> UFData::areaChecksum(int i) const
{
    if (i < 0 || i >= areas.size() || areas.at(i)->sectors.isEmpty())
        return std::nullopt;
    // The checksums of consecutive runs of bytes add up to the checksum of the whole.
    quint8 checksum = 0;
    for (const UFSector *sector : areas.at(i)->sectors)
        checksum = quint8(checksum + UFSector::checksumOf(sector->data));
    return checksum;
}
