/*
 * Prints what an update data file holds, as text or as one JSON document. runInspect first sorts
 * out paths that cannot be read, then loads the file, and only after a successful load walks its
 * areas with printArea or areaObject. Both read through pointers that they take from the
 * UpdateFile and do not delete, so the file must stay alive while they run. Each refusal goes
 * through refuse, which writes the message and hands back the exit code.
 */
#include "inspect.h"

#include "exitcodes.h"

#include "app/updatertexts.h"

#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "image/updatefile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QtEndian>

namespace {

// Pads with zeros to at least the given number of digits and never cuts: hex(10, 2) is "0x0A" and
// hex(300, 2) is "0x12C". The prefix is added after toUpper, so its x stays small.
QString hex(uint value, int digits)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

// The index must lie within file.data.areas, because at() does not accept one outside the list.
void printArea(QTextStream &out, const UpdateFile &file, int i)
{
    const UFAreaData *area = file.data.areas.at(i);
    // An area may have no checksum. The value is read only behind that test, and the line says
    // "none" otherwise.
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
    // Without sectors the heading below would stand over an empty table.
    if (area->sectors.isEmpty())
        return;
    out << "    sector  length  erase  write  blocks  stored  computed\n";
    for (const UFSector *s : area->sectors) {
        // The checksum is worked out from the sector's data and set beside the stored one. A
        // difference adds MISMATCH to the row but leaves the exit code as it is.
        const quint8 computed = UFSector::checksumOf(s->data);
        // The widths follow the words of the heading, 6 for "sector" and 5 for "erase", so the two
        // must be changed together. Each width returns to 0 before the gap, or the two spaces
        // would themselves be padded. The left alignment lasts until the reset at the end of the
        // row.
        out << "    " << qSetFieldWidth(6) << Qt::left << hex(s->number, 2) << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(6) << s->length << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(5) << s->eraseTime << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(5) << s->writeTime << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(6) << s->blockCount << qSetFieldWidth(0) << "  "
            << qSetFieldWidth(6) << hex(s->checksum, 2) << qSetFieldWidth(0) << "  "
            << hex(computed, 2) << (computed == s->checksum ? "" : "  MISMATCH") << Qt::reset << "\n";
    }
}

QJsonObject areaObject(const UpdateFile &file, int i)
{
    const UFAreaData *area = file.data.areas.at(i);
    // A missing checksum becomes a JSON null under the same key, so a script finds the key in
    // every area.
    const auto checksum = file.data.areaChecksum(i);
    QJsonArray sectors;
    // Both checksums are given as plain numbers and the comparison is left to the reader; there is
    // no counterpart to the table's MISMATCH.
    for (const UFSector *s : area->sectors) {
        sectors.append(QJsonObject{{QStringLiteral("number"), int(s->number)},
                                   {QStringLiteral("length"), qint64(s->length)},
                                   {QStringLiteral("eraseTime"), qint64(s->eraseTime)},
                                   {QStringLiteral("writeTime"), qint64(s->writeTime)},
                                   {QStringLiteral("blocks"), qint64(s->blockCount)},
                                   {QStringLiteral("checksum"), int(s->checksum)},
                                   {QStringLiteral("computedChecksum"), int(UFSector::checksumOf(s->data))}});
    }
    return {{QStringLiteral("name"), area->areaName},
            {QStringLiteral("modelName"), area->modelName},
            {QStringLiteral("version"), area->version},
            {QStringLiteral("blockSize"), qint64(area->blockSize)},
            {QStringLiteral("headerLength"), qint64(area->headerLength)},
            {QStringLiteral("dataLength"), qint64(area->dataLength)},
            {QStringLiteral("reserved"), QJsonObject{{QStringLiteral("number"), qint64(area->reservedNumber)},
                                                     {QStringLiteral("text"), area->reservedText},
                                                     {QStringLiteral("word"), qint64(area->reservedWord)}}},
            {QStringLiteral("checksum"), checksum ? QJsonValue(int(*checksum)) : QJsonValue()},
            {QStringLiteral("sectorCount"), qint64(area->sectorCount)},
            {QStringLiteral("sectors"), sectors}};
}

// A reason, when there is one, goes on the line beneath the text and into a field of its own.
int refuse(bool json, QTextStream &out, QTextStream &err, const QString &text, int exitCode,
           const QString &reason = QString())
{
    // The message goes to the error stream in both forms. With json the same text is also written
    // to the output as a document, so a script need not read both streams.
    err << text << "\n";
    if (!reason.isEmpty())
        err << reason << "\n";
    if (json) {
        QJsonObject document{{QStringLiteral("exitCode"), exitCode}, {QStringLiteral("error"), text}};
        if (!reason.isEmpty())
            document.insert(QStringLiteral("reason"), reason);
        out << QJsonDocument(document).toJson(QJsonDocument::Indented);
    }
    return exitCode;
}

} // namespace

int runInspect(const QString &path, bool json, QTextStream &out, QTextStream &err)
{
    // A file that is not there or may not be read is the caller's mistake, not bad data.
    const QString unreadable = UpdateFile::unreadable(path);
    if (!unreadable.isEmpty())
        return refuse(json, out, err, QStringLiteral("kt48xvlq-update: ") + unreadable, kExitUsage);
    const bool builtIn = path.startsWith(QLatin1Char(':'));
    UpdateFile file;
    // The contents are used only after load has succeeded. A failure shows the general message,
    // with the file's own reason beneath it.
    if (!file.load(path))
        return refuse(json, out, err, QString::fromLatin1(UpdaterTexts::kMessages[UpdaterTexts::MsgDataCorrupted]),
                      kExitCorruptImage, file.reason);
    const QByteArray &bytes = file.bytes;
    // For ":/KT48xvLQ_main_V104.udf" this gives "built-in image (KT48xvLQ_main_V104.udf)", while a
    // file keeps its path as it was given.
    const QString name = builtIn ? QStringLiteral("built-in image (%1)").arg(QFileInfo(path).fileName()) : path;
    // Reads the last four bytes of the file, lowest byte first: 78 56 34 12 is 0x12345678. This
    // needs at least four bytes, and it is the stored value, not one worked out here.
    const quint32 crc = qFromLittleEndian<quint32>(bytes.constData() + bytes.size() - 4);
    if (json) {
        QJsonArray areas;
        for (int i = 0; i < file.data.areas.size(); ++i)
            areas.append(areaObject(file, i));
        // The CRC is widened to qint64 because an int would turn the upper half of its range
        // negative: 0xFFFFFFFF must appear as 4294967295, not as -1.
        const QJsonObject document{{QStringLiteral("file"), name},
                                   {QStringLiteral("size"), qint64(bytes.size())},
                                   {QStringLiteral("formatVersion"), file.data.common.formatVersion},
                                   {QStringLiteral("crc32"), qint64(crc)},
                                   {QStringLiteral("areas"), areas},
                                   {QStringLiteral("exitCode"), int(kExitOk)}};
        out << QJsonDocument(document).toJson(QJsonDocument::Indented);
        return kExitOk;
    }
    out << "File:           " << name << "\n"
        << "Size:           " << bytes.size() << " bytes\n"
        << "Format version: " << file.data.common.formatVersion << "\n"
        << "CRC-32:         " << hex(crc, 8) << "\n"
        << "Areas:          " << file.data.areaCount << "\n";
    // The loop runs over the list itself, whereas the "Areas" line above prints the areaCount
    // field.
    for (int i = 0; i < file.data.areas.size(); ++i)
        printArea(out, file, i);
    return kExitOk;
}
