#include "transports.h"

#include "sim/simtransport.h"
#include "usb/usbtransport.h"

namespace Transports {

QList<TransportKind> commandLine()
{
    return {UsbTransport::kind(), SimTransport::kind()};
}

QList<TransportKind> dialog()
{
    return {UsbTransport::kind()};
}

QList<TransportKind> simulatorDialog()
{
    return {SimTransport::kind()};
}

} // namespace Transports
