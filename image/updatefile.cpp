#include "updatefile.h"

#include "ufareadata.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <zlib.h>

bool UpdateFile::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (size > kMaxFileSize)
        return false;
    QByteArray contents(qsizetype(size), Qt::Uninitialized);
    QDataStream stream(&file);
    const int read = size > 0 ? stream.readRawData(contents.data(), int(size)) : 0;
    file.close();
    if (read != size) {
        bytes.clear();
        return false;
    }
    return loadBytes(contents);
}

QString UpdateFile::unreadable(const QString &path)
{
    if (path.startsWith(QLatin1Char(':')))
        return QString();
    // A FIFO or a device would block or never end: only a regular file can be an update data file.
    const QFileInfo info(path);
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
        return false;
    bytes = contents;
    return data.parse(bytes) && validate();
}

void UpdateFile::clear()
{
    data.clear();
}

bool UpdateFile::validate() const
{
    for (const UFAreaData *area : data.areas) {
        if (area->blockSize <= 0)
            return false;
    }

    quint64 length = UFData::kAreasOffset;
    for (const UFAreaData *area : data.areas)
        length += area->recordLength();
    if (length + 4 != quint64(bytes.size()))
        return false;

    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    const quint32 stored = qFromLittleEndian<quint32>(b + length);
    const uLong computed = crc32(0, b, uInt(length));
    return stored == computed;
}
