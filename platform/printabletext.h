#pragma once

#include <QString>

// Text from outside (a device, a file, another program's name) shown to a person on a terminal or
// in a box: only printable ASCII, every other character '?', so that nothing in it can steer either.
inline QString printableText(QString text)
{
    for (QChar &c : text) {
        if (c < QLatin1Char(' ') || c > QLatin1Char('~'))
            c = QLatin1Char('?');
    }
    return text;
}
