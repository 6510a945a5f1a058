/*
 * Turns the command line into a simulated driver and device for the updater dialog. prepare() lets
 * parseOptions() fill a SimConfig from the arguments and hands it to attach(), which builds a
 * SimDriver, checks its log file and installs it. A failure in either step goes to standard error
 * and gives exit code 2. The driver belongs to m_driver until the next attach() or the end of the
 * environment, so the environment must outlast the dialog that uses it.
 */
#include "simenvironment.h"

#include "sim/simdriver.h"

#include <cstdio>

SimEnvironment::SimEnvironment() = default;

// Defaulted here and not in the header, where SimDriver is only declared: deleting it through the
// unique_ptr needs the complete type.
SimEnvironment::~SimEnvironment() = default;

QString SimEnvironment::helpText() const
{
    // %1 and %2 are filled from a default-constructed SimConfig, so the times shown follow the
    // defaults in use.
    return QStringLiteral(
            "Usage: kt48xvlq-updater-sim [-r [-q]] [options]\n"
            "The KT48xvLQ Firmware Updater with a simulated driver and device attached.\n"
            "By default the device reports BOOT V1.00, MAIN V1.03 and DICE V1.10, so the main\n"
            "firmware needs an update.\n\n"
            "  -r                          start the update by itself once it is needed\n"
            "  -q, --quit-when-done        with -r: close once the run has ended, saying how it\n"
            "                              ended on standard error unless the update completed\n"
            "  --verbose                   show every request and reply on standard error\n"
            "  --device-log FILE           write every message between updater and device to FILE\n"
            "  --sim-version NAME=VERSION  the version the device reports for area NAME (repeatable)\n"
            "  --sim-fault KIND:CMD:N[:COUNT]\n"
            "                              spoil the replies to the N-th request of command CMD\n"
            "                              (1-based, COUNT requests in a row, default 1); KIND is\n"
            "                              drop, status, badlength, duplicate, delay or vanish\n"
            "                              (repeatable)\n"
            "  --sim-chunk SEED            cut and join the device's deliveries at random places\n"
            "  --sim-state FILE            keep the device's flash, versions and mode in FILE\n"
            "                              between runs\n"
            "  --sim-power-cycle           start the device as after its power was cut\n"
            "  --sim-flash-ms ERASE:PROGRAM\n"
            "                              the device's erase and program times in ms per 4 KB\n"
            "                              of a sector (default %1:%2)\n"
            "  -h, --help                  show this text\n"
            "  --version                   show the program's version\n\n"
            "Exit codes: 0 handed over to the copy already running, or --help or --version; 1 the\n"
            "dialog ran and was closed, whether the update completed, failed or was not needed; 2 an\n"
            "argument refused, or no desktop session to show the dialog in.\n")
            .arg(SimConfig().eraseMs)
            .arg(SimConfig().programMs);
}

// Starts at 1 to pass over the program's name. takeOptionValue() moves i on when the value is an
// argument of its own: with --sim-chunk at 1 and its value at 2, i becomes 2 and the loop goes on
// at 3. Options read before a refusal stay in config, so a caller must drop config on false.
bool SimEnvironment::parseOptions(const QStringList &arguments, SimConfig *config, QString *error)
{
    for (int i = 1; i < arguments.size(); ++i) {
        QString value;
        bool missing = false;
        bool ok = true;
        QString why;
        QString option;
        if (arguments.at(i) == QLatin1String("--sim-power-cycle")) {
            config->powerCycle = true;
            continue;
        }
        // The name is stored in option within the call, so that the two messages after the chain
        // can name the option that matched.
        if (takeOptionValue(arguments, &i, option = QStringLiteral("--device-log"), &value, &missing)) {
            config->deviceLogPath = value;
            // A missing value counts as ok here, which leaves it to the missing check below.
            // --device-log= is different: its value is there but empty, and it is refused with
            // why.
            ok = missing || !value.isEmpty();
            why = QStringLiteral("a file name is needed");
        } else if (takeOptionValue(arguments, &i, option = QStringLiteral("--sim-version"), &value, &missing)) {
            ok = missing || config->setAreaVersion(value, &why);
        } else if (takeOptionValue(arguments, &i, option = QStringLiteral("--sim-fault"), &value, &missing)) {
            // The dialog's simulated driver has no USB transfers to fail.
            const bool usb = SimConfig::isUsbFault(value);
            // A USB fault never reaches addFault(); its reason is set just below instead.
            ok = missing || (!usb && config->addFault(value, &why));
            if (usb)
                why = QStringLiteral("%1 needs the USB testbed (kt48xvlq-usbtestbed)").arg(value);
        } else if (takeOptionValue(arguments, &i, option = QStringLiteral("--sim-chunk"), &value, &missing)) {
            ok = missing || config->setChunkSeed(value, &why);
        } else if (takeOptionValue(arguments, &i, option = QStringLiteral("--sim-state"), &value, &missing)) {
            ok = missing || config->setStatePath(value, &why);
        } else if (takeOptionValue(arguments, &i, option = QStringLiteral("--sim-flash-ms"), &value, &missing)) {
            ok = missing || config->setFlashTimes(value, &why);
        } else {
            // runUpdater() reads these switches itself, so they are passed over here.
            if (isDialogSwitch(arguments.at(i)))
                continue;
            // An option meant for another program, --simulate say, must not be taken as nothing.
            *error = unknownArgument(arguments.at(i));
            return false;
        }
        if (missing) {
            *error = QStringLiteral("%1 needs a value").arg(option);
            return false;
        }
        if (!ok) {
            *error = QStringLiteral("%1: %2").arg(option, why);
            return false;
        }
    }
    return true;
}

bool SimEnvironment::attach(const SimConfig &config, QString *error)
{
    // The old driver goes before the new one is built, so this object never holds two; after a
    // failure m_driver is null.
    m_driver.reset();
    auto driver = std::make_unique<SimDriver>(config);
    if (!driver->logFileOpen()) {
        if (error)
            *error = QStringLiteral("cannot write the device log %1").arg(config.deviceLogPath);
        return false;
    }
    // Installed only after the log check. The move below passes on ownership alone: the installed
    // object keeps its address.
    driver->install();
    m_driver = std::move(driver);
    return true;
}

bool SimEnvironment::prepare(const QStringList &arguments, int *exitCode)
{
    SimConfig config;
    QString error;
    if (!parseOptions(arguments, &config, &error)) {
        std::fprintf(stderr, "kt48xvlq-updater-sim: %s\n", qPrintable(error));
        *exitCode = 2;
        return false;
    }
    if (!attach(config, &error)) {
        std::fprintf(stderr, "kt48xvlq-updater-sim: %s\n", qPrintable(error));
        *exitCode = 2;
        return false;
    }
    return true;
}
