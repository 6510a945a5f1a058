#pragma once

#include "driver/transport.h"

// Every transport is registered here, once: which programs offer it and which is each program's
// default (the first of its list).
namespace Transports {

// kt48xvlq-update: USB by default, the simulator, or a replay.
QList<TransportKind> commandLine();
// kt48xvlq-updater: USB only, so that nothing but the real device is ever updated from it.
QList<TransportKind> dialog();
// kt48xvlq-updater-sim: the simulator, or a replay.
QList<TransportKind> simulatorDialog();

} // namespace Transports
