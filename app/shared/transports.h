#pragma once

#include "transportkit/transport.h"

// The transports each program offers, as the top-level CMakeLists.txt registers them, each with
// one kt_transport() line; each program's default is the first of its list.
namespace Transports {

enum Program { CommandLine = 1, Dialog = 2, SimulatorDialog = 4 };

struct Registered
{
    TransportKind (*kind)();
    int programs; // Program flags
};

// kt48xvlq-update: USB by default, the simulator, or a replay.
QList<TransportKind> commandLine();
// kt48xvlq-updater: USB only, so that nothing but the real device is ever updated from it.
QList<TransportKind> dialog();
// kt48xvlq-updater-sim: the simulator, or a replay.
QList<TransportKind> simulatorDialog();

} // namespace Transports
