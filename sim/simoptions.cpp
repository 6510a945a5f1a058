/*
 * Declares the simulator's command-line options and carries their parsed values into a SimConfig.
 * A program registers the options first, lets the parser process its arguments, then calls
 * apply(). Judging the values is left to the setters of SimConfig, and the first one to refuse
 * ends the work.
 */
#include "simoptions.h"

#include "simconfig.h"

#include "transportkit/programoptions.h"

#include <QCommandLineParser>

namespace SimOptions {

// The names are spelled out again in apply(), so a renamed option has to change in both places.
// Defaults and limits in the help come from SimConfig itself and follow it when it changes.
QList<QCommandLineOption> deviceOptions()
{
    return {
        {QStringLiteral("sim-version"),
         QStringLiteral("The simulated device reports VERSION for area NAME (repeatable)."),
         QStringLiteral("NAME=VERSION")},
        {QStringLiteral("sim-fault"),
         QStringLiteral("Inject a fault into the simulated device (repeatable). CMD is a command's number or "
                        "name: %1.")
                 .arg(SimConfig::commandList()),
         QStringLiteral("KIND:CMD:N[:COUNT]")},
        {QStringLiteral("sim-chunk"),
         QStringLiteral("Split and join the simulated device's deliveries at places chosen by SEED."),
         QStringLiteral("SEED")},
        {QStringLiteral("sim-state"),
         QStringLiteral("Keep the simulated device's flash, versions and mode in FILE between runs."),
         QStringLiteral("FILE")},
        {QStringLiteral("sim-power-cycle"),
         QStringLiteral("The simulated device starts as after its power was cut and restored.")},
        {QStringLiteral("sim-no-hotplug"),
         QStringLiteral("The simulated driver does not tell when its device leaves and comes back: the "
                        "device is found by searching alone, as on a system without hotplug.")},
        {QStringLiteral("sim-flash-ms"),
         QStringLiteral("The simulated device takes ERASE and PROGRAM milliseconds per 4 KB of a sector "
                        "(default %1:%2).")
                 .arg(SimConfig().eraseMs)
                 .arg(SimConfig().programMs),
         QStringLiteral("ERASE:PROGRAM")},
        {QStringLiteral("sim-ready-ms"),
         QStringLiteral("Each time the simulated device appears (after each restart, or plugged in), it ignores "
                        "every request for MS milliseconds, 0 to %1 (default %2).")
                 .arg(SimConfig::kMaxReadyMs)
                 .arg(SimConfig().readyMs),
         QStringLiteral("MS")},
    };
}

void addTo(QCommandLineParser *parser)
{
    parser->addOption(ProgramOptions::deviceLog());
    parser->addOptions(deviceOptions());
}

// Settings made before a refused value stay in config, so a caller that gets false should not go
// on with it.
bool apply(const QCommandLineParser &parser, SimConfig *config, QString *error)
{
    // An empty path makes SimDriverCore open no log file.
    config->deviceLogPath = parser.value(ProgramOptions::kDeviceLog);
    for (const QString &version : parser.values(QStringLiteral("sim-version"))) {
        if (!config->setAreaVersion(version, error))
            return false;
    }
    for (const QString &fault : parser.values(QStringLiteral("sim-fault"))) {
        if (!config->addFault(fault, error))
            return false;
    }
    const QString seed = parser.value(QStringLiteral("sim-chunk"));
    // isSet() tells a missing option from one given an empty value: the first keeps the default,
    // the second reaches the setter and is judged there.
    if (parser.isSet(QStringLiteral("sim-chunk")) && !config->setChunkSeed(seed, error))
        return false;
    if (parser.isSet(QStringLiteral("sim-state")) && !config->setStatePath(parser.value(QStringLiteral("sim-state")), error))
        return false;
    // Unlike the options with values, both switches are assigned even when absent, so they replace
    // whatever config held before. The second is inverted: giving the option turns hotplug off.
    config->powerCycle = parser.isSet(QStringLiteral("sim-power-cycle"));
    config->hotplug = !parser.isSet(QStringLiteral("sim-no-hotplug"));
    const QString flash = parser.value(QStringLiteral("sim-flash-ms"));
    if (parser.isSet(QStringLiteral("sim-flash-ms")) && !config->setFlashTimes(flash, error))
        return false;
    const QString ready = parser.value(QStringLiteral("sim-ready-ms"));
    if (parser.isSet(QStringLiteral("sim-ready-ms")) && !config->setReadyMs(ready, error))
        return false;
    return true;
}

} // namespace SimOptions
