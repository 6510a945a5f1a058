// kt48xvlq-updater: the firmware updater dialog, with whatever driver service is installed.
#include "updaterapp.h"

int main(int argc, char *argv[])
{
    return runUpdater(argc, argv);
}
