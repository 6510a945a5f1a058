#pragma once

#include "usbdriver.h"

#include <QJsonObject>

class QTextStream;

// devices --verbose: a device's interfaces as its descriptors give them, and what the port choice
// made of each, for a person to read or paste into a bug report.
namespace DeviceLayout {

QJsonObject toJson(const UsbDeviceLayout &device, const UsbLayout::InterfaceChoice &choice);
// The same, indented beneath the device's line.
void print(const UsbDeviceLayout &device, const UsbLayout::InterfaceChoice &choice, QTextStream &out);

// Why the interface a person chose gives the device no port, or nothing when it gives one or none
// was chosen.
QString choiceProblem(const UsbDeviceLayout &device, const UsbLayout::InterfaceChoice &choice);

} // namespace DeviceLayout
