#include "inspect.h"

#include "exitcodes.h"

#include "app/updatertexts.h"

#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "image/updatefile.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QtEndian>

namespace {

QString hex(uint value, int digits)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

void printArea(QTextStream &out, const UpdateFile &file, int i)
{
    const UFAreaData *area = file.data.areas.at(i);
    const auto checksum = file.data.areaChecksum(i);
    out << "Area " << i << ": " << area->areaName << "\n"
        << "  model name:     " << area->modelName << "\n"
        << "  version:        " << area->version << "\n"
        << "  block size:     " << area->blockSize << "\n"
        << "  header length:  " << area->headerLength << "\n"
        << "  data length:    " << area->dataLength << "\n"
        << "  reserved:       number " << area->reservedNumber << ", text \"" << area->reservedText
        << "\", word " << area->reservedWord << "\n"
        << "  area checksum:  " << (checksum ? hex(*checksum, 2) : QStringLiteral("none")) << "\n"
        << "  sectors:        " << area->sectorCount << "\n";
    if (area->sectors.isEmpty())
        return;
    out << "    sector  length  erase  write  blocks  stored  computed\n";
    for (const UFSector *s : area->sectors) {
        const quint8 computed = UFSector::checksumOf(s->data);
        out << "    " << qSetFieldWidth(6) << Qt::left << hex(s->number, 2) << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(6) << s->length << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(5) << s->eraseTime << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(5) << s->writeTime << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(6) << s->blockCount << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(6) << hex(s->checksum, 2) << qSetFieldWidth(0) << "  "
            << hex(computed, 2) << (computed == s->checksum ? "" : "  MISMATCH") << Qt::reset << "\n";
    }
}

} // namespace

int runInspect(const QString &path, QTextStream &out, QTextStream &err)
{
    const bool builtIn = path.startsWith(QLatin1Char(':'));
    if (!builtIn) {
        // A file that is not there or may not be read is the caller's mistake, not bad data.
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly)) {
            err << "kt48xvlq-update: cannot read " << path << ": " << probe.errorString() << "\n";
            return kExitUsage;
        }
    }
    UpdateFile file;
    if (!file.load(path)) {
        err << UpdaterTexts::kMessages[UpdaterTexts::MsgDataCorrupted] << "\n";
        return kExitCorruptImage;
    }
    const QByteArray &bytes = file.bytes;
    out << "File:           " << (builtIn ? QStringLiteral("built-in image (%1)").arg(QFileInfo(path).fileName()) : path)
        << "\n"
        << "Size:           " << bytes.size() << " bytes\n"
        << "Format version: " << file.data.common.formatVersion << "\n"
        << "CRC-32:         " << hex(qFromLittleEndian<quint32>(bytes.constData() + bytes.size() - 4), 8) << "\n"
        << "Areas:          " << file.data.areaCount << "\n";
    for (int i = 0; i < file.data.areas.size(); ++i)
        printArea(out, file, i);
    return kExitOk;
}
