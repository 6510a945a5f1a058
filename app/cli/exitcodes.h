#pragma once

// Exit codes of kt48xvlq-update, distinct per kind of failure so scripts can tell them apart.
enum ExitCode {
    kExitOk = 0,
    kExitUpdateFailed = 1,
    kExitUsage = 2,
    kExitNoDriver = 3,
    kExitNoDevice = 4,
    kExitCorruptImage = 5,
};
