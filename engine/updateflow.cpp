/*
 * Turns the engine's reports into stages and one final outcome. start() loads the image and begins
 * the identify task; once the versions are read, the run either ends or waits in Identified for
 * startUpdate(). The accepted checksum leads on to the restart task, and the versions read in that
 * task complete the run. The same version reply therefore means something different in each task,
 * which onVersionsRead() sorts out. Once result is set, later reports change nothing; as nothing
 * resets it, one object serves one run.
 */
#include "updateflow.h"

#include "commandmanager.h"

#include "image/ufareadata.h"
#include "messages/trace.h"
#include "driverinterface/portfailure.h"

UpdateFlow::UpdateFlow(Mode mode, QObject *parent)
    : QObject(parent)
    , mode(mode)
    , commandManager(new CommandManager(this))
{
    // onCommandDone() writes through the pointer it is given, so it has to run as a direct call,
    // while the emitter's variable still exists.
    connect(commandManager, &CommandManager::commandRequest, this, &UpdateFlow::onCommandRequest);
    connect(commandManager, &CommandManager::progressValueChanged, this, &UpdateFlow::onProgress);
    connect(commandManager, &CommandManager::commandDone, this, &UpdateFlow::onCommandDone);
    connect(commandManager, &CommandManager::lockUnavailable, this, &UpdateFlow::lockUnavailable);
}

void UpdateFlow::setTimeScale(double scale)
{
    commandManager->setTimeScale(scale);
}

void UpdateFlow::setDevicePath(const QString &path)
{
    commandManager->setDevicePath(path);
}

void UpdateFlow::setDeviceLock(DeviceLock *lock)
{
    commandManager->setDeviceLock(lock);
}

void UpdateFlow::setUpdateRecord(UpdateRecord *record)
{
    commandManager->setUpdateRecord(record);
}

void UpdateFlow::setWriteAllAreas(bool all)
{
    commandManager->setWriteAllAreas(all);
}

void UpdateFlow::start(const QString &imagePath)
{
    if (!commandManager->loadImage(imagePath)) {
        finish(Outcome::CorruptImage);
        return;
    }
    // The stage is entered first, so that a report made while the task starts already finds it
    // set.
    enter(Stage::Identifying);
    commandManager->startTask(eTask_Identify);
}

// The stage stays Identified until the engine requests the update-mode entry; up to then stop()
// still succeeds.
void UpdateFlow::startUpdate()
{
    commandManager->startTask(eTask_Update);
}

bool UpdateFlow::stop()
{
    if (writing || result != Outcome::None)
        return false;
    // Setting result is what silences the run: the slots for the engine's requests, progress and
    // outcomes return early from here on.
    result = Outcome::Stopped;
    currentStage = Stage::Ended;
    return true;
}

int UpdateFlow::progressTotal() const
{
    return commandManager->totalBlockCount();
}

int UpdateFlow::currentArea() const
{
    return commandManager->currentAreaNumber();
}

QList<DeviceAreaVersion> UpdateFlow::deviceVersions() const
{
    return commandManager->deviceAreaVersions();
}

QList<UpdateFlow::ImageArea> UpdateFlow::imageAreas() const
{
    const QList<DeviceAreaVersion> device = deviceVersions();
    QList<ImageArea> areas;
    for (const UFAreaData *area : commandManager->updateFile().data.areas) {
        ImageArea row{area->areaName, area->modelName, area->version, area->selected};
        // An area the device does not report keeps older at false, so it cannot cause a refusal.
        for (const DeviceAreaVersion &entry : device) {
            if (entry.name == area->areaName) {
                row.older = isOlder(area->version, entry.version);
                break;
            }
        }
        areas.append(row);
    }
    return areas;
}

// Compares numbers, not text: with equal majors, minor 9 is older than minor 10. A version that
// cannot be parsed on either side counts as not older.
bool UpdateFlow::isOlder(const QString &image, const QString &device)
{
    int imageMajor = 0, imageMinor = 0, deviceMajor = 0, deviceMinor = 0;
    if (!CommandManager::parseVersion(image, &imageMajor, &imageMinor)
        || !CommandManager::parseVersion(device, &deviceMajor, &deviceMinor))
        return false;
    return imageMajor < deviceMajor || (imageMajor == deviceMajor && imageMinor < deviceMinor);
}

QString UpdateFlow::imageProblem() const
{
    return commandManager->updateFile().reason;
}

UpdateFlow::OpenFailure UpdateFlow::openFailure() const
{
    return openFailureOf(commandManager->portOpenFailure());
}

UpdateFlow::OpenFailure UpdateFlow::openFailureOf(HRESULT failure)
{
    // The locks are the engine's own finding, not a driver's.
    if (failure == CommandManager::kInUseByUpdater)
        return OpenFailure::OtherUpdater;
    if (failure == CommandManager::kLockHeldByOther)
        return OpenFailure::LockHeld;
    switch (PortFailures::causeOf(failure)) {
    case PortFailure::NoPermission:
        return OpenFailure::NoPermission;
    case PortFailure::InUse:
        return OpenFailure::InUse;
    case PortFailure::NoUsableInterface:
        return OpenFailure::NoUsableInterface;
    case PortFailure::MidiPortInUse:
        return OpenFailure::MidiPortInUse;
    // Any other cause becomes None, which onPortSearch() then reports as NoDevice.
    default:
        return OpenFailure::None;
    }
}

QString UpdateFlow::lockHolderText() const
{
    return commandManager->lockHolderText();
}

QString UpdateFlow::lockHolderFile() const
{
    return commandManager->lockHolderFile();
}

QString UpdateFlow::failureCause() const
{
    return commandManager->failureCause();
}

// For the steps of the update, the engine announces a command before it builds or sends the
// request. In a compound update the compound meta data changes no stage; Writing begins with the
// first area's own meta data.
void UpdateFlow::onCommandRequest(int cmd)
{
    if (result != Outcome::None)
        return;
    switch (cmd) {
    case eCmd_UpdateModeEntry:
        // Set before the stage is told, so that a slot calling stop() from stageEntered() is
        // already refused.
        writing = true;
        entered = true;
        enter(Stage::Starting);
        break;
    case eCmd_MetaDataTransmit:
        enter(Stage::Writing);
        break;
    case eCmd_Restart:
        // Requested here, it goes out right after: the flash is whole from then on.
        writing = false;
        enter(Stage::Restarting);
        break;
    default:
        break;
    }
}

void UpdateFlow::onProgress(int value)
{
    if (result != Outcome::None)
        return;
    // Stored before the signal, so that progressValue() agrees with the value a slot receives.
    progress = value;
    emit progressChanged(value, progressTotal());
}

void UpdateFlow::onCommandDone(bool error, int reqId, int *answer)
{
    // Never ask the engine to try again: the user is told to check the connection and restart.
    if (answer)
        *answer = 0;
    // The answer above is written before this check, so a report that comes after the run's end
    // declines a retry too.
    if (result != Outcome::None)
        return;

    switch (reqId) {
    case eCmd_VersionNumber:
        // A failed read ends the run this way in every task, even after the restart, when the
        // areas are already written.
        if (error) {
            if (traceOutcomes)
                qCDebug(lcTrace, "         --- NG");
            finish(Outcome::VersionsUnread);
            return;
        }
        if (traceOutcomes)
            qCDebug(lcTrace, "<--- notify -- eCmd_VersionNumber");
        onVersionsRead();
        return;
    case eCmd_PortSearch:
        onPortSearch(error);
        return;
    // In a compound update the engine holds this success back until the last selected area is
    // done. The checksum step names no next step, so the restart task begun here is what carries
    // the run on.
    case eCmd_ChecksumNotify:
        if (error) {
            finish(Outcome::Failed);
            return;
        }
        if (traceOutcomes)
            qCDebug(lcTrace, "<--- notify -- eCmd_ChecksumNotify");
        enter(Stage::Written);
        commandManager->startTask(eTask_Restart);
        return;
    // The engine moves from step to step by itself, so a success needs nothing here. Retries of
    // the update steps are made in handleUpdateStep(), so an error that gets this far is final.
    case eCmd_ModelName:
    case eCmd_MetaDataTransmit:
    case eCmd_UpdateAreaSetting:
    case eCmd_UpdateDataTransmit:
    case eCmd_UpdateAreaStatus:
    case eCmd_SectorEraseAndUpdate:
    case eCmd_CompoundMetaDataTransmit:
    case eCmd_SectorErase:
    case eCmd_SectorUpdate:
        if (error)
            finish(Outcome::Failed);
        return;
    default:
        // The update-mode entry and the restart are the engine's own business.
        return;
    }
}

// Only the identify task tells the causes apart. In the update and restart tasks a failed search
// is plainly Failed, and after a successful one the run goes on to the versions.
void UpdateFlow::onPortSearch(bool error)
{
    if (commandManager->currentTask() != eTask_Identify) {
        if (error)
            finish(Outcome::Failed);
        return;
    }
    if (!error) {
        if (traceOutcomes)
            qCDebug(lcTrace, "<--- notify -- eCmd_PortSearch");
        return;
    }
    if (traceOutcomes)
        qCDebug(lcTrace, "         --- NG");
    // The missing driver is checked first, then a failure a person can act on: a lock held by
    // another gives CannotOpen, a device not found gives NoDevice.
    if (!commandManager->isDriverPresent())
        finish(Outcome::NoDriver);
    else if (openFailure() != OpenFailure::None) // the device is there: "not detected" would contradict the cause
        finish(Outcome::CannotOpen);
    else
        finish(Outcome::NoDevice);
}

void UpdateFlow::onVersionsRead()
{
    switch (commandManager->currentTask()) {
    case eTask_Restart:
        // Unloaded before the outcome is told, so a slot on ended() already finds imageAreas()
        // empty.
        commandManager->unloadImage();
        finish(Outcome::Completed);
        return;
    // The selection made while identifying is kept; selecting again here could change what is
    // about to be written.
    case eTask_Update:
        enter(Stage::UpdateMode); // the transfer follows
        return;
    default:
        break;
    }
    // Has to come before the checks below, which read the selected flags. It runs for Versions as
    // well, so imageAreas() shows what an update would write.
    commandManager->selectAreasToUpdate();
    if (mode == Mode::Versions)
        finish(Outcome::VersionsRead);
    else if (!commandManager->anyAreaSelected())
        finish(Outcome::UpToDate);
    else if (!allowOlder && olderAreaSelected())
        finish(Outcome::OlderRefused);
    else
        enter(Stage::Identified);
}

// One such area is enough to refuse the whole run: with three selected and one of them older, none
// is written.
bool UpdateFlow::olderAreaSelected() const
{
    for (const ImageArea &area : imageAreas()) {
        if (area.selected && area.older)
            return true;
    }
    return false;
}

// The member is set before the signal, so a slot that asks stage() gets the new one.
void UpdateFlow::enter(Stage stage)
{
    currentStage = stage;
    emit stageEntered(stage);
}

// Ended is told by ended() alone, not by stageEntered(). All three members are set before the
// signal, so a slot sees a finished run in which isWriting() is false and stop() is refused.
void UpdateFlow::finish(Outcome outcome)
{
    writing = false;
    result = outcome;
    currentStage = Stage::Ended;
    emit ended(outcome);
}
