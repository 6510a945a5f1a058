/*
 * Drives a device through identification, update and restart as a chain of processes: enterProcess
 * starts one, sendRequest issues its command, and the outcome comes back to handleNotification,
 * which picks the handler by currentProcess. Replies and driver notices come from other threads
 * and are posted as events, so the process state moves on this object's own thread, while the
 * version list is shared under deviceVersionsLock. Guard timers and a poll turn silence into a
 * time-out on the same path. Handlers report through reportDone and go on only when it returns
 * true, because a receiver may already have moved the engine.
 */
#include "commandmanager.h"

#include "notifyevent.h"
#include "payloads.h"

#include "driverinterface/model.h"
#include "image/ufareadata.h"
#include "image/ufversion.h"
#include "messages/bulkdump.h"
#include "messages/parameterchange.h"
#include "messages/trace.h"
#include "platform/devicelock.h"
#include "platform/printabletext.h"
#include "platform/updaterecord.h"
#include "connection/attacheddevices.h"
#include "driverinterface/usbbulkport.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

namespace {

// Times in milliseconds before scaled() is applied, beside two attempt counts. At scale 1 a port
// search gives up on its fifth tick, 15 seconds after its poll began, and the model name poll on
// its sixth, after 6 seconds, unless extendsGuard grants more.
constexpr int kUpdateModeEntryTime = 61000;
constexpr int kPortSearchInterval = 3000;
constexpr int kPortSearchAttempts = 5;
constexpr int kModelNameInterval = 1000;
constexpr int kModelNameAttempts = 6;
constexpr int kRestartDelay = 5000;

// The processes before the update's steps, by id; the steps trace their own.
const char *const processTraces[] = {
    "\n*** process -- eProcess_None",
    "\n*** process -- eProcess_UpdateModeEntryRequest",
    "\n*** process -- eProcess_PortSearch",
    "\n*** process -- eProcess_ModelNameRequest",
    "\n*** process -- eProcess_VersionNumberRequest",
};

} // namespace

CommandManager::CommandManager(QObject *parent)
    : QObject(parent)
{
    paramChange = new ParameterChange(this);
    bulkDump = new BulkDump(this);
    clock.start();
    // The guards, polls and delays are the device's times: coarse timers may fire up to 5 % early.
    timer1.setTimerType(Qt::PreciseTimer);
    timer2.setTimerType(Qt::PreciseTimer);
    restartTimer.setTimerType(Qt::PreciseTimer);
    restartTimer.setSingleShot(true);
    connect(&restartTimer, &QTimer::timeout, this, &CommandManager::slotTimeOut3);
    if (port.setup(this)) {
        // The result decides later how strict the restart check can be: with notices, restartDoubt
        // demands that the device was seen to leave.
        notices = port.watchDevices(this);
        timer1.setSingleShot(true);
        timer2.setSingleShot(true);
        connect(&timer1, &QTimer::timeout, this, &CommandManager::slotTimeOut1);
        connect(&timer2, &QTimer::timeout, this, &CommandManager::slotTimeOut2);
    }
}

CommandManager::~CommandManager()
{
    // No reply may reach onReply once the members it touches start to go.
    port.teardown();
    delete bulkDump;
    delete paramChange;
}

void CommandManager::setTimeScale(double scale)
{
    // Applies to delays worked out from now on; a timer that is already running keeps its
    // interval.
    timeScale = scale;
}

int CommandManager::scaled(int milliseconds) const
{
    // Rounds to the nearest millisecond: 3000 at scale 0.01 gives 30. A very small scale can give
    // 0, which is why noteEarlySearch keeps its divisor at 1 or more.
    return int(std::lround(milliseconds * timeScale));
}

// The earlier image goes first, and a load that fails partway is cleared again, so after false
// nothing of either image is left.
bool CommandManager::loadImage(const QString &path)
{
    image.clear();
    if (!image.load(path)) {
        image.clear();
        return false;
    }
    // The whole image counts as selected until selectAreasToUpdate has compared it with the
    // device's versions.
    for (UFAreaData *area : image.data.areas)
        area->selected = true;
    computeTotals(false);
    // One area gives 0, three give 1. selectAreasToUpdate works this out again from the areas that
    // stay selected.
    compound = image.data.areaCount > 1 ? 1 : 0;
    return true;
}

void CommandManager::unloadImage()
{
    image.clear();
}

void CommandManager::startTask(int newTask)
{
    if (newTask == eTask_Identify || newTask == eTask_Update || newTask == eTask_Restart) {
        // Tells a reportDone that is still on the stack, its receiver having called startTask,
        // that the step it belongs to is over.
        ++stateChanges;
        cause.clear();
        scheduledFindAt = -1;
        deviceReturned = false;
        restartConcluded = false;
        searchScheduleStart = now();
    }
    switch (newTask) {
    case eTask_Identify:
        task = newTask;
        // A single attempt without a poll: when no device can be opened, the failure is reported
        // before startTask returns.
        if (openPort()) {
            if (reportDone(false, eCmd_PortSearch))
                enterProcess(eProcess_VersionNumberRequest);
        } else {
            reportDone(true, eCmd_PortSearch);
        }
        break;
    case eTask_Update:
        task = newTask;
        statusRetries = 2;
        deviceLeft = false;
        writtenAreas.clear();
        // Copied from the device as it was last followed, and not touched when follow() later sees
        // it at another place, so the restart's verdict clears the same record that is set here.
        // The record is set before the first request goes out, so an update that stops at a later
        // point leaves it standing.
        recordedPath = followedPath;
        recordedSerial = followedSerial;
        if (updateRecord)
            updateRecord->setUnfinished(recordedPath, recordedSerial, true);
        enterProcess(eProcess_UpdateModeEntryRequest);
        // Replaces the entry process at once, without waiting for its outcome. The guard started
        // by the entry request runs on, and the outcome is collected in the model name process.
        enterProcess(eProcess_PortSearch);
        break;
    case eTask_Restart: {
        task = newTask;
        deviceLeft = false;
        restartSeen = false;
        // The polls are due only after the delay, so their schedule starts 5000 ms from now at
        // scale 1, even if the device's return starts the search sooner.
        searchScheduleStart = now() + scaled(kRestartDelay);
        enterProcess(eProcess_RestartRequest);
        restartTimer.start(scaled(kRestartDelay));
        break;
    }
    default:
        break;
    }
}

bool CommandManager::isDriverPresent() const
{
    return port.isDriverPresent();
}

QList<DeviceAreaVersion> CommandManager::deviceAreaVersions() const
{
    QMutexLocker locker(&deviceVersionsLock);
    return deviceVersions;
}

bool CommandManager::sendMessage(const ByteVector &message)
{
    return port.sendMessage(message);
}

// ---- requests and outcomes

// The requests of the identification; the update's steps send theirs from the table.
void CommandManager::sendRequest(int cmd)
{
    lastCmd = cmd;
    emit commandRequest(cmd);

    switch (cmd) {
    case eCmd_VersionNumber:
        qCDebug(lcTrace, "---> request -- eCmd_VersionNumber");
        paramChange->request(cmd);
        startTimeOut1(cmd, kReplyTime);
        break;
    case eCmd_UpdateModeEntry:
        qCDebug(lcTrace, "---> request -- eCmd_UpdateModeEntry");
        paramChange->request(cmd);
        startTimeOut2();
        break;
    case eCmd_PortSearch:
        qCDebug(lcTrace, "---> request -- eCmd_PortSearch");
        // A failed attempt reports nothing: the poll's next tick tries again, and only running out
        // of attempts counts as the failure.
        if (searchPort()) {
            // Must come before the outcome is handled: the handler can lead to the model name
            // poll, which a later stop would kill.
            stopPoll();
            if (deviceReturned)
                noteEarlySearch();
            else
                scheduledFindAt = -1;
            handleNotification(eCmd_PortSearch, 0);
        }
        break;
    // Needs no guard of its own, because the poll repeats the request and its last tick acts as
    // the time-out.
    case eCmd_ModelName:
        qCDebug(lcTrace, "---> request -- eCmd_ModelName");
        paramChange->request(cmd);
        break;
    default:
        break;
    }
}

// A request that cannot be built (no such area or sector, no header, no data) would leave the
// engine waiting for a reply that never comes: it fails as a time-out does, without the wait.
void CommandManager::failAtOnce(int cmd)
{
    timer1Cmd = cmd;
    // Even a zero delay goes through the event loop, so the caller finishes its step before
    // slotTimeOut1 reports the failure.
    timer1.start(0);
}

void CommandManager::onReply(int commandId, const std::uint8_t *bytes, int length)
{
    // The cast makes a negative id a huge one, so a single comparison rejects both ends of the
    // range: -1 becomes 4294967295.
    if (!bytes || length == 0 || unsigned(commandId) > eCmd_SectorUpdate)
        return;
    replyStatus = 0;
    if (commandId == eCmd_None || commandId == eCmd_PortSearch || commandId == eCmd_Restart)
        return;

    // A reply that cannot be read tells nothing of how its request went: never a success.
    const bool readable = decodeReplyStatus(commandId, bytes, length, &replyStatus);
    if (!readable) {
        qCDebug(lcTrace, "  malformed reply : id=%d length=%d", commandId, length);
        replyStatus = kStatusMalformed;
    }
    // Stored before the event is posted, so the list is in place when the outcome is handled. An
    // unreadable reply empties it, so versions from an earlier reply cannot pass for the device's
    // present ones.
    if (commandId == eCmd_VersionNumber) {
        QMutexLocker locker(&deviceVersionsLock);
        deviceVersions = readable ? decodeVersions(bytes, length) : QList<DeviceAreaVersion>();
    }
    auto *event = new NotifyEvent(commandId, replyStatus);
    // Has to precede postEvent, which takes ownership: the receiving thread may handle and delete
    // the event before this function returns.
    NotifyEvent::markPosted(event);
    QCoreApplication::postEvent(this, event);
}

void CommandManager::onDeviceChange(bool arrived, const DeviceIdentity &device)
{
    // Other models are dropped on the driver's thread already. Whether the place matters is
    // decided in handleDeviceChange, on the thread that changes followedPath.
    if (device.vendorId != Model::kVendorId || device.productId != Model::kProductId)
        return;
    auto *event = new DeviceChangeEvent(arrived, device.location());
    NotifyEvent::markPosted(event);
    QCoreApplication::postEvent(this, event);
}

void CommandManager::customEvent(QEvent *event)
{
    NotifyEvent::markReceived(event);
    if (event->type() == DeviceChangeEvent::kType) {
        const auto *change = static_cast<DeviceChangeEvent *>(event);
        handleDeviceChange(change->arrived, change->location);
        return;
    }
    if (event->type() != NotifyEvent::kType)
        return;
    const auto *notify = static_cast<NotifyEvent *>(event);
    // A reply stops only the guard of its own command. A stray one (the device's area status
    // while the last block's reply is lost, a late duplicate) must not leave the wait unguarded.
    if (notify->reqId == eCmd_ModelName) {
        if (pollKind == eCmd_ModelName)
            stopPoll();
    } else if (notify->reqId == eCmd_UpdateModeEntry) {
        qCDebug(lcTrace, "  stopTimeOut2 : id=%d ", lastCmd);
        timer2Cmd = 0;
        timer2.stop();
    } else if (notify->reqId == timer1Cmd) {
        qCDebug(lcTrace, "  stopTimeOut1 : id=%d", lastCmd);
        timer1Cmd = 0;
        timer1.stop();
    }
    // Passed on whether or not a guard was stopped; which outcomes count is up to the current
    // process.
    handleNotification(notify->reqId, notify->status);
}

void CommandManager::handleNotification(int cmd, int status)
{
    // Only the low eight bits decide: 0x100 is a success, 0x101 a failure.
    const bool ok = (status & 0xFF) == 0;
    if (unsigned(currentProcess) > eProcess_SectorUpdateRequest)
        return;
    // The process is chosen before the command, so a late reply to an earlier process's command is
    // dropped by the identification processes instead of advancing them.
    switch (currentProcess) {
    case eProcess_None:
        qCDebug(lcTrace, "<--- notify -- eProcess_None");
        break;
    case eProcess_UpdateModeEntryRequest:
        qCDebug(lcTrace, "<--- notify -- eProcess_UpdateModeEntryRequest");
        break;
    case eProcess_PortSearch:
        if (cmd == eCmd_PortSearch)
            handlePortSearch(ok);
        break;
    case eProcess_ModelNameRequest:
        if (cmd == eCmd_ModelName || cmd == eCmd_UpdateModeEntry)
            handleModelName(cmd, ok);
        break;
    case eProcess_VersionNumberRequest:
        if (cmd == eCmd_VersionNumber)
            handleVersionNumber(ok);
        break;
    // The outcome of the restart request is ignored: the way on is restartTimer or the device's
    // return, both of which lead to the port search.
    case eProcess_RestartRequest:
        break;
    default:
        if (const UpdateStep *step = findStep(currentProcess))
            handleUpdateStep(*step, cmd, ok);
        break;
    }
}

// The device the engine waits for came back: a restart's search starts now instead of after its
// delay, and a waiting search makes its next attempt now. Its polls go on as guards.
void CommandManager::handleDeviceChange(bool arrived, const QString &location)
{
    // Until a device has been followed, the chosen bus path is watched, and with both empty a
    // change at any place is let through. While 1-1.4 is followed, a notice for 1-2 is ignored, so
    // a device that returns elsewhere is found by the polls alone.
    const QString &watched = followedPath.isEmpty() ? devicePath : followedPath;
    if (!watched.isEmpty() && location != watched)
        return;
    if (!arrived) {
        qCDebug(lcTrace, "<--- device left");
        deviceLeft = true;
        // Answering afterwards shows that it came back.
        if (task == eTask_Restart)
            restartSeen = true;
        return;
    }
    // Before it left, the device is still the one that was asked to restart.
    if (!deviceLeft)
        return;
    qCDebug(lcTrace, "<--- device arrived");
    deviceLeft = false;
    deviceReturned = true;
    // slotTimeOut3 enters the port search and starts its poll, so the test after this one then
    // holds as well and the first attempt is made now, not one interval later.
    if (currentProcess == eProcess_RestartRequest) {
        restartTimer.stop();
        slotTimeOut3();
    }
    if (currentProcess == eProcess_PortSearch && pollKind == eCmd_PortSearch)
        sendRequest(eCmd_PortSearch);
}

void CommandManager::enterProcess(int p)
{
    if (unsigned(p) > eProcess_SectorUpdateRequest)
        return;
    // Counted even when the same process is entered again, as a repeated version request does, so
    // that reportDone notices it.
    ++stateChanges;
    currentProcess = p;
    // Steps of the table return before the trace below, since processTraces has texts only for the
    // processes ahead of them.
    if (const UpdateStep *step = findStep(p)) {
        enterStep(*step);
        return;
    }
    qCDebug(lcTrace, "%s", processTraces[p]);

    switch (p) {
    case eProcess_None:
        break;
    case eProcess_PortSearch:
        startPortSearchPoll();
        break;
    case eProcess_ModelNameRequest:
        entryFlags = 0;
        // The update-mode entry may have been reported during the port search, where it only
        // stopped its guard; without a new one the wait for it here would have no end.
        startTimeOut2();
        startModelNamePoll();
        // Found the moment it came back, the device is asked at once; the poll goes on as before.
        if (scheduledFindAt >= 0)
            sendRequest(eCmd_ModelName);
        break;
    case eProcess_UpdateModeEntryRequest:
        sendRequest(eCmd_UpdateModeEntry);
        break;
    case eProcess_VersionNumberRequest:
        sendRequest(eCmd_VersionNumber);
        break;
    default:
        break;
    }
}

bool CommandManager::reportDone(bool error, int reqId)
{
    // A failure ends the task before it is reported: the receiver may run an event loop (a message
    // box) while it handles the report, and a late reply must then find nothing to resume.
    if (error) {
        stopAllTimers();
        enterProcess(eProcess_None);
    }
    // Read after the failure's own enterProcess above, so that only moves made while the report is
    // out make a difference.
    const int changes = stateChanges;
    int result = 0;
    // The receiver asks for another try by writing 1 to result. It can do so only during the emit,
    // because result lives on this stack; without it, a failure leaves the engine in
    // eProcess_None.
    emit commandDone(error, reqId, &result);
    if (!error || result != 1)
        return stateChanges == changes;

    switch (reqId) {
    // A failed checksum repeats the current area, not the whole update. currentArea counts from 1,
    // so area 3 uses index 2, and progress falls back to that area's offset, or to 0 if the list
    // has none.
    case eCmd_ChecksumNotify: {
        const int index = currentArea > 0 ? currentArea - 1 : 0;
        progress = areaOffsets.value(index);
        currentSector = 0;
        statusRetries = 2;
        enterProcess(eProcess_UpdateAreaSettingRequest);
        break;
    }
    case eCmd_UpdateModeEntry:
    case eCmd_Restart:
        break;
    case eCmd_VersionNumber:
    case eCmd_PortSearch:
    case eCmd_ModelName:
    case eCmd_MetaDataTransmit:
    case eCmd_UpdateAreaSetting:
    case eCmd_UpdateDataTransmit:
    case eCmd_UpdateAreaStatus:
    case eCmd_SectorEraseAndUpdate:
    case eCmd_CompoundMetaDataTransmit:
    case eCmd_SectorErase:
    case eCmd_SectorUpdate:
        // Starts over from the update-mode entry. startTask counts a change, so the return below
        // is false and the caller that failed goes no further.
        startTask(eTask_Update);
        break;
    default:
        break;
    }
    return stateChanges == changes;
}

// ---- guards

void CommandManager::startTimeOut1(int cmd, int milliseconds)
{
    qCDebug(lcTrace, "  startTimeOut1 : id=%d time=%d", lastCmd, milliseconds);
    // timer1 guards one command at a time: a new guard replaces the old one, and a late reply to
    // the earlier command no longer stops it.
    timer1Cmd = cmd;
    timer1.stop();
    timer1.start(scaled(milliseconds));
}

void CommandManager::startTimeOut2()
{
    qCDebug(lcTrace, "  startTimeOut2 : id=%d time=%d", lastCmd, kUpdateModeEntryTime);
    timer2Cmd = eCmd_UpdateModeEntry;
    timer2.stop();
    timer2.start(scaled(kUpdateModeEntryTime));
}

void CommandManager::slotTimeOut1()
{
    qCDebug(lcTrace, "slotTimeOut : %d\n", lastCmd);
    stopAllTimers();
    switch (timer1Cmd) {
    case eCmd_None:
    case eCmd_UpdateModeEntry:
    case eCmd_PortSearch:
    case eCmd_Restart:
        break;
    case eCmd_VersionNumber:
        // A device found early may be listed before it listens, so while the slack lasts the
        // request is sent again, with a fresh guard, instead of failing.
        if (currentProcess == eProcess_VersionNumberRequest && extendsGuard(kReplyTime)) {
            enterProcess(eProcess_VersionNumberRequest);
            break;
        }
        handleNotification(timer1Cmd, kStatusTimedOut);
        break;
    default:
        handleNotification(timer1Cmd, kStatusTimedOut);
        break;
    }
}

void CommandManager::slotTimeOut2()
{
    qCDebug(lcTrace, "slotTimeOut2 : %d\n", lastCmd);
    stopAllTimers();
    if (timer2Cmd == eCmd_UpdateModeEntry)
        handleNotification(eCmd_UpdateModeEntry, kStatusTimedOut);
}

void CommandManager::slotTimeOut3()
{
    enterProcess(eProcess_PortSearch);
}

void CommandManager::stopPoll()
{
    // Clearing the kind along with the timer keeps handleDeviceChange from making another attempt
    // once the search is over.
    pollKind = 0;
    if (pollTimerId != 0) {
        killTimer(pollTimerId);
        pollTimerId = 0;
    }
}

void CommandManager::startPortSearchPoll()
{
    lastCmd = eCmd_PortSearch;
    stopPoll();
    // A restart's search that its device's return started early keeps the schedule its delay set.
    searchScheduleStart = std::max(searchScheduleStart, now());
    ++pollStarts;
    pollKind = eCmd_PortSearch;
    pollRetries = kPortSearchAttempts;
    // The first tick comes after a full interval, so entering the process makes no attempt by
    // itself.
    pollTimerId = startTimer(scaled(kPortSearchInterval), Qt::PreciseTimer);
}

void CommandManager::startModelNamePoll()
{
    lastCmd = eCmd_ModelName;
    stopPoll();
    ++pollStarts;
    pollKind = eCmd_ModelName;
    pollRetries = kModelNameAttempts;
    pollTimerId = startTimer(scaled(kModelNameInterval), Qt::PreciseTimer);
}

// Leaves timer1Cmd and timer2Cmd as they are, because the time-out slots read them after calling
// this.
void CommandManager::stopAllTimers()
{
    timer1.stop();
    timer2.stop();
    restartTimer.stop();
    stopPoll();
}

void CommandManager::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != pollTimerId || pollTimerId == 0)
        return;
    // Both are copied before the request goes out, since a search that succeeds clears pollKind
    // and may lead to another poll within the same call.
    const int kind = pollKind;
    const int starts = pollStarts;
    if (kind == eCmd_ModelName || kind == eCmd_PortSearch)
        sendRequest(kind);
    // A search that found the port stopped this poll and reported; the next process may already
    // run a poll of its own, under a recycled timer id.
    if (pollStarts != starts || pollTimerId == 0)
        return;
    // Counted after the attempt: of five searches, the first four leave 4 to 1, and the fifth
    // reaches 0 and is reported as failed in the same tick.
    if (pollRetries > 0)
        --pollRetries;
    if (pollRetries != 0)
        return;
    if (kind == eCmd_ModelName && extendsGuard(kModelNameAttempts * kModelNameInterval)) {
        // Grants one more attempt at a time: the next tick sends, reaches 0 again and asks
        // extendsGuard anew, until the slack has run out.
        pollRetries = 1;
        return;
    }
    stopAllTimers();
    handleNotification(kind, kStatusTimedOut);
}

// The device's return made the search find it: the moment at which the polls alone would have
// found it, or none when they would have given up first.
void CommandManager::noteEarlySearch()
{
    const qint64 interval = std::max(1, scaled(kPortSearchInterval));
    const qint64 since = now() - searchScheduleStart;
    // Rounds up to the next tick of the schedule. With an interval of 3000, a start at 10000 and
    // the device found at 14000, 4000 ms make 2 ticks, hence 16000. A find before the start counts
    // as tick 1, or 13000; a sixth tick would lie beyond the attempts and gives -1.
    const qint64 ticks = since <= 0 ? 1 : (since + interval - 1) / interval;
    scheduledFindAt = ticks <= kPortSearchAttempts ? searchScheduleStart + ticks * interval : -1;
}

// A device listed before it listens gets every chance the polls alone would have given it.
bool CommandManager::extendsGuard(int guardMilliseconds) const
{
    // With a scheduled find at 16000 and a guard of 5000, requests may be repeated until 21000.
    // Without an early find the first time-out is final.
    return scheduledFindAt >= 0 && now() < scheduledFindAt + scaled(guardMilliseconds);
}

// ---- port search and identification

bool CommandManager::searchPort()
{
    qCDebug(lcTrace, "--- searchPort");
    closePort();
    return openPort();
}

// Opens the first listed device that passes three tests in turn: the chosen bus path, the identity
// of the device followed so far, and the lock. A device that is locked or refuses to open does not
// end the search, but a NoDevice result does.
bool CommandManager::openPort()
{
    closePort();
    // Reset on each search, so that a reason found earlier is not reported for this one.
    portFailure = S_OK;
    IUsbBulkPortService *service = port.service();
    if (!service)
        return false;

    otherDevicePath.clear();
    std::vector<ListedDevice> devices;
    if (!listDevices(service, Model::kVendorId, Model::kProductId, &devices))
        return false;
    for (const ListedDevice &device : devices) {
        const QString path = device.identity.location();
        // The chosen path is strict: a device with the followed serial number at another place is
        // passed over too, and is not noted in otherDevicePath.
        if (!devicePath.isEmpty() && path != devicePath)
            continue;
        if (!isSameDevice(followedPath, followedSerial, device.identity)) {
            otherDevicePath = path;
            continue;
        }
        if (!lockDevice(path))
            continue;
        const PortConnection::OpenResult result = port.openDevice(device.index, &portFailure);
        if (result == PortConnection::OpenResult::NoDevice)
            return false;
        if (result == PortConnection::OpenResult::Opened) {
            follow(device.identity);
            break;
        }
    }
    // While another updater's device re-enumerates it is not listed, yet it is not free either.
    if (!port.isPortOpen() && portFailure == S_OK && deviceLock && deviceLock->heldPath().isEmpty()
        && DeviceLock::heldByUpdater(devicePath))
        portFailure = kInUseByUpdater;
    return port.isPortOpen();
}

bool CommandManager::lockDevice(const QString &path)
{
    if (!deviceLock)
        return true;
    switch (deviceLock->acquire(path)) {
    case DeviceLock::Result::Acquired:
        return true;
    case DeviceLock::Result::HeldByUpdater:
        portFailure = kInUseByUpdater;
        return false;
    case DeviceLock::Result::HeldByOther:
        portFailure = kLockHeldByOther;
        lockHolder = deviceLock->holderText();
        lockFile = DeviceLock::lockFilePath(path);
        return false;
    case DeviceLock::Result::Unavailable:
        // Said once: every search of the run would find the same.
        if (deviceLock->problem() != lockProblem) {
            lockProblem = deviceLock->problem();
            emit lockUnavailable(lockProblem);
        }
        return true;
    }
    return true;
}

bool CommandManager::isSameDevice(const QString &place, const QByteArray &serial, const DeviceIdentity &device)
{
    if (place.isEmpty())
        return true;
    // An empty serial number is no match, or two devices that report none would pass for the same
    // one at different places.
    const bool sameSerial = !serial.isEmpty() && device.serialNumber == serial;
    // For a device followed at 1-1.4 with serial A, a device at 1-1.4 passes with A or with no
    // serial and fails with B, while one at 1-2 passes only with A.
    if (device.location() == place)
        return sameSerial || serial.isEmpty() || device.serialNumber.isEmpty();
    return sameSerial;
}

void CommandManager::follow(const DeviceIdentity &device)
{
    const QString path = device.location();
    if (!followedPath.isEmpty() && path != followedPath)
        qCDebug(lcTrace, "--- the device moved from %s to %s", qPrintable(followedPath), qPrintable(path));
    followedPath = path;
    // The place moves with the device, but the first serial number known is kept, as it is what
    // recognises the device after a move. If the first opening gave none, a later one can still
    // fill it in.
    if (followedSerial.isEmpty())
        followedSerial = device.serialNumber;
}

void CommandManager::closePort()
{
    port.closePort();
}

void CommandManager::handlePortSearch(bool ok)
{
    qCDebug(lcTrace, "<--- notify -- eProcess_PortSearch task%d", task + 1);
    if (!ok) {
        const QString other = otherDevicePath.isEmpty() || followedPath.isEmpty()
                                      ? QString()
                                      : QStringLiteral("the KT48xvLQ at %1 is not known to be the same device and "
                                                       "was left alone")
                                                .arg(otherDevicePath);
        // By now areas may have been written, so the failure is worded as an update that was not
        // confirmed and not as a plain search failure.
        if (task == eTask_Restart) {
            failUnconfirmed(eCmd_PortSearch,
                            other.isEmpty() ? QStringLiteral("it did not come back after its restart")
                                            : QStringLiteral("it did not come back at %1 after its restart, and %2")
                                                      .arg(followedPath, other));
            return;
        }
        if (!other.isEmpty())
            cause = QStringLiteral("The KT48xvLQ at %1 did not come back from its restart into update mode; %2.")
                            .arg(followedPath, other);
        qCDebug(lcTrace, "         --- NG");
        reportDone(true, eCmd_PortSearch);
        return;
    }
    qCDebug(lcTrace, "         --- OK");
    if (!reportDone(false, eCmd_PortSearch))
        return;
    // An update first makes sure of the model name and the update-mode entry. The other tasks go
    // straight to the versions, which for a restart decide the verdict.
    if (task == eTask_Update)
        enterProcess(eProcess_ModelNameRequest);
    else if (task == eTask_Identify || task == eTask_Restart)
        enterProcess(eProcess_VersionNumberRequest);
}

void CommandManager::handleModelName(int cmd, bool ok)
{
    if (!ok) {
        qCDebug(lcTrace, "         --- NG");
        // The other guard of this process would otherwise report the same failure again.
        stopAllTimers();
        reportDone(true, eCmd_ModelName);
        return;
    }
    if (cmd == eCmd_ModelName) {
        entryFlags |= 1;
        qCDebug(lcTrace, "<--- notify -- eCmd_ModelName");
    } else {
        entryFlags |= 2;
        qCDebug(lcTrace, "<--- notify -- eCmd_UpdateModeEntry");
    }
    // Bit 1 stands for the model name's reply and bit 2 for the update-mode entry. 1 alone keeps
    // waiting for the entry, 3 goes on, and 2 alone, an entry reported before any model name, is a
    // failure. At 3 both guards are already stopped, as customEvent stopped each on its reply.
    if (entryFlags == 3) {
        enterProcess(eProcess_VersionNumberRequest);
    } else if (entryFlags == 2) {
        qCDebug(lcTrace, "         --- NG");
        stopAllTimers();
        reportDone(true, eCmd_ModelName);
    }
}

void CommandManager::handleVersionNumber(bool ok)
{
    // A request sent again may be answered twice; the restart's verdict stands once it is given.
    if (task == eTask_Restart && restartConcluded)
        return;
    if (task == eTask_Restart) {
        const QString doubt = ok ? restartDoubt() : QStringLiteral("it did not report its versions");
        if (!doubt.isEmpty()) {
            failUnconfirmed(eCmd_VersionNumber, doubt);
            return;
        }
        // Set before the report, so that a second answer handled in a receiver's nested event loop
        // already finds the verdict given.
        restartConcluded = true;
        // Cleared only once restartDoubt has nothing to object. After a failed check the record
        // stays, and the next identification then has all areas selected.
        if (updateRecord)
            updateRecord->setUnfinished(recordedPath, recordedSerial, false);
    }
    // Looked up before the report, because a receiver may call selectAreasToUpdate from it, and
    // that depends on this flag.
    if (task == eTask_Identify && ok)
        unconfirmedBefore = updateRecord && updateRecord->isUnfinished(followedPath, followedSerial);
    if (!ok) {
        qCDebug(lcTrace, "         --- NG");
        reportDone(true, eCmd_VersionNumber);
        return;
    }
    qCDebug(lcTrace, "<--- notify -- eCmd_VersionNumber");
    if (!reportDone(false, eCmd_VersionNumber))
        return;
    if (task == eTask_Update)
        beginTransfer();
}

// What keeps the restarted device from confirming the update: no sign that it restarted, or an
// area written in this run whose version it does not report as the image's. Empty when it
// confirms it.
QString CommandManager::restartDoubt() const
{
    // Without notices a departure cannot be seen, so its absence proves nothing and only the
    // versions are checked.
    if (notices && !restartSeen)
        return QStringLiteral("it did not restart");
    const QList<DeviceAreaVersion> reported = deviceAreaVersions();
    for (const int index : writtenAreas) {
        const UFAreaData *area = areaAt(index);
        if (!area)
            continue;
        const auto entry = std::find_if(reported.cbegin(), reported.cend(),
                                        [area](const DeviceAreaVersion &e) { return e.name == area->areaName; });
        if (entry == reported.cend() || entry->version.isEmpty())
            return QStringLiteral("it reports no version for %1").arg(area->areaName);
        if (!sameVersion(entry->version, area->version))
            return QStringLiteral("it reports %1 %2 where %3 was written")
                    .arg(area->areaName, printableText(entry->version), area->version);
    }
    return QString();
}

bool CommandManager::sameVersion(const QString &a, const QString &b)
{
    int aMajor = 0, aMinor = 0, bMajor = 0, bMinor = 0;
    // Compares the parsed numbers, not the texts. If either side cannot be read the result is
    // false, so restartDoubt counts it as a mismatch.
    return parseVersion(a, &aMajor, &aMinor) && parseVersion(b, &bMajor, &bMinor) && aMajor == bMajor
           && aMinor == bMinor;
}

void CommandManager::failUnconfirmed(int cmd, const QString &why)
{
    // Set before reportDone, whose receiver may ask for failureCause while it handles the report.
    cause = QStringLiteral("The firmware was written, but the device did not confirm it: %1. Run the update again "
                           "to finish it.")
                    .arg(why);
    qCDebug(lcTrace, "         --- NG");
    reportDone(true, cmd);
}

void CommandManager::selectAreasToUpdate()
{
    int count = 0;
    // Bounded by both counts: areas listed beyond areaCount are left alone, and a list shorter
    // than areaCount is not read past its end.
    for (int i = 0; i < image.data.areas.size() && i < int(image.data.areaCount); ++i) {
        UFAreaData *area = image.data.areas.at(i);
        // Any one reason is enough. An unconfirmed earlier update overrides matching versions,
        // because the device may hold areas from an update that never finished.
        area->selected = writeAllAreas || unconfirmedBefore || areaNeedsUpdate(i);
        if (area->selected)
            ++count;
    }
    compound = count > 1 ? 1 : 0;
    recomputeTotals();
}

bool CommandManager::anyAreaSelected() const
{
    for (int i = 0; i < image.data.areas.size() && i < int(image.data.areaCount); ++i) {
        if (image.data.areas.at(i)->selected)
            return true;
    }
    return false;
}

bool CommandManager::areaNeedsUpdate(int areaIndex) const
{
    const UFAreaData *area = areaAt(areaIndex);
    if (!area || area->version.isEmpty())
        return false;

    QMutexLocker locker(&deviceVersionsLock);
    for (const DeviceAreaVersion &entry : deviceVersions) {
        if (entry.name != area->areaName)
            continue;
        // The device knows the area but gives no version for it, so it is written.
        if (entry.version.isEmpty())
            return true;
        int imageMajor = 0, imageMinor = 0, deviceMajor = 0, deviceMinor = 0;
        if (!parseVersion(area->version, &imageMajor, &imageMinor)
            || !parseVersion(entry.version, &deviceMajor, &deviceMinor))
            return false;
        // Any difference counts, not only a newer image: a device at 1.5 is written with an image
        // at 1.4. Versions that cannot be read on either side leave the area unselected.
        return imageMajor != deviceMajor || imageMinor != deviceMinor;
    }
    // An area the device does not list is not written on the strength of versions; only the two
    // overrides in selectAreasToUpdate still select it.
    return false;
}

bool CommandManager::parseVersion(const QString &text, int *major, int *minor)
{
    return parseFirmwareVersion(text, major, minor);
}
