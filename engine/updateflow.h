#pragma once

#include "deviceareaversion.h"

#include "platform/com.h"

#include <QList>
#include <QObject>
#include <QString>

class CommandManager;
class DeviceLock;
class UpdateRecord;

// One run of the updater as every front end shows it: identifies the device, compares its
// versions with the image's, writes the areas that differ, restarts the device and reads its
// versions again. Drives the engine and answers its reports; a front end only renders the stages
// and the outcome. Lives on the GUI thread.
class UpdateFlow : public QObject
{
    Q_OBJECT
public:
    // Versions ends once the device's versions were read.
    enum class Mode { Update, Versions };

    enum class Stage {
        Idle,
        Identifying,
        Identified, // the versions differ: startUpdate() may follow
        Starting, // the update-mode entry was requested: the flash is being written from here
        UpdateMode, // the device answered with its versions in update mode
        Writing, // an area's transfer begins; entered again for every area
        Written, // every area was accepted; the restart follows at once
        Restarting, // the restart was requested: the flash is whole again
        Ended,
    };
    Q_ENUM(Stage)

    enum class Outcome {
        None, // still running
        Completed, // written, restarted, and the restarted device's versions read
        UpToDate, // no area to write
        OlderRefused, // an area would be written older than the device's, and that was not allowed
        VersionsRead, // the versions-only run has read them
        NoDriver,
        NoDevice,
        CannotOpen, // found but not opened; openFailure() says why
        CorruptImage, // imageProblem() says why
        VersionsUnread, // the device did not report its versions; failureCause() may say why
        Failed, // failureCause() may say why
        Stopped,
    };
    Q_ENUM(Outcome)

    // Why a device of the model was found but not opened, when a person can do something about it.
    enum class OpenFailure { None, OtherUpdater, LockHeld, NoPermission, InUse, NoUsableInterface, MidiPortInUse };
    Q_ENUM(OpenFailure)
    // For the engine's portOpenFailure(); None for a failure nobody can act on.
    static OpenFailure openFailureOf(HRESULT failure);

    // An area of the loaded image.
    struct ImageArea
    {
        QString name;
        QString model;
        QString version;
        bool selected = false; // an update writes it
        bool older = false; // its version is older than the device's area of the same name
    };

    explicit UpdateFlow(Mode mode = Mode::Update, QObject *parent = nullptr);

    // Before start(): passed on to the engine.
    void setTimeScale(double scale);
    void setDevicePath(const QString &path);
    void setDeviceLock(DeviceLock *lock);
    void setUpdateRecord(UpdateRecord *record);
    void setWriteAllAreas(bool all);
    // Whether an update may write an area older than the device's; without it, such a run ends
    // with OlderRefused before anything is written.
    void setAllowOlder(bool allow) { allowOlder = allow; }
    // The dialog's trace has always told the outcomes it acted on; the command line's has not.
    void setTraceOutcomes(bool on) { traceOutcomes = on; }

    // Loads the image and identifies the device; ends with CorruptImage at once when the image
    // cannot be used.
    void start(const QString &imagePath);
    // Once Identified: writes the selected areas, restarts the device and reads its versions.
    void startUpdate();
    // Ends the run at once, unless the flash is being written or the run has already ended: false
    // then. Not told by ended(): the caller knows.
    bool stop();

    Stage stage() const { return currentStage; }
    Outcome outcome() const { return result; }
    // From the update-mode entry request until the restart request, or the run's end.
    bool isWriting() const { return writing; }
    // The update-mode entry was requested in this run.
    bool enteredUpdateMode() const { return entered; }

    int progressValue() const { return progress; }
    int progressTotal() const;
    // The image area being written, counted from 1; 0 before the first.
    int currentArea() const;
    QList<DeviceAreaVersion> deviceVersions() const;
    // Empty once the image was unloaded at the run's end.
    QList<ImageArea> imageAreas() const;
    // Both versions read, and image older than device.
    static bool isOlder(const QString &image, const QString &device);
    QString imageProblem() const;
    OpenFailure openFailure() const;
    QString lockHolderText() const;
    QString lockHolderFile() const;
    QString failureCause() const;

    // For tests and tools that watch the engine's own reports.
    CommandManager *engine() const { return commandManager; }

signals:
    void stageEntered(UpdateFlow::Stage stage);
    void progressChanged(int value, int total);
    void ended(UpdateFlow::Outcome outcome);
    // The device lock cannot be used; the run goes on without it.
    void lockUnavailable(const QString &problem);

private:
    void onCommandRequest(int cmd);
    void onProgress(int value);
    void onCommandDone(bool error, int reqId, int *result);
    void onPortSearch(bool error);
    void onVersionsRead();
    bool olderAreaSelected() const;
    void enter(Stage stage);
    void finish(Outcome outcome);

    const Mode mode;
    CommandManager *commandManager = nullptr;
    Stage currentStage = Stage::Idle;
    Outcome result = Outcome::None;
    bool writing = false;
    bool entered = false;
    bool traceOutcomes = false;
    bool allowOlder = false;
    int progress = 0;
};
