#pragma once

#include <string>

// The serial number a hosted simulated device shows the host; device counts from 0.
std::string simDeviceSerial(int device);
