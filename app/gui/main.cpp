// kt48xvlq-updater: the firmware updater dialog, reaching the device through the USB driver.
#include "transportenvironment.h"
#include "updaterapp.h"

#include "app/shared/transports.h"

// The environment lives on this stack frame, so the pointer handed to runUpdater stays valid until
// that call returns. Its result becomes the exit status of the process.
int main(int argc, char *argv[])
{
    TransportEnvironment environment(
            QStringLiteral("kt48xvlq-updater"),
            QStringLiteral("The KT48xvLQ Firmware Updater: finds the KT48xvLQ on USB, shows the firmware version of\n"
                           "each of its areas and writes the areas the carried image updates. With several devices\n"
                           "attached it uses the first; kt48xvlq-update chooses among them."),
            Transports::dialog());
    return runUpdater(argc, argv, &environment);
}
