#pragma once

#include "port/devicelog.h"

using SimDeviceLog = DeviceLog;
