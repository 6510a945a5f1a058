/*
 * Checks a bus path by splitting it at the dash, then at the dots, and testing each piece as a
 * number.
 */
#include "buspath.h"

#include <QStringList>

namespace {

bool isPortNumber(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // toInt takes signs and spaces; the list prints digits alone.
    return ok && value >= 1 && value <= 255 && text == QString::number(value);
}

} // namespace

bool isBusPath(const QString &text)
{
    const QStringList busAndPorts = text.split(QLatin1Char('-'));
    // "1-1-4" splits into three pieces and fails here.
    if (busAndPorts.size() != 2 || !isPortNumber(busAndPorts.first()))
        return false;
    const QStringList ports = busAndPorts.last().split(QLatin1Char('.'));
    if (ports.size() > 7)
        return false;
    // Empty pieces are kept by split and are no numbers, so "1-" and "1-1..4" fail.
    for (const QString &port : ports) {
        if (!isPortNumber(port))
            return false;
    }
    return true;
}
