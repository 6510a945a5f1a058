#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

// One flash sector of an area: its table entry and a copy of its data.
class UFSector : public QObject
{
    Q_OBJECT
public:
    static constexpr int kEntrySize = 16;

    // entry points to the 16-byte table entry, data to length() readable bytes; the area checks
    // both ranges against the file before it builds the sector.
    UFSector(const uchar *entry, const uchar *data, qint32 blockSize);

    // The sector length an entry declares, for the bounds check that precedes construction.
    static qint32 declaredLength(const uchar *entry);

    // The 8-bit two's complement of the byte sum: data plus checksum is 0 modulo 256.
    static quint8 checksumOf(QByteArrayView bytes);

    // Block b carries the data from b * blockSize on, blockSize bytes or what remains;
    // empty when b is outside the sector or blockSize is not positive.
    QByteArray block(int b, qint32 blockSize) const;

    quint16 number = 0;
    quint16 eraseTime = 0;
    quint16 writeTime = 0;
    qint32 length = 0;
    quint8 checksum = 0;
    QByteArray data;
    qint32 blockCount = 0;
};
