#pragma once

#include <QCommandLineOption>
#include <QString>

// The options more than one program takes, each declared here once with its one help text.
namespace ProgramOptions {

inline const QString kImage = QStringLiteral("image");
inline const QString kVerbose = QStringLiteral("verbose");
inline const QString kDeviceLog = QStringLiteral("device-log");

// --image FILE: the update data to write instead of the built-in image.
QCommandLineOption image();
// --verbose: the trace on standard error.
QCommandLineOption verbose();
// --device-log FILE: every message to and from the device, and what else happened to it.
QCommandLineOption deviceLog();

} // namespace ProgramOptions
