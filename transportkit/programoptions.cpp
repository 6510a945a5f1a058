/*
 * Builds the command-line options that programs share, afresh on each call, under the names the
 * header holds. Those given a value name, FILE, take an argument; verbose is a plain switch.
 */
#include "programoptions.h"

namespace ProgramOptions {

QCommandLineOption image()
{
    return {kImage, QStringLiteral("Use the update data FILE instead of the built-in image."), QStringLiteral("FILE")};
}

QCommandLineOption verbose()
{
    return {kVerbose, QStringLiteral("Show every request and reply on standard error (the trace); with "
                                     "kt48xvlq-update devices, each device's interfaces.")};
}

QCommandLineOption deviceLog()
{
    return {kDeviceLog, QStringLiteral("Write every message to and from the device to FILE."), QStringLiteral("FILE")};
}

} // namespace ProgramOptions
