/*
 * Decodes one sector table entry, copies the sector's data and hands it out again in blocks. The
 * constructor trusts its caller for the ranges, so declaredLength() has to be checked first.
 */
#include "ufsector.h"

#include <QtEndian>

UFSector::UFSector(const uchar *entry, const uchar *data, qint32 blockSize)
    : number(qFromLittleEndian<quint16>(entry + 0))
    , eraseTime(qFromLittleEndian<quint16>(entry + 4))
    , writeTime(qFromLittleEndian<quint16>(entry + 6))
    , length(declaredLength(entry))
    , checksum(entry[15])
{
    if (length > 0)
        this->data = QByteArray(reinterpret_cast<const char *>(data), length);
    // Rounds up so that a short last block counts: 1000 bytes in blocks of 256 give 3 + 1 = 4, the
    // last holding 232.
    if (blockSize > 0)
        blockCount = length / blockSize + (length % blockSize != 0 ? 1 : 0);
}

qint32 UFSector::declaredLength(const uchar *entry)
{
    return qFromLittleEndian<qint32>(entry + 8);
}

quint8 UFSector::checksumOf(QByteArrayView bytes)
{
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    // Bytes 01 02 give 0xFD; a sum of 0 gives 0x100, which narrows to 0.
    return quint8(0x100 - sum);
}

QByteArray UFSector::block(int b, qint32 blockSize) const
{
    if (b < 0 || b >= blockCount || blockSize <= 0)
        return {};
    const qsizetype offset = qsizetype(b) * blockSize;
    if (offset >= data.size())
        return {};
    return data.mid(offset, blockSize);
}
