#include "ufversion.h"

#include <QString>
#include <QStringView>

namespace {

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

// A number of one or more ASCII digits; toInt alone would also take signs and spaces.
bool readNumber(QStringView digits, int *value)
{
    if (digits.isEmpty())
        return false;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *value = digits.toInt(&ok, 10);
    return ok;
}

} // namespace

bool parseFirmwareVersion(const QString &text, int *major, int *minor)
{
    qsizetype start = 0;
    while (start < text.size() && isAsciiLetter(text.at(start)))
        ++start;
    const qsizetype dot = text.indexOf(QLatin1Char('.'), start);
    if (dot < 0)
        return false;
    int ma = 0, mi = 0;
    if (!readNumber(QStringView(text).sliced(start, dot - start), &ma)
        || !readNumber(QStringView(text).sliced(dot + 1), &mi))
        return false;
    if (major)
        *major = ma;
    if (minor)
        *minor = mi;
    return true;
}
