#include "transports.h"

#include "replay/replaytransport.h"
#include "sim/simtransport.h"
#include "usb/usbtransport.h"

namespace Transports {

namespace {

enum Program { CommandLine = 1, Dialog = 2, SimulatorDialog = 4 };

struct Registered
{
    TransportKind (*kind)();
    int programs; // Program flags
};

// One line per transport, with the programs that offer it. In this order each program's first is
// its default.
const Registered kTransports[] = {
    {UsbTransport::kind, CommandLine | Dialog},
    {SimTransport::kind, CommandLine | SimulatorDialog},
    {ReplayTransport::kind, CommandLine | SimulatorDialog},
};

QList<TransportKind> offeredBy(Program program)
{
    QList<TransportKind> kinds;
    for (const Registered &transport : kTransports) {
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
