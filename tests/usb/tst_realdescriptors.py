#!/usr/bin/env python3
"""The real devices' descriptor files: each still follows from its lsusb dump, and each is
laid out as sysfs gives it, so that the testbed reads what the dump shows.

Usage: tst_realdescriptors.py CONVERTER DATA_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

CONVERTER = None
DATA = None
IDS = '0499:170F'


def convert(source, *extra):
    """Exit status, output bytes and standard error of the converter on source (a path or text)."""
    with tempfile.TemporaryDirectory() as folder:
        if not os.path.isfile(source):
            path = os.path.join(folder, 'input.lsusb')
            with open(path, 'w') as f:
                f.write(source)
            source = path
        output = os.path.join(folder, 'out.descriptors')
        run = subprocess.run([sys.executable, CONVERTER, '--ids', IDS, '-o', output, *extra, source],
                             capture_output=True, text=True)
        if not os.path.exists(output):
            return run.returncode, None, run.stderr
        with open(output, 'rb') as f:
            return run.returncode, f.read(), run.stderr


def names():
    return sorted(f[:-len('.lsusb')] for f in os.listdir(DATA) if f.endswith('.lsusb'))


def read(name, suffix, mode='r'):
    with open(os.path.join(DATA, name + suffix), mode) as f:
        return f.read()


def layout_faults(data):
    """What keeps data from being a device descriptor followed by whole configurations."""
    if len(data) < 18 or data[0] != 18 or data[1] != 1:
        return ['no 18-byte device descriptor first']
    faults = []
    at, configurations = 18, 0
    while at < len(data):
        if len(data) - at < 9 or data[at] != 9 or data[at + 1] != 2:
            return faults + [f'offset {at}: not a configuration descriptor']
        total = int.from_bytes(data[at + 2:at + 4], 'little')
        end = at + total
        if end > len(data):
            return faults + [f'offset {at}: wTotalLength {total} runs past the end']
        inner = at
        while inner < end:
            length = data[inner]
            if length < 2 or inner + length > end:
                faults.append(f'offset {inner}: bLength {length} does not fit the configuration')
                break
            inner += length
        at, configurations = end, configurations + 1
    if configurations != data[17]:
        faults.append(f'{configurations} configurations, bNumConfigurations {data[17]}')
    return faults


class RealDescriptors(unittest.TestCase):
    def test_every_dump_converts_to_its_committed_file(self):
        self.assertTrue(names(), f'no dumps in {DATA}')
        for name in names():
            with self.subTest(name):
                status, data, errors = convert(os.path.join(DATA, name + '.lsusb'))
                self.assertEqual(status, 0, errors)
                self.assertEqual(data, read(name, '.descriptors', 'rb'))

    def test_committed_files_are_laid_out_as_sysfs_gives_them(self):
        for name in names():
            with self.subTest(name):
                data = read(name, '.descriptors', 'rb')
                self.assertEqual(layout_faults(data), [])
                self.assertEqual(data[8:12].hex(), '9904' + '0f17')

    def test_every_file_has_its_source_expectation_and_readme_entry(self):
        expected = [line.split('\t')[0] for line in read('expected', '.tsv').splitlines() if line]
        readme = read('README', '')
        self.assertEqual(sorted(expected), names())
        data_files = sorted(f[:-len('.descriptors')] for f in os.listdir(DATA) if f.endswith('.descriptors'))
        self.assertEqual(data_files, names())
        for name in names():
            with self.subTest(name):
                head = read(name, '.lsusb').splitlines()[:2]
                self.assertTrue(head[0].startswith('# source: http'), head[0])
                self.assertTrue(head[1].startswith('# kind: '), head[1])
                self.assertIn(name + '.lsusb', readme)

    def test_flattened_dump_gives_the_same_bytes(self):
        # Web pages often lose the indentation; the fields alone carry the layout.
        name = 'class-midi-bulk-keyboard'
        flat = '\n'.join(line.strip() for line in read(name, '.lsusb').splitlines())
        status, data, errors = convert(flat)
        self.assertEqual(status, 0, errors)
        self.assertEqual(data, read(name, '.descriptors', 'rb'))

    def test_refuses_input_it_cannot_rebuild(self):
        good = read('vendor-two-bulk-pairs-pads', '.lsusb')
        endpoint = good.index('      Endpoint Descriptor:')
        cases = {
            'empty': ('', 'Device Descriptor'),
            'no device descriptor': (good.replace('Device Descriptor:', 'Device:'), 'Device Descriptor'),
            # An endpoint missing its last field: rebuilding it would shift every later byte.
            'standard descriptor short of its bLength': (good.replace('        bInterval               1\n', '', 1),
                                                          'bLength 7'),
            'value too wide for its field': (good.replace('bmAttributes            2', 'bmAttributes          300', 1),
                                             'does not fit'),
            'value not a number': (good.replace('bNumEndpoints           4', 'bNumEndpoints           x', 1),
                                   'not a number'),
            'undecoded bytes that are not hex': (good[:endpoint] + '      ** UNRECOGNIZED:  07 24 zz\n' + good[endpoint:],
                                                 'hex'),
            # As when a web page wraps the line and the rest is lost.
            'undecoded bytes fewer than their bLength': (good[:endpoint] + '      ** UNRECOGNIZED:  07 24 01 00\n' + good[endpoint:],
                                                         'part of the line missing'),
            'fewer configurations than it counts': (good.replace('bNumConfigurations      1', 'bNumConfigurations      2'),
                                                    'bNumConfigurations'),
        }
        for case, (text, message) in cases.items():
            with self.subTest(case):
                status, data, errors = convert(text)
                self.assertEqual(status, 1, errors)
                self.assertIsNone(data)
                self.assertIn(message, errors)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    CONVERTER, DATA = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
