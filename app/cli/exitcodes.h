#pragma once

// Exit codes of kt48xvlq-update, distinct per kind of failure so scripts can tell them apart.
enum ExitCode {
    kExitOk = 0,
    kExitUpdateFailed = 1,
    kExitUsage = 2,
    kExitNoDriver = 3,
    kExitNoDevice = 4,
    kExitCorruptImage = 5,
    kExitCannotOpen = 6, // a device is attached but this user may not open it, or it is in use
    // 7 is the replay transport's.
    kExitOlder = 8, // the image is older than the device's firmware and --allow-older was not given
};
