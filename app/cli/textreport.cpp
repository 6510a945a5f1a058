/*
 * Turns the events of an update run into lines of text on two streams: stages, progress and
 * versions go to one, warnings and the failure to the other. Progress is a bar redrawn in place or
 * plain lines, as the constructor was told. An open bar leaves its line unended, so warning and
 * finished pass through endBar before they write. Both streams are held by reference and must
 * outlive the report.
 */
#include "textreport.h"

#include <QTextStream>

namespace {

// An area reports no version while an interrupted update has left it erased or half written.
QString shown(const QString &version)
{
    return version.isEmpty() ? QStringLiteral("(none)") : version;
}

} // namespace

TextReport::TextReport(QTextStream &out, QTextStream &err, bool interactive)
    : m_out(out)
    , m_err(err)
    , m_interactive(interactive)
{
}

void TextReport::stage(const QString &text)
{
    m_out << text << Qt::endl;
}

void TextReport::progress(int blocks, int total)
{
    const int percent = qBound(0, blocks * 100 / total, 100);
    // Starts at -1, so 0 % is still reported; after that, repeated calls within one percent write
    // nothing.
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    if (m_interactive) {
        // For 137 of 250 blocks, percent is 54 and filled is 21, leaving 19 dots.
        const int filled = percent * 40 / 100;
        // The field width stays set on the stream, so it goes back to 0 or later output would be
        // padded too.
        m_out << "\r[" << QString(filled, QLatin1Char('#')) << QString(40 - filled, QLatin1Char('.')) << "] "
              << qSetFieldWidth(3) << percent << qSetFieldWidth(0) << "% " << blocks << "/" << total << Qt::flush;
        m_barOpen = blocks != total;
        if (!m_barOpen)
            m_out << Qt::endl;
    } else if (percent % 10 == 0) {
        m_out << "Progress: " << percent << "% (" << blocks << "/" << total << " blocks)" << Qt::endl;
    }
}

void TextReport::deviceVersions(const QList<DeviceAreaVersion> &areas, bool)
{
    m_out << "Device areas:" << Qt::endl;
    for (const DeviceAreaVersion &area : areas)
        m_out << "  " << area.name << ": " << shown(area.version) << Qt::endl;
}

void TextReport::imageVersions(const QList<ImageAreaRow> &areas)
{
    if (m_imageFile.isEmpty() || m_imageFile.startsWith(QLatin1Char(':')))
        m_out << "Image areas:" << Qt::endl;
    else
        m_out << "Image areas (" << m_imageFile << "):" << Qt::endl;
    for (const ImageAreaRow &area : areas) {
        // Null has to be tested before shown(), which would turn it into "(none)" like an empty
        // version.
        const QString installed = area.installed.isNull() ? QStringLiteral("not reported") : shown(area.installed);
        m_out << "  " << area.name << " (" << area.model << "): " << installed;
        if (area.toBeWritten)
            m_out << " -> " << area.version;
        else
            m_out << ", image " << area.version << ", left as it is";
        if (area.older)
            m_out << ", older than the device's";
        m_out << Qt::endl;
    }
}

void TextReport::warning(const QString &text)
{
    endBar();
    m_err << text << Qt::endl;
}

void TextReport::finished(int, const QString &failure, const QString &cause)
{
    if (failure.isEmpty())
        return;
    endBar();
    m_err << failure << Qt::endl;
    if (!cause.isEmpty())
        m_err << cause << Qt::endl;
}

void TextReport::endBar()
{
    if (m_barOpen)
        m_out << Qt::endl;
    m_barOpen = false;
}
