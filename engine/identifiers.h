#pragma once

#include "messages/commandid.h"

// The steps of the engine's tasks; each process issues one command and waits for its outcome.
enum ProcessId {
    eProcess_None = 0,
    eProcess_UpdateModeEntryRequest = 1,
    eProcess_PortSearch = 2,
    eProcess_ModelNameRequest = 3,
    eProcess_VersionNumberRequest = 4,
    eProcess_MetaDataTransmit = 5,
    eProcess_UpdateAreaSettingRequest = 6,
    eProcess_UpdateDataTransmit = 7,
    eProcess_UpdateAreaStatus = 8,
    eProcess_SectorEraseAndUpdateRequest = 9,
    eProcess_ChecksumNotify = 10,
    eProcess_RestartRequest = 11,
    eProcess_CompoundMetaDataTransmit = 12,
    eProcess_SectorEraseRequest = 13,
    eProcess_SectorUpdateRequest = 14,
};

// What the front end asks the engine to do.
enum TaskKind {
    eTask_Identify = 0,
    eTask_Update = 1,
    eTask_Restart = 2,
};

// An outcome's status: 0 success, anything else failure; an expired guard reports this.
constexpr int kStatusTimedOut = 255;
// The outcome of a reply that cannot be read (a length its command's replies never have). The
// device's own statuses are 7-bit, so neither of these can come from it.
constexpr int kStatusMalformed = 254;
