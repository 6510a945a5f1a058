/*
 * Formats the serial with a zero-padded number: device 0 gives KT0001.
 */
#include "deviceserial.h"

#include <cstdio>

std::string simDeviceSerial(int device)
{
    char serial[16];
    snprintf(serial, sizeof serial, "KT%04d", device + 1);
    return serial;
}
