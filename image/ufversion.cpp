/*
 * Finds the first dot in a version text and reads the runs of digits on either side of it.
 * Everything is checked before the outputs are written, so a failure leaves them untouched.
 */
#include "ufversion.h"

#include <QString>
#include <QStringView>

bool parseFirmwareVersion(const QString &text, int *major, int *minor)
{
    const auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    // Both scans run outward from the dot: in "V12.34" the dot is at 3, majorStart ends at 1 and
    // minorEnd at 6.
    qsizetype majorStart = dot;
    while (majorStart > 0 && isDigit(text.at(majorStart - 1)))
        --majorStart;
    qsizetype minorEnd = dot + 1;
    while (minorEnd < text.size() && isDigit(text.at(minorEnd)))
        ++minorEnd;
    for (qsizetype i = 0; i < majorStart; ++i) {
        if (isDigit(text.at(i)))
            return false;
    }
    if (minorEnd < text.size() && text.at(minorEnd) == QLatin1Char('.'))
        return false;
    bool majorOk = false, minorOk = false;
    const int ma = QStringView(text).sliced(majorStart, dot - majorStart).toInt(&majorOk, 10);
    const int mi = QStringView(text).sliced(dot + 1, minorEnd - dot - 1).toInt(&minorOk, 10);
    // An empty run fails the conversion too, which rejects "V.5" and "V1.".
    if (!majorOk || !minorOk)
        return false;
    if (major)
        *major = ma;
    if (minor)
        *minor = mi;
    return true;
}
