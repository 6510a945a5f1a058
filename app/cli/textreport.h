#pragma once

#include "updatereport.h"

class QTextStream;

// The run as lines for a person: stages and versions on the output, a failure on the error
// stream with the warnings; progress as a bar drawn in place on a terminal, else a line per 10 %.
class TextReport : public UpdateReport
{
public:
    TextReport(QTextStream &out, QTextStream &err, bool interactive);

    void stage(const QString &text) override;
    void progress(int blocks, int total) override;
    void deviceVersions(const QList<DeviceAreaVersion> &areas, bool afterUpdate) override;
    void imageVersions(const QList<ImageAreaRow> &areas) override;
    void warning(const QString &text) override;
    void finished(int exitCode, const QString &failure, const QString &cause) override;

private:
    // A bar drawn in place has no line end yet; a message must not be glued to it.
    void endBar();

    QTextStream &m_out;
    QTextStream &m_err;
    const bool m_interactive;
    bool m_barOpen = false; // a bar drawn in place, its line not yet ended
    int m_lastPercent = -1;
};
