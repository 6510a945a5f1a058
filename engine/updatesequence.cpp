// The update of the selected areas: meta data, then per sector its setting, blocks, status and
// programming, then the area checksum.
#include "commandmanager.h"

#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "messages/trace.h"

void CommandManager::beginTransfer()
{
    countProgress = true;
    currentSector = 0;
    progress = 0;
    currentArea = firstSelectedArea();
    enterProcess(compound == 1 ? eProcess_CompoundMetaDataTransmit : eProcess_MetaDataTransmit);
}

void CommandManager::handleUpdateStep(int cmd, bool ok)
{
    switch (cmd) {
    case eCmd_CompoundMetaDataTransmit:
        if (compound != 1)
            return;
        if (!ok) {
            qCDebug(lcTrace, "         --- NG");
            reportDone(true, cmd);
            return;
        }
        qCDebug(lcTrace, "<--- notify -- eCmd_CompoundMetaDataTransmit");
        currentSector = 0;
        retries = 2;
        if (!reportDone(false, cmd))
            return;
        enterProcess(eProcess_MetaDataTransmit);
        return;

    case eCmd_MetaDataTransmit:
        if (!ok) {
            qCDebug(lcTrace, "         --- NG");
            reportDone(true, cmd);
            return;
        }
        qCDebug(lcTrace, "<--- notify -- eCmd_MetaDataTransmit");
        if (!reportDone(false, cmd))
            return;
        currentSector = 0;
        retries = 2;
        enterProcess(eProcess_UpdateAreaSettingRequest);
        return;

    case eCmd_UpdateAreaSetting: {
        if (!ok) {
            retry(eProcess_UpdateAreaSettingRequest, cmd);
            return;
        }
        qCDebug(lcTrace, "<--- notify -- eCmd_UpdateAreaSetting");
        retries = 2;
        currentBlock = 0;
        const UFAreaData *area = areaAt(currentArea - 1);
        const UFSector *sector = sectorAt(currentArea - 1, currentSector);
        areaSectors = area ? area->sectorCount : 0;
        // An area without sectors or a sector without blocks has nothing to wait for next.
        if (areaSectors <= 0 || !sector || sector->blockCount <= 0) {
            qCDebug(lcTrace, "         --- NG");
            reportDone(true, cmd);
            return;
        }
        const int blocks = sector->blockCount;
        if (!reportDone(false, cmd))
            return;
        sectorBlocks = blocks;
        enterProcess(eProcess_UpdateDataTransmit);
        return;
    }

    case eCmd_UpdateDataTransmit:
        if (!ok) {
            retry(eProcess_UpdateDataTransmit, cmd);
            return;
        }
        qCDebug(lcTrace, "<--- notify -- eCmd_UpdateDataTransmit");
        emit updateDataTransmitted(currentArea, currentSector, currentBlock);
        if (!reportDone(false, cmd))
            return;
        if (countProgress && progress < totalBlocks) {
            ++progress;
            emit progressValueChanged(progress);
        }
        ++currentBlock;
        retries = 2;
        enterProcess(currentBlock < sectorBlocks ? eProcess_UpdateDataTransmit : eProcess_UpdateAreaStatus);
        return;

    case eCmd_UpdateAreaStatus:
        if (!ok) {
            // The sector is sent again from its setting; its blocks were counted the first time.
            countProgress = false;
            qCDebug(lcTrace, "         --- NG");
            if (statusRetries > 0) {
                --statusRetries;
                enterProcess(eProcess_UpdateAreaSettingRequest);
            } else {
                reportDone(true, cmd);
            }
            return;
        }
        qCDebug(lcTrace, "<--- notify -- eCmd_UpdateAreaStatus");
        if (!reportDone(false, cmd))
            return;
        countProgress = true;
        if (isDiceArea(currentArea - 1)) {
            retries = 2;
            enterProcess(eProcess_SectorEraseRequest);
        } else {
            enterProcess(eProcess_SectorEraseAndUpdateRequest);
        }
        return;

    case eCmd_SectorEraseAndUpdate:
    case eCmd_SectorUpdate:
        if (!ok) {
            retry(cmd == eCmd_SectorUpdate ? eProcess_SectorUpdateRequest : eProcess_SectorEraseAndUpdateRequest, cmd);
            return;
        }
        qCDebug(lcTrace, cmd == eCmd_SectorUpdate ? "<--- notify -- eCmd_SectorUpdate"
                                             : "<--- notify -- eCmd_SectorEraseAndUpdate");
        if (!reportDone(false, cmd))
            return;
        ++currentSector;
        enterProcess(currentSector < areaSectors ? eProcess_UpdateAreaSettingRequest : eProcess_ChecksumNotify);
        return;

    case eCmd_SectorErase:
        if (!ok) {
            retry(eProcess_SectorEraseRequest, cmd);
            return;
        }
        qCDebug(lcTrace, "<--- notify -- eCmd_SectorErase");
        if (!reportDone(false, cmd))
            return;
        retries = 2;
        enterProcess(eProcess_SectorUpdateRequest);
        return;

    case eCmd_ChecksumNotify:
        if (!ok) {
            qCDebug(lcTrace, "         --- NG");
            reportDone(true, cmd);
            return;
        }
        writtenAreas.append(currentArea - 1);
        if (compound == 1 && currentArea < int(image.data.areaCount)) {
            currentArea = nextSelectedArea();
            if (currentArea <= int(image.data.areaCount)) {
                currentSector = 0;
                retries = 2;
                enterProcess(eProcess_MetaDataTransmit);
                return;
            }
        }
        reportDone(false, cmd);
        return;

    default:
        return;
    }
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
