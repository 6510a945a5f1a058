#pragma once

#include <QString>

// Whether text is a bus path in the one form the device list gives: the bus number, then the port
// on each hub down to the device, "1-1.4"; each a number from 1 to 255 without leading zeros,
// with one to seven ports.
bool isBusPath(const QString &text);
