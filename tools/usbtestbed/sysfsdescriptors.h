#pragma once

#include "messages/bytevector.h"
#include "usb/usbportchoice.h"

#include <QString>

#include <cstdint>
#include <vector>

// A device's descriptors in the layout of Linux sysfs "descriptors": the device descriptor, then
// each configuration whole. The first configuration is the active one.
struct SysfsDescriptors
{
    ByteVector device;
    std::vector<ByteVector> configurations;
    UsbLayout::Configuration layout; // of the active configuration

    std::uint16_t vendorId() const;
    std::uint16_t productId() const;
    int productString() const;
    int serialString() const;
    int configurationValue() const;
    // Every byte, as sysfs shows them.
    ByteVector bytes() const;
};

// Reads bytes as a device gave them: untrusted. False, with the fault in *error, for bytes that are
// not whole, well-formed descriptors.
bool parseSysfsDescriptors(const ByteVector &bytes, SysfsDescriptors *descriptors, QString *error);
bool readSysfsDescriptorFile(const QString &path, SysfsDescriptors *descriptors, QString *error);

// Where a setting's messages travel: the pair the service takes there, else its first IN and first
// OUT endpoint. False when it has neither.
bool protocolPair(const UsbLayout::Setting &setting, bool midi, std::uint8_t *in, std::uint8_t *out);
