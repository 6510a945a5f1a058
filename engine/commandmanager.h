#pragma once

#include "deviceareaversion.h"
#include "identifiers.h"

#include "image/updatefile.h"
#include "messages/messagetarget.h"
#include "connection/devicechangeobserver.h"
#include "connection/portconnection.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QTimer>

class BulkDump;
class DeviceLock;
class UpdateRecord;
class ParameterChange;
class UFAreaData;
class UFSector;

// The update engine: finds the device, reads its versions and writes the selected areas of the
// firmware image, one command at a time, as a chain of processes. Lives on the GUI thread; only
// onReply runs on the receive worker, and onDeviceChange on a driver thread.
//
// When the driver tells of devices coming and going, the port search does not wait for its next
// attempt once the device, after it left, has come back; without such notices it finds the device
// by its polls alone.
//
// From the first device it opens to its end, the engine follows that one device: later searches
// open it at its place, or elsewhere only when it reports the same serial number. After the
// restart, the update counts as done only when the device shows that it restarted and reports
// the image's version for every area written.
class CommandManager : public QObject, public MessageTarget, public DeviceChangeTarget
{
    Q_OBJECT
public:
    explicit CommandManager(QObject *parent = nullptr);
    ~CommandManager() override;

    // Every delay is multiplied by scale; the product always runs at 1, tests run faster.
    void setTimeScale(double scale);
    // Port searches take only the device plugged in at this bus path ("1-1.4"); empty takes the
    // first device of the model, as the dialog does.
    void setDevicePath(const QString &path) { devicePath = path; }
    // A device whose lock another updater or program holds is never opened, and is reported as
    // in use. The lock stays with the device this engine opened until the lock's owner ends the
    // run. A lock that cannot be used is told with lockUnavailable, and the run goes on without
    // it. Without one (the default), devices are not locked.
    void setDeviceLock(DeviceLock *lock) { deviceLock = lock; }
    // Why a device could not be opened: another updater holds its lock, or another program does
    // (lockHolderText() names it when it can).
    static constexpr HRESULT kInUseByUpdater = HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
    static constexpr HRESULT kLockHeldByOther = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    QString lockHolderText() const { return lockHolder; }
    QString lockHolderFile() const { return lockFile; }
    // selectAreasToUpdate then takes every area of the image, whatever versions the device reports:
    // a way out for a device whose versions are in doubt.
    void setWriteAllAreas(bool all) { writeAllAreas = all; }
    // Where an update is remembered from its update-mode entry until the device confirms it; a
    // device with such a record has every area written again. Without one (the default), nothing
    // is remembered: for devices that do not outlast the run.
    void setUpdateRecord(UpdateRecord *record) { updateRecord = record; }


    bool loadImage(const QString &path);
    void unloadImage();
    void startTask(int task);

    void selectAreasToUpdate();
    bool anyAreaSelected() const;
    bool isDriverPresent() const;
    // Why the last port search found a device of the model but could not open it (the driver's
    // E_ACCESSDENIED, busy and so on); S_OK when it opened one or found none.
    HRESULT portOpenFailure() const { return portFailure; }
    // A guard or a poll is running: the engine still waits for something.
    bool isWaiting() const { return timer1.isActive() || timer2.isActive() || pollTimerId != 0; }
    bool areaNeedsUpdate(int areaIndex) const;
    static bool parseVersion(const QString &text, int *major, int *minor);
    // Both read, and as the same version.
    static bool sameVersion(const QString &a, const QString &b);
    // Why the last failure happened, for a person, when the engine knows more than the failed
    // command tells; empty otherwise.
    QString failureCause() const { return cause; }
    // Whether device is the one last opened at place, which reported serial (empty when it has
    // none): there, unless both serial numbers are known and differ; elsewhere, only with the
    // same serial number. With no place yet, any device is.
    static bool isSameDevice(const QString &place, const QByteArray &serial, const DeviceIdentity &device);
    // Where the device this run follows is plugged in; empty before one was opened.
    QString followedDevicePath() const { return followedPath; }

    // Read access for the front ends.
    const UpdateFile &updateFile() const { return image; }
    int totalBlockCount() const { return totalBlocks; }
    int currentAreaNumber() const { return currentArea; }
    int currentTask() const { return task; }
    // A copy of the versions the device reported last, taken under deviceVersionsLock.
    QList<DeviceAreaVersion> deviceAreaVersions() const;

    bool sendMessage(const ByteVector &message) override;
    // On the receive worker: decodes the reply and posts its outcome to the GUI thread.
    void onReply(int commandId, const std::uint8_t *bytes, int length) override;
    // On a driver thread: posts the arrival or departure of a device of the model to the GUI thread.
    void onDeviceChange(bool arrived, const DeviceIdentity &device) override;

signals:
    void commandRequest(int cmdId);
    void progressValueChanged(int value);
    void updateDataTransmitted(int area, int sector, int block);
    void commandDone(bool error, int reqId, int *result = nullptr);
    // Why the device lock cannot be used, "the lock file ... is not a regular file".
    void lockUnavailable(const QString &problem);

protected:
    void timerEvent(QTimerEvent *event) override;
    void customEvent(QEvent *event) override;

private slots:
    void slotTimeOut1();
    void slotTimeOut2();
    void slotTimeOut3();

private:
    // Requests and outcomes.
    void sendRequest(int cmd);
    void handleNotification(int cmd, int status);
    void handleDeviceChange(bool arrived, const QString &location);
    void enterProcess(int p);
    // False when the engine moved on while the report was out: the caller's step is over.
    bool reportDone(bool error, int reqId);
    void failAtOnce(int cmd);

    // Guards.
    void startTimeOut1(int cmd, int milliseconds);
    void startTimeOut2();
    void stopPoll();
    void startPortSearchPoll();
    void startModelNamePoll();
    void stopAllTimers();
    int scaled(int milliseconds) const;
    // How long a reply may take.
    static constexpr int kReplyTime = 5000;

    // Port search and identification.
    bool searchPort();
    bool openPort();
    // Takes the lock of the device at path; false when another updater or program holds it.
    bool lockDevice(const QString &path);
    void follow(const DeviceIdentity &device);
    void closePort();
    void handlePortSearch(bool ok);
    void handleModelName(int cmd, bool ok);
    void handleVersionNumber(bool ok);
    QString restartDoubt() const;
    void failUnconfirmed(int cmd, const QString &why);

    // Slack for a device that is listed before it answers.
    qint64 now() const { return clock.elapsed(); }
    void noteEarlySearch();
    bool extendsGuard(int guardMilliseconds) const;

    // The update sequence: a table of steps, and what of a step's success is its own.
    struct UpdateStep;
    static const UpdateStep *findStep(int process);
    void enterStep(const UpdateStep &step);
    void handleUpdateStep(const UpdateStep &step, int cmd, bool ok);
    int firstSector();
    bool startSector();
    bool noteBlock();
    int nextBlock();
    int programSector();
    int nextSector();
    bool finishArea();
    void beginTransfer();
    void recomputeTotals();
    void computeTotals(bool selectedOnly);
    int firstSelectedArea() const;
    int nextSelectedArea() const;
    bool isDiceArea(int areaIndex) const;
    UFAreaData *areaAt(int areaIndex) const;
    UFSector *sectorAt(int areaIndex, int sectorIndex) const;

    // The service, device, port, receive observer and out thread, opened and closed in order.
    // First, so that the receive observer goes last.
    PortConnection port;
    UpdateFile image;
    int pollTimerId = 0;
    // The attempts left to the running poll, and the tries again left to the update's step.
    int pollRetries = -1;
    int stepRetries = -1;
    int totalBlocks = 0;
    QTimer timer1;
    QTimer timer2;
    // The restart's delay before its port search.
    QTimer restartTimer;
    int lastCmd = 0;
    int compound = 0;
    QList<DeviceAreaVersion> deviceVersions;
    quint8 replyStatus = 0;
    ParameterChange *paramChange = nullptr;
    BulkDump *bulkDump = nullptr;
    int timer1Cmd = 0;
    int timer2Cmd = 0;
    int pollKind = 0;
    quint8 entryFlags = 0;
    int currentProcess = eProcess_None;
    int currentArea = 0;
    int currentSector = 0;
    int currentBlock = 0;
    int sectorBlocks = 0;
    int areaSectors = 0;
    bool countProgress = false;
    int progress = 0;
    int statusRetries = 2;
    int task = eTask_Identify;
    HRESULT portFailure = S_OK;
    QString devicePath;
    DeviceLock *deviceLock = nullptr;
    QString lockHolder;
    QString lockFile;
    QString lockProblem; // the last told, said once a run
    bool writeAllAreas = false;
    QList<int> areaOffsets;
    mutable QMutex deviceVersionsLock;
    double timeScale = 1.0;
    // Counts started polls, so a tick can tell that its attempt replaced the poll.
    int pollStarts = 0;
    // Counts entered processes and started tasks, so a handler can tell that a receiver of its
    // report moved the engine on (a task started, or a reply handled in a nested event loop).
    int stateChanges = 0;
    // The device left since the last request that restarts it; only then does an arrival count.
    bool deviceLeft = false;
    // The driver tells of devices coming and going.
    bool notices = false;
    // The device left after the restart request; the restart's verdict was given.
    bool restartSeen = false;
    bool restartConcluded = false;
    // The areas, by index, whose checksum the device accepted in this update.
    QList<int> writtenAreas;
    UpdateRecord *updateRecord = nullptr;
    // The device the record of this update names; the device's last update was left unconfirmed.
    QString recordedPath;
    QByteArray recordedSerial;
    bool unconfirmedBefore = false;
    // The device this run follows: its place and, when it reports one, its serial number.
    QString followedPath;
    QByteArray followedSerial;
    // Another device of the model that the last search left alone, for the failure's cause.
    QString otherDevicePath;
    QString cause;
    // Milliseconds on this clock. When the device came back during a task and a search found it
    // early, a request of that task may be sent again until the moment at which the polls alone
    // would have found it, plus that request's guard, has passed; -1 when no search was early.
    QElapsedTimer clock;
    qint64 searchScheduleStart = 0;
    qint64 scheduledFindAt = -1;
    bool deviceReturned = false;
};
