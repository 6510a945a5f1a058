#!/usr/bin/env python3
"""Rebuild a device's descriptors, as Linux sysfs shows them in `descriptors`, from its `lsusb -v`.

The output is the 18-byte device descriptor, then each configuration in full. Descriptors
are rebuilt from their fields in order; lines lsusb could not decode are taken as raw bytes.
"""

import argparse
import re
import sys

STANDARD_TYPES = {1, 2, 4, 5, 11}  # device, configuration, interface, endpoint, association
CONFIGURATION = 2
# Past these the text is about the device, not about its configurations.
STOP_MARKERS = ('Device Qualifier', 'Device Status', 'Binary Object Store', 'Language IDs')

FIELD = re.compile(r'^(?:MaxPower|[a-z]+[A-Z]\w*(?:\(\d+\)|\[\d+\])?)$')
HEX_BYTE = re.compile(r'^[0-9a-fA-F]{2}$')


class InputError(Exception):
    pass


def field_size(name, value):
    if name.startswith(('w', 'bcd', 'id')):
        return 2
    if name.startswith('t'):  # tSamFreq
        return 3
    if name.startswith('bm') and not name.startswith('bma') and value.lower().startswith('0x'):
        # Wider bitmaps (bmFormats, bmChannelConfig) show all their digits.
        return max(1, (len(value) - 2 + 1) // 2)
    return 1


def parse_value(name, value, usb3):
    try:
        if name == 'MaxPower':
            milliamps = int(value.rstrip('mA'))
            return milliamps // (8 if usb3 else 2)
        if name.startswith('bcd'):
            major, minor = value.split('.')
            return (int(major, 16) << 8) | int(minor, 16)
        return int(value, 0) if value.lower().startswith('0x') else int(value)
    except ValueError:
        raise InputError(f"{name} has the value '{value}', which is not a number")


class Descriptor:
    def __init__(self, line):
        self.line = line
        self.fields = []  # (name, size, value)
        self.raw = None   # bytes, for a line lsusb could not decode

    def encode(self, usb3):
        if self.raw is not None:
            if len(self.raw) < 2 or self.raw[0] != len(self.raw):
                raise InputError(f"line {self.line}: UNRECOGNIZED shows {len(self.raw)} bytes, "
                                 f"but its first says {self.raw[0]}; is part of the line missing?")
            return self.raw
        if len(self.fields) < 2 or self.fields[1][0] != 'bDescriptorType':
            raise InputError(f"line {self.line}: a descriptor without bLength and bDescriptorType")
        out = bytearray()
        for name, size, value in self.fields:
            number = parse_value(name, value, usb3)
            if number < 0 or number >= 1 << (8 * size):
                raise InputError(f"line {self.line}: {name} {value} does not fit in {size} byte(s)")
            out += number.to_bytes(size, 'little')
        length, kind = out[0], out[1]
        if length < 2:
            raise InputError(f"line {self.line}: bLength {length} is too short for any descriptor")
        if len(out) != length:
            if kind in STANDARD_TYPES:
                raise InputError(f"line {self.line}: descriptor type {kind} has fields for {len(out)} bytes, "
                                 f"but bLength {length}")
            # lsusb shows fields past the end of a short class-specific descriptor, and leaves
            # variable ones out; bLength is what the device sent.
            action = 'cut' if len(out) > length else 'padded with zeros'
            print(f"line {self.line}: class-specific descriptor 0x{kind:02x} subtype 0x{out[2] if len(out) > 2 else 0:02x}"
                  f" has fields for {len(out)} bytes, {action} to bLength {length}", file=sys.stderr)
            out = out[:length] + bytes(max(0, length - len(out)))
        return bytes(out)


def parse(text):
    """The descriptors of the first device in text, in order."""
    descriptors = []
    started = False
    last_raw = False
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith('#'):
            last_raw = False
            continue
        if not started:
            started = stripped.startswith('Device Descriptor:')
            continue
        if stripped.startswith(STOP_MARKERS) or stripped.startswith('Bus ') and ' Device ' in stripped:
            break
        if stripped.startswith('** UNRECOGNIZED:'):
            tokens = stripped.split()[2:]
            if not tokens or not all(HEX_BYTE.match(t) for t in tokens):
                raise InputError(f"line {number}: UNRECOGNIZED holds something other than hex bytes")
            descriptor = Descriptor(number)
            descriptor.raw = bytes(int(t, 16) for t in tokens)
            descriptors.append(descriptor)
            last_raw = True
            continue
        tokens = re.sub(r'([(\[])\s*(\d+)\s*([)\]])', r'\1\2\3', stripped).split()
        if last_raw and all(HEX_BYTE.match(t) for t in tokens):
            # A web page wrapped the line.
            descriptors[-1].raw += bytes(int(t, 16) for t in tokens)
            continue
        last_raw = False
        name = tokens[0]
        if name.startswith('BaSourcePin('):
            name = 'b' + name[1:]  # lsusb spells it so
        if not FIELD.match(name) or len(tokens) < 2:
            continue  # a heading or a decoded detail such as "Transfer Type Bulk"
        if name == 'bLength':
            descriptors.append(Descriptor(number))
        elif not descriptors or descriptors[-1].raw is not None:
            raise InputError(f"line {number}: {name} before any bLength")
        descriptors[-1].fields.append((name, field_size(name, tokens[1]), tokens[1]))
    if not started:
        raise InputError("no 'Device Descriptor:' line; is this lsusb -v output?")
    return descriptors


def build(descriptors, ids=None):
    if not descriptors or descriptors[0].raw is not None:
        raise InputError("the device descriptor is missing")
    bcd_usb = next((v for n, _, v in descriptors[0].fields if n == 'bcdUSB'), '0.00')
    usb3 = parse_value('bcdUSB', bcd_usb, False) >= 0x0300
    device = bytearray(descriptors[0].encode(usb3))
    if len(device) != 18 or device[1] != 1:
        raise InputError("the first descriptor is not an 18-byte device descriptor")
    if ids:
        device[8:10] = ids[0].to_bytes(2, 'little')
        device[10:12] = ids[1].to_bytes(2, 'little')
    configurations = []
    for descriptor in descriptors[1:]:
        data = descriptor.encode(usb3)
        if data[1] == CONFIGURATION:
            configurations.append(bytearray(data))
        elif not configurations:
            raise InputError(f"line {descriptor.line}: a descriptor before the first configuration")
        else:
            configurations[-1] += data
    if len(configurations) != device[17]:
        raise InputError(f"the device has bNumConfigurations {device[17]}, the text {len(configurations)}")
    for configuration in configurations:
        if len(configuration) > 0xFFFF:
            raise InputError("a configuration longer than wTotalLength can say")
        stated = int.from_bytes(configuration[2:4], 'little')
        if stated != len(configuration):
            print(f"configuration {configuration[5]}: wTotalLength {stated} in the text, {len(configuration)} "
                  f"bytes of descriptors shown; writing {len(configuration)}", file=sys.stderr)
        configuration[2:4] = len(configuration).to_bytes(2, 'little')
    return bytes(device) + b''.join(configurations)


def parse_ids(text):
    match = re.fullmatch(r'([0-9a-fA-F]{1,4}):([0-9a-fA-F]{1,4})', text)
    if not match:
        raise argparse.ArgumentTypeError(f"'{text}' is not VID:PID in hex, such as 0499:170F")
    return int(match.group(1), 16), int(match.group(2), 16)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('input', help="lsusb -v text of one device; - for standard input")
    parser.add_argument('-o', '--output', help="file to write; standard output when left out")
    parser.add_argument('--ids', type=parse_ids, metavar='VID:PID',
                        help="write these idVendor and idProduct instead of the device's own")
    args = parser.parse_args()
    try:
        if args.input == '-':
            text = sys.stdin.read()
        else:
            with open(args.input, encoding='utf-8', errors='replace') as f:
                text = f.read()
        data = build(parse(text), args.ids)
        if args.output:
            with open(args.output, 'wb') as f:
                f.write(data)
        else:
            sys.stdout.buffer.write(data)
    except (InputError, OSError) as error:
        print(f"lsusb-to-descriptors: {args.input}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
