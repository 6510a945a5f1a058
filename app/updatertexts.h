#pragma once

#include "platform/com.h"
#include "port/portfailure.h"

#ifndef KT_VERSION
#error "KT_VERSION must hold the program version (the project's VERSION)"
#endif

// The fixed texts both front ends show: the application title and the message table, picked by
// index. Entries 9, 12, 16 and 17 are kept in their places although nothing shows them.
namespace UpdaterTexts {

inline constexpr char kAppTitle[] = "KT48xvLQ Firmware Updater";
inline constexpr char kProgramVersion[] = KT_VERSION;
inline constexpr char kFirmwareResource[] = ":/KT48xvLQ_main_V104.udf";
inline constexpr char kIconResource[] = ":/icon.png";
inline constexpr char kCopyright[] =
        "Copyright (C) 2026 the KT48xvLQ Firmware Updater developers. All rights reserved.";

enum Message {
    MsgNotDetected = 0,
    MsgInstallDriver = 1,
    MsgLatestInstalled = 2,
    MsgNoVersion = 3,
    MsgUpdateFailed = 4,
    MsgUpdateCompleted = 5,
    MsgStarting = 6,
    MsgRebooting = 7,
    MsgExecuting = 8,
    MsgToBeUpdated = 9,
    MsgUpdating = 10,
    MsgUpdated = 11,
    MsgSearchingPort = 12,
    MsgCompleted = 13,
    MsgPleaseWait = 14,
    MsgDataCorrupted = 15,
    MsgIniNotFound = 16,
    MsgInvalidIni = 17,
    MessageCount = 18,
};

inline constexpr const char *kMessages[MessageCount] = {
    "Error: KT is not detected.\nPlease check the connection and reboot this software.",
    "Please install Talvik Orlenz USB Driver.",
    "The latest firmware is already installed.",
    "",
    "Error: Update failed.\nPlease check the connection and reboot this software,\nThen try again.",
    "Update is completed.",
    "Starting...",
    "Rebooting...",
    "Executing...",
    " to be updated.",
    " updating...",
    " updated.",
    "Searching Port...",
    "Completed!",
    "Please wait until the update process is complete.",
    "Error: Update data is corrupted.",
    "Firmware.ini not found.",
    "Invalid FirmUpdater.ini.",
};

// Why a device of the model could not be opened. The dialog tells it beneath MsgNotDetected and
// the command line instead of it, so it must read well after that message as well as alone.
inline constexpr char kCauseNoAccess[] =
        "The KT48xvLQ could not be opened: this user may not open it. Install the udev rule that comes "
        "with this program, then unplug the device and plug it in again.";
inline constexpr char kCauseBusy[] =
        "The KT48xvLQ could not be opened: another program is using it. Close that program, then try again.";
inline constexpr char kCauseNoUsableInterface[] =
        "The KT48xvLQ could not be opened: no interface of it speaks MIDI in a form this program knows. "
        "kt48xvlq-update devices --verbose shows its interfaces; choose one with --usb-interface.";
inline constexpr char kCauseOtherUpdater[] =
        "The KT48xvLQ is in use by another updater. Wait until its update has ended, then try again.";

// The cause to tell for the engine's portOpenFailure(); null when there is none to tell.
inline const char *portFailureCause(HRESULT failure)
{
    // Another updater's lock is the engine's own finding, not a driver's.
    if (failure == HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION))
        return kCauseOtherUpdater;
    switch (PortFailures::causeOf(failure)) {
    case PortFailure::NoPermission:
        return kCauseNoAccess;
    case PortFailure::InUse:
        return kCauseBusy;
    case PortFailure::NoUsableInterface:
        return kCauseNoUsableInterface;
    default:
        return nullptr;
    }
}

} // namespace UpdaterTexts
