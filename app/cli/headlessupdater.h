#pragma once

#include "engine/updateflow.h"

#include <QObject>
#include <QString>

class DeviceLock;
class UpdateRecord;
class UpdateReport;

// The update flow without a display: tells each of its stages to a report and starts the update
// as soon as the device's versions differ from the image's. Ends with finished(exit code); the end itself is the caller's to
// report, with failure() and cause(), once whatever else has a say on the run has spoken.
class HeadlessUpdater : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Update, Versions };

    HeadlessUpdater(Mode mode, UpdateReport &report, QObject *parent = nullptr);
    ~HeadlessUpdater() override;

    // Tests only: every engine delay multiplied by scale.
    void setTimeScale(double scale);
    // Only the device plugged in at this bus path is used; empty takes the first one found.
    void setDevicePath(const QString &path);
    // The device found is kept from other updaters with lock until the run ends.
    void setDeviceLock(DeviceLock *lock);
    void setUpdateRecord(UpdateRecord *record);
    // An update then writes every area of the image, whatever versions the device reports.
    void setWriteAllAreas(bool all);
    // An update may then write an area older than the device's; without it, it ends with
    // kExitOlder before anything is written.
    void setAllowOlder(bool allow);

    // From the update-mode entry request until the restart request has been sent: the device's
    // flash is being written and the run must not be cut short.
    bool isWriting() const { return m_flow->isWriting(); }

    // Starts the run once the event loop is running.
    void start(const QString &imagePath);
    // Ends the run for a stop signal, which is refused while isWriting().
    void stop(int signalNumber);

    // Once finished: what failed, for a person, and why when the engine knows; empty on success.
    QString failure() const { return m_failure; }
    QString cause() const { return m_cause; }

signals:
    void finished(int exitCode);

private:
    void onStage(UpdateFlow::Stage stage);
    void onProgress(int value, int total);
    void onEnded(UpdateFlow::Outcome outcome);
    void finish(int exitCode, const QString &failure = QString());
    void stage(const QString &text);
    // The versions read at the identification: the device's, and each image area beside them.
    void reportVersions();
    // What to try next when no device was found.
    QString notFoundHint() const;

    const Mode m_mode;
    UpdateReport &m_report;
    UpdateFlow *m_flow = nullptr;
    int m_lastProgress = -1;
    QString m_stage;
    QString m_imagePath;
    QString m_devicePath;
    QString m_failure;
    QString m_cause;
};
