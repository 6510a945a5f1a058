#include "usbenvironment.h"

#include "usb/usbdriver.h"

#include <cstdio>

UsbEnvironment::UsbEnvironment() = default;

UsbEnvironment::~UsbEnvironment() = default;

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
