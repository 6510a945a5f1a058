#include "usbenvironment.h"

#include "usb/usbdriver.h"

#include <cstdio>

UsbEnvironment::UsbEnvironment() = default;

UsbEnvironment::~UsbEnvironment() = default;

QString UsbEnvironment::helpText() const
{
    return QStringLiteral(
            "Usage: kt48xvlq-updater [-r] [options]\n"
            "The KT48xvLQ Firmware Updater: finds the KT48xvLQ on USB, shows the firmware version of\n"
            "each of its areas and writes the areas the carried image updates. With several devices\n"
            "attached it uses the first; kt48xvlq-update chooses among them.\n\n"
            "  -r                          start the update by itself once it is needed\n"
            "  --device-log FILE           write every message between updater and device to FILE\n"
            "  -h, --help                  show this text\n"
            "  --version                   show the program's version\n");
}

bool UsbEnvironment::prepare(const QStringList &arguments, int *exitCode)
{
    QString logPath;
    for (int i = 1; i < arguments.size(); ++i) {
        bool missing = false;
        if (takeOptionValue(arguments, &i, QStringLiteral("--device-log"), &logPath, &missing)
            && (missing || logPath.isEmpty())) {
            std::fputs("kt48xvlq-updater: --device-log needs a file name\n", stderr);
            *exitCode = 2;
            return false;
        }
    }
    m_driver = std::make_unique<UsbDriver>(logPath);
    if (!m_driver->logFileOpen()) {
        std::fprintf(stderr, "kt48xvlq-updater: cannot write the device log %s\n", qPrintable(logPath));
        *exitCode = 2;
        return false;
    }
    // Without USB access the engine finds no driver and the dialog says so.
    if (!m_driver->isAvailable())
        std::fprintf(stderr, "kt48xvlq-updater: %s\n", qPrintable(m_driver->failure()));
    m_driver->install();
    return true;
}
