#pragma once

#include "updatereport.h"

#include <QJsonArray>
#include <QJsonObject>

class QTextStream;

// The run as JSON for scripts. As lines: one object per stage, progress step, version row and
// the result, each written as it happens, so that a caller can follow an update. As a document:
// one object with the versions and the result, written at the end. A failure's and a warning's
// text also go to the error stream for the person watching; the warnings are in the result.
class JsonReport : public UpdateReport
{
public:
    enum class Form { Lines, Document };

    JsonReport(Form form, QTextStream &out, QTextStream &err);

    void stage(const QString &text) override;
    void progress(int blocks, int total) override;
    void deviceVersions(const QList<DeviceAreaVersion> &areas, bool afterUpdate) override;
    void imageVersions(const QList<ImageAreaRow> &areas) override;
    void warning(const QString &text) override;
    void finished(int exitCode, const QString &failure, const QString &cause) override;
    // A member of the result beside the exit code, such as the help text.
    void addToResult(const QString &key, const QJsonValue &value) { m_result.insert(key, value); }

private:
    void line(const QJsonObject &object);

    const Form m_form;
    QTextStream &m_out;
    QTextStream &m_err;
    QJsonObject m_document;
    QJsonObject m_result;
    QJsonArray m_warnings;
};
