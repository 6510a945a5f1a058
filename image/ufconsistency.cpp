/*
 * Decides whether an image that parsed well also makes sense for the device, and words the first
 * contradiction found. inconsistency() walks the areas in file order, checks each area's own
 * fields before its sectors, and keeps a map of sector numbers across all areas to find
 * duplicates. The helpers return an unprefixed text or an empty string, and inconsistency() puts
 * the area label in front.
 */
#include "ufconsistency.h"

#include "ufareadata.h"
#include "ufdata.h"
#include "ufsector.h"
#include "ufversion.h"

#include "platform/printabletext.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace {

// Pads to at least two digits and never cuts: 5 becomes 0x05, 0x1234 stays 0x1234. Upper-casing
// applies to the digits alone, so the prefix keeps its small x.
QString hex(uint value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

bool isModelName(const QString &name)
{
    const QString model = QLatin1String(kModelName);
    // The underscore is required, so a longer name that merely begins with the model name, such as
    // one with a further digit, does not pass.
    return name == model || name.startsWith(model + QLatin1Char('_'));
}

bool isKnownAreaName(const QString &name)
{
    for (const char *known : kKnownAreaNames) {
        if (name == QLatin1String(known))
            return true;
    }
    return false;
}

// Built from the same table isKnownAreaName() searches, so the message lists exactly the names
// that are accepted.
QString knownAreaNames()
{
    QStringList names;
    for (const char *known : kKnownAreaNames)
        names << QLatin1String(known);
    return names.join(QLatin1String(", "));
}

QString areaProblem(const UFAreaData &area)
{
    if (!isModelName(area.modelName))
        return QStringLiteral("made for the model \"%1\", not the %2").arg(printableText(area.modelName), QLatin1String(kModelName));
    if (!isKnownAreaName(area.areaName))
        return QStringLiteral("the device has no area named \"%1\" (it has %2; case matters)")
                .arg(printableText(area.areaName), knownAreaNames());
    if (area.version.isEmpty())
        return QStringLiteral("no version");
    // Null outputs ask only whether the text parses; the numbers are not needed here.
    if (!parseFirmwareVersion(area.version, nullptr, nullptr))
        return QStringLiteral("version \"%1\" cannot be read (expected a number, a dot and a number, as in V1.04)")
                .arg(printableText(area.version));
    if (area.blockSize <= 0 || area.blockSize > kMaxBlockSize)
        return QStringLiteral("block size %1 is not between 1 and %2").arg(area.blockSize).arg(kMaxBlockSize);
    if (area.sectors.isEmpty())
        return QStringLiteral("no sectors");
    // fromRecord() reads sector data from right behind the table, whatever headerLength says.
    // Demanding equality makes the declared header end where that data begins: two sectors need 84
    // + 2 * 16 = 116 bytes.
    const qint64 tableLength = UFAreaData::kFixedHeaderSize + qint64(area.sectors.size()) * UFSector::kEntrySize;
    if (area.headerLength != tableLength)
        return QStringLiteral("header length %1 does not match its %2 sector entries (%3 bytes)")
                .arg(area.headerLength).arg(area.sectors.size()).arg(tableLength);
    // The sum is 64 bits wide, so adding many 32-bit lengths cannot wrap round to a matching
    // value.
    qint64 sum = 0;
    for (const UFSector *s : area.sectors)
        sum += s->length;
    if (area.dataLength != sum)
        return QStringLiteral("data length %1 is not the sum of its sectors' lengths (%2)").arg(area.dataLength).arg(sum);
    return QString();
}

QString sectorProblem(const UFSector &s)
{
    const QString sector = QStringLiteral("sector ") + hex(s.number);
    // areaProblem() has already required a positive block size, so a block count of zero here
    // comes from an empty sector.
    if (s.length <= 0 || s.blockCount <= 0)
        return sector + QStringLiteral(" has no data");
    if (s.eraseTime > kMaxSectorTime)
        return sector + QStringLiteral(" has erase time %1, above the most the engine can wait for (%2)")
                .arg(s.eraseTime).arg(kMaxSectorTime);
    if (s.writeTime > kMaxSectorTime)
        return sector + QStringLiteral(" has write time %1, above the most the engine can wait for (%2)")
                .arg(s.writeTime).arg(kMaxSectorTime);
    // The checksum is computed over the sector's copied data, so a mismatch means that the entry
    // and the data disagree.
    const quint8 computed = UFSector::checksumOf(s.data);
    if (computed != s.checksum)
        return sector + QStringLiteral("'s checksum %1 does not match its data (%2)").arg(hex(s.checksum), hex(computed));
    return QString();
}

} // namespace

QString inconsistency(const UFData &data)
{
    if (data.areas.isEmpty())
        return QStringLiteral("the file holds no areas");
    // Each sector number is one place in the device's flash: a second use would overwrite the first.
    QHash<quint16, int> firstArea;
    for (int i = 0; i < data.areas.size(); ++i) {
        const UFAreaData &area = *data.areas.at(i);
        const QString label = QStringLiteral("area %1 (%2): ").arg(i + 1).arg(printableText(area.areaName));
        // This has to come before the sector loop, since the sector checks rely on a valid block
        // size.
        const QString problem = areaProblem(area);
        if (!problem.isEmpty())
            return label + problem;
        for (const UFSector *s : area.sectors) {
            const QString sectorIssue = sectorProblem(*s);
            if (!sectorIssue.isEmpty())
                return label + sectorIssue;
            // The map holds the 0-based index of the area that first used a number, hence the + 1
            // in the message. If areas 1 and 2 both hold sector 0x05, area 2 is reported, with
            // area 1 as the other user.
            const auto seen = firstArea.constFind(s->number);
            if (seen == firstArea.constEnd())
                firstArea.insert(s->number, i);
            else if (*seen == i)
                return label + QStringLiteral("sector %1 appears twice").arg(hex(s->number));
            else
                return label + QStringLiteral("sector %1 also appears in area %2").arg(hex(s->number)).arg(*seen + 1);
        }
    }
    return QString();
}
