// kt48xvlq-updater: the firmware updater dialog, reaching the device through the USB driver.
#include "updaterapp.h"
#include "usbenvironment.h"

int main(int argc, char *argv[])
{
    UsbEnvironment environment;
    return runUpdater(argc, argv, &environment);
}
