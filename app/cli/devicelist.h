#pragma once

#include "connection/attacheddevices.h"
#include "transportkit/transport.h"

class QTextStream;

struct DeviceListing
{
    bool json = false;
    // With each device, its interfaces and what the port choice made of them.
    bool verbose = false;
    // What the transport says of the attached devices beyond their records.
    std::vector<DeviceDetails> details;
    // The devices are shared with other processes: a device whose lock another updater or
    // program holds is told as in use, as an update would find it.
    bool locks = false;
};

// The devices command: every attached KT48xvLQ with its bus path, serial number and whether this
// user can open it, as a table or as JSON. Returns the exit code.
int runDevices(const DeviceListing &listing, QTextStream &out, QTextStream &err);

// One line per device: bus path and serial number, and with tried, whether it opens.
void printDevices(const QList<AttachedDevice> &devices, bool tried, QTextStream &stream);
