#pragma once

#include <QObject>
#include <QString>

class CommandManager;
class QTextStream;

// Drives the update engine without a display: identifies the device, compares versions,
// updates the areas that differ, restarts the device and reads its versions again, reporting
// each stage as text. Ends with finished(exit code).
class HeadlessUpdater : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Update, Versions };

    HeadlessUpdater(Mode mode, QTextStream &out, QTextStream &err, QObject *parent = nullptr);
    ~HeadlessUpdater() override;

    // Tests only: every engine delay multiplied by scale.
    void setTimeScale(double scale);
    // Draw a progress bar in place instead of one line per stage.
    void setInteractive(bool interactive) { m_interactive = interactive; }

    // From the update-mode entry request until the restart request has been sent: the device's
    // flash is being written and the run must not be cut short.
    bool isWriting() const { return m_writing; }

    // Starts the run once the event loop is running.
    void start(const QString &imagePath);

signals:
    void finished(int exitCode);

private:
    void onCommandRequest(int cmd);
    void onProgress(int value);
    void onCommandDone(bool error, int reqId, int *result);
    void onVersions();
    // Ends the run with text on the error stream, after ending a progress bar's line.
    void fail(const QString &text, int exitCode);
    void finish(int exitCode);
    void stage(const QString &text);
    void printAreas(bool withImage);

    const Mode m_mode;
    QTextStream &m_out;
    QTextStream &m_err;
    CommandManager *m_engine = nullptr;
    bool m_interactive = false;
    bool m_writing = false;
    bool m_barOpen = false; // a progress bar drawn in place, its line not yet ended
    bool m_done = false;
    int m_lastPercent = -1;
    QString m_stage;
};
