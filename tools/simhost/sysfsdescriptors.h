#pragma once

#include "messages/bytevector.h"
#include "usb/usbportchoice.h"

#include <QString>

#include <cstdint>
#include <string>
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
    // The answer to GET_DESCRIPTOR for a descriptor of type at index: the device, a configuration, or
    // a string (the languages, the product's name, serial); false for any other, which stalls.
    bool describe(int type, int index, const std::string &serial, ByteVector *reply) const;
};

// Reads bytes as a device gave them: untrusted. False, with the fault in *error, for bytes that are
// not whole, well-formed descriptors.
bool parseSysfsDescriptors(const ByteVector &bytes, SysfsDescriptors *descriptors, QString *error);
bool readSysfsDescriptorFile(const QString &path, SysfsDescriptors *descriptors, QString *error);

// Where a setting's messages travel: the pair the service takes there, else its first IN and first
// OUT endpoint. False when it has neither.
bool protocolPair(const UsbLayout::Setting &setting, bool midi, std::uint8_t *in, std::uint8_t *out);

// Where the simulated device speaks: on the endpoints of one interface's selected setting.
struct ProtocolPlace
{
    int interfaceNumber = -1; // -1: nowhere
    bool midi = false;        // in USB-MIDI event packets, else as the bytes are
};

// Reads the descriptor file at path and where the messages travel in it, by --protocol-interface's
// "N[:midi|:raw]" (without a framing, the one the service would read there); a null
// protocolInterface puts them on the interface the service takes first if it reads MIDI there,
// else nowhere.
bool readDescribedDevice(const QString &path, const QString &protocolInterface, SysfsDescriptors *descriptors,
                         ProtocolPlace *place, QString *error);
