#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>

class QCommandLineParser;
struct SimConfig;

// The simulator's command-line options, the same in every program that hosts a simulated
// driver: --device-log FILE, --sim-version NAME=VERSION, --sim-fault KIND:CMD:N[:COUNT],
// --sim-chunk SEED, --sim-state FILE, --sim-power-cycle, --sim-no-hotplug,
// --sim-flash-ms ERASE:PROGRAM and --sim-ready-ms MS.
namespace SimOptions {

// The options that shape the simulated device; --device-log is not one of them.
QList<QCommandLineOption> deviceOptions();
// --device-log and the device options, for a program that hosts the simulator itself.
void addTo(QCommandLineParser *parser);
// Fills config from the parsed options; false with *error when a value is malformed.
bool apply(const QCommandLineParser &parser, SimConfig *config, QString *error);

} // namespace SimOptions
