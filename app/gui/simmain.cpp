// kt48xvlq-updater-sim: the firmware updater dialog with a simulated driver and device attached.
#include "transportenvironment.h"
#include "updaterapp.h"

#include "app/shared/transports.h"

int main(int argc, char *argv[])
{
    // The environment outlives the dialog, which runUpdater() makes and destroys before it
    // returns. The last argument limits which transports the command line can choose from.
    TransportEnvironment environment(
            QStringLiteral("kt48xvlq-updater-sim"),
            QStringLiteral("The KT48xvLQ Firmware Updater with a simulated driver and device attached.\n"
                           "By default the device reports BOOT V1.00, MAIN V1.03 and DICE V1.10, so the main\n"
                           "firmware needs an update."),
            Transports::simulatorDialog());
    return runUpdater(argc, argv, &environment);
}
