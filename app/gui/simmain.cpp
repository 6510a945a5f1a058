// kt48xvlq-updater-sim: the firmware updater dialog with a simulated driver and device attached.
#include "simenvironment.h"
#include "updaterapp.h"

int main(int argc, char *argv[])
{
    SimEnvironment environment;
    return runUpdater(argc, argv, &environment);
}
