/*
 * Turns the command line into an installed USB driver, then hands the dialog what it needs from
 * it. prepare() has to succeed first: it checks the arguments, keeps the image path, and builds
 * and installs the driver. dialogCreated() then passes on the device lock and that path. The
 * driver and the lock belong to this object, so it has to outlive the dialog's use of them.
 */
#include "usbenvironment.h"

#include "updaterdlg.h"

#include "image/updatefile.h"
#include "usb/usbdriver.h"

#include <cstdio>

UsbEnvironment::UsbEnvironment() = default;

// Defaulted here rather than in the header, where UsbDriver is only declared: unique_ptr needs the
// complete type to delete it.
UsbEnvironment::~UsbEnvironment() = default;

QString UsbEnvironment::helpText() const
{
    return QStringLiteral(
            "Usage: kt48xvlq-updater [-r [-q]] [options]\n"
            "The KT48xvLQ Firmware Updater: finds the KT48xvLQ on USB, shows the firmware version of\n"
            "each of its areas and writes the areas the carried image updates. With several devices\n"
            "attached it uses the first; kt48xvlq-update chooses among them.\n\n"
            "  -r                          start the update by itself once it is needed\n"
            "  -q, --quit-when-done        with -r: close once the run has ended, saying how it\n"
            "                              ended on standard error unless the update completed\n"
            "  --verbose                   show every request and reply on standard error\n"
            "  --device-log FILE           write every message between updater and device to FILE\n"
            "  --image FILE                write the update data FILE instead of the built-in image\n"
            "  --usb-interface N[:midi|:raw]\n"
            "                              speak to the device on USB interface N only\n"
            "  -h, --help                  show this text\n"
            "  --version                   show the program's version\n\n"
            "Exit codes: 0 handed over to the copy already running, or --help or --version; 1 the\n"
            "dialog ran and was closed, whether the update completed, failed or was not needed; 2 an\n"
            "argument refused, or no desktop session to show the dialog in.\n");
}

bool UsbEnvironment::prepare(const QStringList &arguments, int *exitCode)
{
    QString logPath;
    QString interface;
    UsbLayout::InterfaceChoice choice;
    QString image;
    for (int i = 1; i < arguments.size(); ++i) {
        bool missing = false;
        QString error;
        if (takeOptionValue(arguments, &i, QStringLiteral("--device-log"), &logPath, &missing)) {
            if (missing || logPath.isEmpty())
                error = QStringLiteral("--device-log needs a file name");
        } else if (takeOptionValue(arguments, &i, QStringLiteral("--usb-interface"), &interface, &missing)) {
            if (missing || !UsbLayout::parseInterfaceChoice(interface.toStdString(), &choice))
                error = QStringLiteral("--usb-interface needs N, N:midi or N:raw, N an interface number");
        } else if (takeOptionValue(arguments, &i, QStringLiteral("--image"), &image, &missing)) {
            // The file is tried now, so that a bad one is refused before a driver is made; an
            // empty result from unreadable() means it passed.
            error = missing || image.isEmpty() ? QStringLiteral("--image needs a file name") : UpdateFile::unreadable(image);
        } else if (!isDialogSwitch(arguments.at(i))) {
            // --simulate, say, must never end in an update of the real device.
            error = unknownArgument(arguments.at(i));
        }
        // The first error ends the start with code 2, as helpText() promises; later arguments are
        // not looked at.
        if (!error.isEmpty()) {
            std::fprintf(stderr, "kt48xvlq-updater: %s\n", qPrintable(error));
            *exitCode = 2;
            return false;
        }
    }
    m_imagePath = image;
    m_driver = std::make_unique<UsbDriver>(logPath);
    m_driver->setInterfaceChoice(choice);
    // This check runs without --device-log too, so a driver given an empty path has to report true
    // here, or the program could not start.
    if (!m_driver->logFileOpen()) {
        std::fprintf(stderr, "kt48xvlq-updater: cannot write the device log %s\n", qPrintable(logPath));
        *exitCode = 2;
        return false;
    }
    // Without USB access the engine finds no driver and the dialog says so.
    if (!m_driver->isAvailable())
        std::fprintf(stderr, "kt48xvlq-updater: %s\n", qPrintable(m_driver->failure()));
    // Installed last, so that a refused argument or log file leaves no driver service behind; on
    // success exitCode stays untouched.
    m_driver->install();
    return true;
}

void UsbEnvironment::dialogCreated(UpdaterDlg *dialog)
{
    // A USB device is shared by every process on the machine; a simulated one is not.
    dialog->setDeviceLock(&m_deviceLock);
    // An empty path means that no --image was given, and the dialog keeps to the built-in image.
    if (!m_imagePath.isEmpty())
        dialog->setImagePath(m_imagePath);
}
