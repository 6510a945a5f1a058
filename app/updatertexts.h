#pragma once

#include "engine/updateflow.h"

#include <QString>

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
inline constexpr char kCauseMidiPortInUse[] =
        "The KT48xvLQ could not be opened: another program has its MIDI port open (--verbose names it). End "
        "that program, then try again, or take the port from it with --usb-take-midi-port.";
inline constexpr char kCauseOtherUpdater[] =
        "The KT48xvLQ is in use by another updater. Wait until its update has ended, then try again.";

// Another program that holds a device's lock file, named by DeviceLock::holderText() where the
// system shows it: "another program, flock (PID 1234),".
inline QString lockHolderPhrase(const QString &holder)
{
    return holder.isEmpty() ? QStringLiteral("another program") : QStringLiteral("another program, %1,").arg(holder);
}

// The device lock cannot be used: the run goes on without it.
inline QString lockWarning(const QString &problem)
{
    return QStringLiteral("Warning: %1, so this run goes on without the device lock. Start no other updater "
                          "for this KT48xvLQ until it has ended.")
            .arg(problem);
}

// The cause to tell for why a device was found but not opened; empty when there is none to tell.
// lockHolder and lockFile are the flow's, for a lock another program holds.
inline QString portFailureCause(UpdateFlow::OpenFailure failure, const QString &lockHolder, const QString &lockFile)
{
    switch (failure) {
    case UpdateFlow::OpenFailure::OtherUpdater:
        return QString::fromLatin1(kCauseOtherUpdater);
    case UpdateFlow::OpenFailure::LockHeld:
        return QStringLiteral("The KT48xvLQ could not be opened: %1 holds its lock file %2. End that program, then "
                              "try again.")
                .arg(lockHolderPhrase(lockHolder), lockFile);
    case UpdateFlow::OpenFailure::NoPermission:
        return QString::fromLatin1(kCauseNoAccess);
    case UpdateFlow::OpenFailure::InUse:
        return QString::fromLatin1(kCauseBusy);
    case UpdateFlow::OpenFailure::NoUsableInterface:
        return QString::fromLatin1(kCauseNoUsableInterface);
    case UpdateFlow::OpenFailure::MidiPortInUse:
        return QString::fromLatin1(kCauseMidiPortInUse);
    case UpdateFlow::OpenFailure::None:
        break;
    }
    return QString();
}

} // namespace UpdaterTexts
