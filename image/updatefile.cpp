/*
 * Reads an update data file into memory and accepts it only after a chain of checks, each relying
 * on the ones before. load() fetches the bytes and passes them to loadBytes(), which parses them
 * into data, accounts for the length and CRC-32, and then looks for contradictions. Failures go
 * through refuse(), which stores the reason and returns false. Parsing appends to data and a
 * refusal leaves the parsed areas there, so clear() belongs between two loads.
 */
#include "updatefile.h"

#include "ufareadata.h"
#include "ufconsistency.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <zlib.h>

namespace {

QString crcText(quint32 crc)
{
    return QStringLiteral("0x") + QString::number(crc, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

} // namespace

bool UpdateFile::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("cannot read the file: ") + file.errorString());
    const qint64 size = file.size();
    // Checked before the buffer is allocated; the limit also keeps the size within the int that
    // readRawData() takes.
    if (size > kMaxFileSize)
        return refuse(QStringLiteral("the file is larger than any update data file (%1 bytes)").arg(size));
    QByteArray contents(qsizetype(size), Qt::Uninitialized);
    QDataStream stream(&file);
    const int read = size > 0 ? stream.readRawData(contents.data(), int(size)) : 0;
    file.close();
    if (read != size) {
        bytes.clear();
        return refuse(QStringLiteral("the file could not be read whole"));
    }
    return loadBytes(contents);
}

QString UpdateFile::unreadable(const QString &path)
{
    if (path.startsWith(QLatin1Char(':')))
        return QString();
    // A FIFO or a device would block or never end: only a regular file can be an update data file.
    const QFileInfo info(path);
    // Missing paths and directories pass on to open() below, whose error text then gives the
    // reason.
    if (info.exists() && !info.isFile() && !info.isDir())
        return QStringLiteral("cannot read %1: not a regular file").arg(path);
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(path, probe.errorString());
    return QString();
}

bool UpdateFile::loadBytes(const QByteArray &contents)
{
    if (contents.size() > kMaxFileSize)
        return refuse(QStringLiteral("the file is larger than any update data file (%1 bytes)").arg(contents.size()));
    bytes = contents;
    if (bytes.size() < UFData::kAreasOffset)
        return refuse(QStringLiteral("the file is shorter than its fixed fields"));
    // The failing record was not appended, so the number of parsed areas plus one is its 1-based
    // position.
    if (!data.parse(bytes))
        return refuse(QStringLiteral("area %1's record is malformed or reaches past the end of the file").arg(data.areas.size() + 1));
    // Length and CRC come first, so a damaged file is reported as damaged and not by whatever odd
    // field the damage produced.
    QString problem = lengthOrCrcProblem();
    if (problem.isEmpty())
        problem = inconsistency(data);
    if (!problem.isEmpty())
        return refuse(problem);
    reason.clear();
    return true;
}

void UpdateFile::clear()
{
    data.clear();
}

bool UpdateFile::refuse(const QString &why)
{
    reason = why;
    return false;
}

QString UpdateFile::lengthOrCrcProblem() const
{
    quint64 length = UFData::kAreasOffset;
    for (const UFAreaData *area : data.areas)
        length += area->recordLength();
    // The 4 bytes are the CRC-32 at the end. One area with a 100-byte header and 1000 data bytes
    // needs 20 + 1100 + 4 = 1124. Once this matches, the read at b + length below stays inside the
    // file.
    if (length + 4 != quint64(bytes.size()))
        return QStringLiteral("the file is %1 bytes long, but its areas and CRC-32 take %2").arg(bytes.size()).arg(length + 4);

    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    const quint32 stored = qFromLittleEndian<quint32>(b + length);
    // Covers all bytes before the stored CRC, including the file's fixed fields. The length fits
    // uInt because loadBytes() has already limited the file size.
    const quint32 computed = quint32(crc32(0, b, uInt(length)));
    if (stored != computed)
        return QStringLiteral("its CRC-32 %1 does not match its contents (%2)").arg(crcText(stored), crcText(computed));
    return QString();
}
