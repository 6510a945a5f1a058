#pragma once

#include <QString>

// One flash area as the device reports it: its name and firmware version.
struct DeviceAreaVersion
{
    QString name;
    QString version;
};
