#pragma once

// The commands the updater exchanges with the device. Both the message tables and the update
// engine speak in these numbers; 0 stands for no command.
enum CommandId {
    eCmd_None = 0,
    eCmd_VersionNumber = 1,
    eCmd_UpdateModeEntry = 2,
    eCmd_PortSearch = 3,
    eCmd_ModelName = 4,
    eCmd_MetaDataTransmit = 5,
    eCmd_UpdateAreaSetting = 6,
    eCmd_UpdateDataTransmit = 7,
    eCmd_UpdateAreaStatus = 8,
    eCmd_SectorEraseAndUpdate = 9,
    eCmd_ChecksumNotify = 10,
    eCmd_Restart = 11,
    eCmd_CompoundMetaDataTransmit = 12,
    eCmd_SectorErase = 13,
    eCmd_SectorUpdate = 14,
};
