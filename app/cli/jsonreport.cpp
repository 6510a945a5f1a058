/*
 * Turns the calls of a run into JSON. Each call builds an event that line() writes at once in the
 * Lines form and drops in the Document form. The version rows are also gathered in m_document,
 * which only the Document form writes, in finished. That call must therefore come last, after the
 * versions and the warnings have been told.
 */
#include "jsonreport.h"

#include <QJsonDocument>
#include <QTextStream>

namespace {

QJsonObject deviceRow(const DeviceAreaVersion &area)
{
    return {{QStringLiteral("area"), area.name}, {QStringLiteral("version"), area.version}};
}

// A null installed version, meaning that the device has no such area, becomes JSON null; an empty
// but non-null one stays an empty string.
QJsonObject imageRow(const ImageAreaRow &area)
{
    return {{QStringLiteral("area"), area.name},
            {QStringLiteral("model"), area.model},
            {QStringLiteral("installed"), area.installed.isNull() ? QJsonValue() : QJsonValue(area.installed)},
            {QStringLiteral("version"), area.version},
            {QStringLiteral("toBeWritten"), area.toBeWritten},
            {QStringLiteral("older"), area.older}};
}

// Takes the object by value, so the caller's row does not gain the event member. A stage becomes
// {"event":"stage","text":"..."}.
QJsonObject event(const char *type, QJsonObject object = {})
{
    object.insert(QStringLiteral("event"), QLatin1String(type));
    return object;
}

} // namespace

JsonReport::JsonReport(Form form, QTextStream &out, QTextStream &err)
    : m_form(form)
    , m_out(out)
    , m_err(err)
{
}

void JsonReport::line(const QJsonObject &object)
{
    // endl flushes after each object, so a script that reads through a pipe sees it while the
    // update goes on.
    if (m_form == Form::Lines)
        m_out << QJsonDocument(object).toJson(QJsonDocument::Compact) << Qt::endl;
}

void JsonReport::stage(const QString &text)
{
    line(event("stage", {{QStringLiteral("text"), text}}));
}

void JsonReport::progress(int blocks, int total)
{
    line(event("progress", {{QStringLiteral("blocks"), blocks}, {QStringLiteral("total"), total}}));
}

void JsonReport::deviceVersions(const QList<DeviceAreaVersion> &areas, bool afterUpdate)
{
    QJsonArray rows;
    for (const DeviceAreaVersion &area : areas) {
        QJsonObject row = deviceRow(area);
        // The row is copied into the array before source and afterUpdate are added. These belong
        // to the event line only; in the document the key of the array says the same.
        rows.append(row);
        row.insert(QStringLiteral("source"), QStringLiteral("device"));
        row.insert(QStringLiteral("afterUpdate"), afterUpdate);
        line(event("version", row));
    }
    m_document.insert(afterUpdate ? QStringLiteral("deviceAfterUpdate") : QStringLiteral("device"), rows);
}

void JsonReport::imageVersions(const QList<ImageAreaRow> &areas)
{
    QJsonArray rows;
    for (const ImageAreaRow &area : areas) {
        QJsonObject row = imageRow(area);
        rows.append(row);
        row.insert(QStringLiteral("source"), QStringLiteral("image"));
        line(event("version", row));
    }
    m_document.insert(QStringLiteral("image"), rows);
}

void JsonReport::warning(const QString &text)
{
    m_warnings.append(text);
    m_err << text << Qt::endl;
}

void JsonReport::finished(int exitCode, const QString &failure, const QString &cause)
{
    // Starts from a copy of what addToResult gathered. The inserts below replace members of the
    // same name, so the exit code given here wins.
    QJsonObject result = m_result;
    result.insert(QStringLiteral("exitCode"), exitCode);
    result.insert(QStringLiteral("imageFile"), m_imageFile.isEmpty() ? QJsonValue() : QJsonValue(m_imageFile));
    if (!m_warnings.isEmpty())
        result.insert(QStringLiteral("warnings"), m_warnings);
    if (!failure.isEmpty()) {
        result.insert(QStringLiteral("error"), failure);
        m_err << failure << Qt::endl;
    }
    if (!cause.isEmpty()) {
        result.insert(QStringLiteral("cause"), cause);
        m_err << cause << Qt::endl;
    }
    if (m_form == Form::Lines) {
        line(event("result", result));
        return;
    }
    // Puts the members of the result at the top level, beside the version arrays, instead of in an
    // object of their own.
    for (auto it = result.constBegin(); it != result.constEnd(); ++it)
        m_document.insert(it.key(), it.value());
    m_out << QJsonDocument(m_document).toJson(QJsonDocument::Indented) << Qt::flush;
}
