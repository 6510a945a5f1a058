#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// Writes update data files from a field-by-field layout. Lengths, counts, sector checksums and the
// CRC are derived unless a layout overrides them, so tests can write files that are wrong on purpose.

struct SectorLayout
{
    quint16 number = 0;
    quint16 eraseTime = 100;
    quint16 writeTime = 100;
    QByteArray data;
    std::optional<quint32> length;   // default: data.size()
    std::optional<quint8> checksum;  // default: checksum of data
};

struct AreaLayout
{
    std::optional<quint32> headerLength; // default: 84 + 16 * sectors
    std::optional<quint32> dataLength;   // default: sum of the sectors' data sizes
    QByteArray modelName;
    QByteArray areaName;
    quint32 reservedNumber = 0;
    QByteArray reservedText;
    quint32 blockSize = 256;
    QByteArray version;
    std::optional<quint16> sectorCount;  // default: sectors.size()
    quint16 reservedWord = 200;
    QList<SectorLayout> sectors;
};

struct FileLayout
{
    QByteArray identifier = "MMPFUPDD";
    QByteArray formatVersion = "V1.00";
    std::optional<quint32> areaCount;    // default: areas.size()
    QList<AreaLayout> areas;
};

// The whole file, closed by the CRC-32 of everything before it.
QByteArray writeUpdateFile(const FileLayout &layout);

// Rewrites the last four bytes with the CRC-32 of the bytes before them.
void sealCrc(QByteArray &file);

// Offset in a file written from layout at which area i's record starts.
qsizetype areaRecordOffset(const FileLayout &layout, int i);
