// The update of the selected areas: meta data, then per sector its setting, blocks, status and
// programming, then the area checksum. Each step is a row of the table below.
#include "commandmanager.h"

#include "payloads.h"

#include "image/ufareadata.h"
#include "image/ufdata.h"
#include "image/ufsector.h"
#include "messages/bulkdump.h"
#include "messages/parameterchange.h"
#include "messages/trace.h"

// What a step's payload is built from.
struct StepInput
{
    const UFData &data;
    const UFAreaData *area;
    const UFSector *sector;
    int areaIndex;
    int block;
};

namespace {

constexpr int kAreaStatusTime = 30000;
constexpr int kChecksumTime = 30000;
// The budget of tries again that a step's success hands to the next one.
constexpr int kStepRetries = 2;

// Each builds its step's payload; false when the image has nothing to build it from.
bool metaData(const StepInput &in, ByteVector *payload)
{
    if (!in.area || in.area->header.isEmpty())
        return false;
    *payload = metaDataPayload(*in.area);
    return true;
}

bool compoundMetaData(const StepInput &in, ByteVector *payload)
{
    *payload = compoundMetaDataPayload(in.data);
    return true;
}

bool areaSetting(const StepInput &in, ByteVector *payload)
{
    if (!in.sector)
        return false;
    *payload = areaSettingPayload(*in.sector);
    return true;
}

bool dataBlock(const StepInput &in, ByteVector *payload)
{
    if (!in.sector || in.sector->data.isEmpty() || in.area->blockSize <= 0 || in.block >= in.sector->blockCount)
        return false;
    *payload = dataPayload(*in.sector, in.block, in.area->blockSize);
    return true;
}

bool sectorNumber(const StepInput &in, ByteVector *payload)
{
    if (!in.sector)
        return false;
    *payload = sectorNumberPayload(*in.sector);
    return true;
}

bool checksum(const StepInput &in, ByteVector *payload)
{
    *payload = checksumPayload(in.data, in.areaIndex);
    return true;
}

// Which of the sector's own times guard a step, on top of its fixed guard.
enum SectorTime { kErase = 1, kWrite = 2 };

// A step's next one when its success leaves the engine where it is, or a function decides.
constexpr int kStays = -1;

} // namespace

// One step of the update: what it sends, how long it waits, what a failure tries again and where
// a success goes.
struct CommandManager::UpdateStep
{
    enum Message { NoMessage, ParameterMessage, BulkMessage };

    int process;
    int command;
    // Traced on entry; the block step traces its sector and block instead.
    const char *processTrace;
    // Given the area index, the sector and the block, of which it prints what it names.
    const char *requestTrace;
    // Traced on success; none for the checksum.
    const char *notifyTrace;
    Message message;
    // The image has to have areas before this step's request goes out.
    bool needsArea;
    bool (*payload)(const StepInput &, ByteVector *);
    int guardTime; // 0: none
    int sectorTimes; // SectorTime flags
    // The step a failure enters, paid from budget; eProcess_None reports the failure.
    int onFailure;
    int CommandManager::*budget;
    // A success gives the next step a fresh budget; the programming steps pass theirs on.
    bool refillsBudget;
    // Where a success goes, unless then decides; kStays: nowhere.
    int next;
    // Runs between the success's trace and its report; false when it ended the step itself.
    bool (CommandManager::*before)();
    // Runs after the report and decides the next step.
    int (CommandManager::*then)();
    // Answered only in a compound update.
    bool compoundOnly;
};

const CommandManager::UpdateStep *CommandManager::findStep(int process)
{
    using M = CommandManager;
    using S = UpdateStep;
    // Each row: process, command, traces (entry, request, success);
    //           message, needs areas, payload, guard, sector times;
    //           failure's step and budget;
    //           refills the budget, next step, before the report, after it, compound only.
    static const UpdateStep steps[] = {
        {eProcess_CompoundMetaDataTransmit, eCmd_CompoundMetaDataTransmit,
         "\n*** process -- eProcess_CompoundMetaDataTransmit", "---> request -- eCmd_CompoundMetaDataTransmit",
         "<--- notify -- eCmd_CompoundMetaDataTransmit",
         S::BulkMessage, false, compoundMetaData, kReplyTime, 0,
         eProcess_None, nullptr,
         true, eProcess_MetaDataTransmit, nullptr, nullptr, true},
        {eProcess_MetaDataTransmit, eCmd_MetaDataTransmit,
         "\n*** process -- eProcess_MetaDataTransmit", "---> request -- eCmd_MetaDataTransmit area=%d",
         "<--- notify -- eCmd_MetaDataTransmit",
         S::BulkMessage, true, metaData, kReplyTime, 0,
         eProcess_None, nullptr,
         true, kStays, nullptr, &M::firstSector, false},
        {eProcess_UpdateAreaSettingRequest, eCmd_UpdateAreaSetting,
         "\n*** process -- eProcess_UpdateAreaSettingRequest------------------",
         "---> request -- eCmd_UpdateAreaSetting area=%d sector=%d", "<--- notify -- eCmd_UpdateAreaSetting",
         S::ParameterMessage, true, areaSetting, kReplyTime, 0,
         eProcess_UpdateAreaSettingRequest, &M::stepRetries,
         true, eProcess_UpdateDataTransmit, &M::startSector, nullptr, false},
        {eProcess_UpdateDataTransmit, eCmd_UpdateDataTransmit,
         nullptr, "---> request -- eCmd_UpdateDataTransmit area=%d sector=%d block=%d",
         "<--- notify -- eCmd_UpdateDataTransmit",
         S::BulkMessage, true, dataBlock, kReplyTime, 0,
         eProcess_UpdateDataTransmit, &M::stepRetries,
         true, kStays, &M::noteBlock, &M::nextBlock, false},
        // The device tells whether the sector arrived whole; a failure sends it again from its
        // setting, a few times a run.
        {eProcess_UpdateAreaStatus, eCmd_UpdateAreaStatus,
         "\n*** process -- eProcess_UpdateAreaStatus", "---> request -- eCmd_UpdateAreaStatus",
         "<--- notify -- eCmd_UpdateAreaStatus",
         S::NoMessage, false, nullptr, kAreaStatusTime, 0,
         eProcess_UpdateAreaSettingRequest, &M::statusRetries,
         true, kStays, nullptr, &M::programSector, false},
        {eProcess_SectorEraseAndUpdateRequest, eCmd_SectorEraseAndUpdate,
         "\n*** process -- eProcess_SectorEraseAndUpdateRequest", "---> request -- eCmd_SectorEraseAndUpdate",
         "<--- notify -- eCmd_SectorEraseAndUpdate",
         S::ParameterMessage, true, sectorNumber, 0, kErase | kWrite,
         eProcess_SectorEraseAndUpdateRequest, &M::stepRetries,
         false, kStays, nullptr, &M::nextSector, false},
        {eProcess_SectorEraseRequest, eCmd_SectorErase,
         "\n*** process -- eProcess_SectorEraseRequest", "---> request -- eCmd_SectorErase",
         "<--- notify -- eCmd_SectorErase",
         S::ParameterMessage, true, sectorNumber, 0, kErase,
         eProcess_SectorEraseRequest, &M::stepRetries,
         true, eProcess_SectorUpdateRequest, nullptr, nullptr, false},
        {eProcess_SectorUpdateRequest, eCmd_SectorUpdate,
         "\n*** process -- eProcess_SectorUpdateRequest", "---> request -- eCmd_SectorUpdate",
         "<--- notify -- eCmd_SectorUpdate",
         S::ParameterMessage, true, sectorNumber, 0, kWrite,
         eProcess_SectorUpdateRequest, &M::stepRetries,
         false, kStays, nullptr, &M::nextSector, false},
        {eProcess_ChecksumNotify, eCmd_ChecksumNotify,
         "\n*** process -- eProcess_ChecksumNotify", "---> request -- eCmd_ChecksumNotify",
         nullptr,
         S::ParameterMessage, false, checksum, kChecksumTime, 0,
         eProcess_None, nullptr,
         false, kStays, &M::finishArea, nullptr, false},
        // Sent without a guard: the device goes, and the port search that follows tells the outcome.
        {eProcess_RestartRequest, eCmd_Restart,
         "\n*** process -- eProcess_RestartRequest", "---> request -- eCmd_Restart",
         nullptr,
         S::ParameterMessage, false, nullptr, 0, 0,
         eProcess_None, nullptr,
         false, kStays, nullptr, nullptr, false},
    };
    for (const UpdateStep &step : steps) {
        if (step.process == process)
            return &step;
    }
    return nullptr;
}

void CommandManager::beginTransfer()
{
    countProgress = true;
    currentSector = 0;
    progress = 0;
    currentArea = firstSelectedArea();
    enterProcess(compound == 1 ? eProcess_CompoundMetaDataTransmit : eProcess_MetaDataTransmit);
}

void CommandManager::enterStep(const UpdateStep &step)
{
    if (step.processTrace)
        qCDebug(lcTrace, "%s", step.processTrace);
    else
        qCDebug(lcTrace, "\n*** process -- eProcess_UpdateDataTransmit sect=%d block=%d", currentSector, currentBlock);

    const int cmd = step.command;
    lastCmd = cmd;
    emit commandRequest(cmd);
    // A request that cannot be built fails at once, as a time-out does.
    if (step.needsArea && image.data.areas.isEmpty()) {
        failAtOnce(cmd);
        return;
    }
    const int areaIndex = currentArea > 0 ? currentArea - 1 : 0;
    const UFSector *sector = sectorAt(areaIndex, currentSector);
    qCDebug(lcTrace, step.requestTrace, areaIndex, currentSector, currentBlock);

    ByteVector payload;
    const StepInput input{image.data, areaAt(areaIndex), sector, areaIndex, currentBlock};
    if (step.payload && !step.payload(input, &payload)) {
        failAtOnce(cmd);
        return;
    }
    int guard = step.guardTime;
    if (step.sectorTimes != 0) {
        // The sector's times are in units of 100 ms. One stored as 0x8000 or more reads as negative
        // and cannot guard the wait, so the request is refused before anything goes out.
        const int eraseTime = sector ? qint16(sector->eraseTime) * 100 : -1;
        const int writeTime = sector ? qint16(sector->writeTime) * 100 : -1;
        const bool erases = step.sectorTimes & kErase;
        const bool writes = step.sectorTimes & kWrite;
        if ((erases && eraseTime < 0) || (writes && writeTime < 0)) {
            failAtOnce(cmd);
            return;
        }
        guard += (erases ? eraseTime : 0) + (writes ? writeTime : 0);
    }
    if (step.message == UpdateStep::ParameterMessage)
        paramChange->request(cmd, step.payload ? &payload : nullptr);
    else if (step.message == UpdateStep::BulkMessage)
        bulkDump->request(cmd, payload);
    if (step.guardTime != 0 || step.sectorTimes != 0)
        startTimeOut1(cmd, guard);
}

void CommandManager::handleUpdateStep(const UpdateStep &step, int cmd, bool ok)
{
    if (cmd != step.command || (step.compoundOnly && compound != 1))
        return;
    if (!ok) {
        // Sent again from an earlier step, the sector's blocks were counted the first time.
        if (step.onFailure != eProcess_None && step.onFailure != step.process)
            countProgress = false;
        qCDebug(lcTrace, "         --- NG");
        if (step.budget && this->*step.budget > 0) {
            --(this->*step.budget);
            enterProcess(step.onFailure);
        } else {
            reportDone(true, cmd);
        }
        return;
    }
    if (step.notifyTrace)
        qCDebug(lcTrace, "%s", step.notifyTrace);
    if (step.before && !(this->*step.before)())
        return;
    if (!reportDone(false, cmd))
        return;
    if (step.refillsBudget)
        stepRetries = kStepRetries;
    const int next = step.then ? (this->*step.then)() : step.next;
    if (next != kStays)
        enterProcess(next);
}

int CommandManager::firstSector()
{
    currentSector = 0;
    return eProcess_UpdateAreaSettingRequest;
}

// An area without sectors or a sector without blocks has nothing to wait for next.
bool CommandManager::startSector()
{
    currentBlock = 0;
    const UFAreaData *area = areaAt(currentArea - 1);
    const UFSector *sector = sectorAt(currentArea - 1, currentSector);
    areaSectors = area ? area->sectorCount : 0;
    if (areaSectors <= 0 || !sector || sector->blockCount <= 0) {
        qCDebug(lcTrace, "         --- NG");
        reportDone(true, eCmd_UpdateAreaSetting);
        return false;
    }
    sectorBlocks = sector->blockCount;
    return true;
}

bool CommandManager::noteBlock()
{
    emit updateDataTransmitted(currentArea, currentSector, currentBlock);
    return true;
}

int CommandManager::nextBlock()
{
    if (countProgress && progress < totalBlocks) {
        ++progress;
        emit progressValueChanged(progress);
    }
    ++currentBlock;
    return currentBlock < sectorBlocks ? eProcess_UpdateDataTransmit : eProcess_UpdateAreaStatus;
}

int CommandManager::programSector()
{
    countProgress = true;
    return isDiceArea(currentArea - 1) ? eProcess_SectorEraseRequest : eProcess_SectorEraseAndUpdateRequest;
}

int CommandManager::nextSector()
{
    ++currentSector;
    return currentSector < areaSectors ? eProcess_UpdateAreaSettingRequest : eProcess_ChecksumNotify;
}

// In a compound update the next selected area follows without a report; the last one's success
// is reported and ends the update.
bool CommandManager::finishArea()
{
    writtenAreas.append(currentArea - 1);
    if (compound == 1 && currentArea < int(image.data.areaCount)) {
        currentArea = nextSelectedArea();
        if (currentArea <= int(image.data.areaCount)) {
            currentSector = 0;
            stepRetries = kStepRetries;
            enterProcess(eProcess_MetaDataTransmit);
            return false;
        }
    }
    return true;
}

void CommandManager::recomputeTotals()
{
    computeTotals(true);
}

void CommandManager::computeTotals(bool selectedOnly)
{
    areaOffsets.clear();
    totalBlocks = 0;
    for (int i = 0; i < image.data.areas.size() && i < int(image.data.areaCount); ++i) {
        areaOffsets.append(totalBlocks);
        const UFAreaData *area = image.data.areas.at(i);
        if (selectedOnly && !area->selected)
            continue;
        for (int k = 0; k < area->sectorCount && k < area->sectors.size(); ++k)
            totalBlocks += area->sectors.at(k)->blockCount;
    }
}

int CommandManager::firstSelectedArea() const
{
    const int count = int(image.data.areaCount);
    if (count <= 0)
        return 1;
    for (int i = 0; i < count && i < image.data.areas.size(); ++i) {
        if (image.data.areas.at(i)->selected)
            return i + 1;
    }
    return count + 1;
}

int CommandManager::nextSelectedArea() const
{
    const int count = int(image.data.areaCount);
    for (int i = currentArea; i < count && i < image.data.areas.size(); ++i) {
        if (image.data.areas.at(i)->selected)
            return i + 1;
    }
    return count + 1;
}

bool CommandManager::isDiceArea(int areaIndex) const
{
    const UFAreaData *area = areaAt(areaIndex);
    return area && area->areaName.compare(QLatin1String("dice"), Qt::CaseInsensitive) == 0;
}

UFAreaData *CommandManager::areaAt(int areaIndex) const
{
    return areaIndex >= 0 && areaIndex < image.data.areas.size() ? image.data.areas.at(areaIndex) : nullptr;
}

UFSector *CommandManager::sectorAt(int areaIndex, int sectorIndex) const
{
    const UFAreaData *area = areaAt(areaIndex);
    return area && sectorIndex >= 0 && sectorIndex < area->sectors.size() ? area->sectors.at(sectorIndex) : nullptr;
}
