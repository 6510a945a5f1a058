#include "transports.h"

#include "replay/replaytransport.h"
#include "sim/simtransport.h"
#include "usb/usbtransport.h"

namespace Transports {

QList<TransportKind> commandLine()
{
    return {UsbTransport::kind(), SimTransport::kind(), ReplayTransport::kind()};
}

QList<TransportKind> dialog()
{
    return {UsbTransport::kind()};
}

QList<TransportKind> simulatorDialog()
{
    return {SimTransport::kind(), ReplayTransport::kind()};
}

} // namespace Transports
