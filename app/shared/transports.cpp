/*
 * Picks from the registered transports those a program offers, keeping their order.
 */
#include "transports.h"

#include "registeredtransports.h"

namespace Transports {

namespace {

QList<TransportKind> offeredBy(Program program)
{
    QList<TransportKind> kinds;
    for (const Registered &transport : kRegistered) {
        // Tested bit by bit: CommandLine | Dialog is 3, and 3 & 4 is 0, so SimulatorDialog skips
        // it.
        if (transport.programs & program)
            kinds << transport.kind();
    }
    return kinds;
}

} // namespace

QList<TransportKind> commandLine()
{
    return offeredBy(CommandLine);
}

QList<TransportKind> dialog()
{
    return offeredBy(Dialog);
}

QList<TransportKind> simulatorDialog()
{
    return offeredBy(SimulatorDialog);
}

} // namespace Transports
