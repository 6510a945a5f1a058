#pragma once

#include "port/attacheddevices.h"

class QTextStream;

// The devices command: every attached KT48xvLQ with its bus path, serial number and whether this
// user can open it, as a table or as JSON. Returns the exit code.
int runDevices(bool json, QTextStream &out, QTextStream &err);

// One line per device: bus path and serial number, and with tried, whether it opens.
void printDevices(const QList<AttachedDevice> &devices, bool tried, QTextStream &stream);
