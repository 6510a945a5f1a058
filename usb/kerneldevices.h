#pragma once

#include <QString>

#include <set>
#include <utility>

// The USB devices the kernel has enumerated, as its sysfs shows them to any user.
namespace KernelDevices {

// Bus number and device address.
using Address = std::pair<int, int>;

// Every device in root (sysfs's bus/usb/devices); false when it cannot be read, as on a system
// without sysfs.
bool addresses(std::set<Address> *found, const QString &root = QStringLiteral("/sys/bus/usb/devices"));

} // namespace KernelDevices
