#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Device images are made with the zumf tool on a simulated bus (format, mkdir, put, append), then
taken from the bus file, plus damaged copies. Usage: make_corpus.py BUILD_DIR (a build with
bin/zumf and lib/libskeinsim.so).
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Index of each family in fuzz_device_image's device table, with its status memory size.
DEVICES = {0x0C: (0, 0), 0x0A: (1, 0), 0x06: (2, 0), 0x08: (3, 0), 0x14: (4, 0), 0x23: (5, 0),
           0x18: (6, 0), 0x1D: (7, 0), 0x09: (8, 8), 0x0B: (9, 320), 0x0F: (10, 512), 0x12: (11, 8)}
SERIAL = 0xF022


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def rom_hex(family):
    rom = [family] + [(SERIAL >> (8 * i)) & 0xFF for i in range(6)]
    rom.append(crc8(rom))
    return ''.join('%02X' % b for b in rom)


class Bus:
    def __init__(self, build, family):
        self.dir = tempfile.mkdtemp(prefix='zumf-corpus-')
        self.build = build
        self.family = family
        self.rom = rom_hex(family)
        reg = os.path.join(self.dir, 'registry.reg')
        with open(reg, 'w') as f:
            f.write('Windows Registry Editor Version 5.00\n\n'
                    '[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n'
                    '"TYPE1"="%s/lib/libskeinsim.so"\n"DefaultPortNum"="0"\n"DefaultPortType"="1"\n' % build)
        self.env = dict(os.environ, ZUMF32_REGISTRY=reg, SKEINSIM_DIR=self.dir)
        with open(self.bus_path(), 'w') as f:
            json.dump({'devices': [{'rom': self.rom, 'alarm': False}]}, f)

    def bus_path(self):
        return os.path.join(self.dir, 'bus0.json')

    def zumf(self, *args, data=None):
        subprocess.run([os.path.join(self.build, 'bin', 'zumf')] + list(args), env=self.env, check=True,
                       input=data, stdout=subprocess.DEVNULL)

    def image(self):
        with open(self.bus_path()) as f:
            device = json.load(f)['devices'][0]
        index, status_size = DEVICES[self.family]
        status = bytes.fromhex(device.get('status', ''))
        status = status + b'\xff' * (status_size - len(status))
        memory = bytes.fromhex(device.get('memory', ''))
        return (bytes([index]) + status[:status_size] + memory).rstrip(b'\xff')


def text(n, seed):
    return bytes((seed + 7 * i) % 94 + 33 for i in range(n))


def build_images(build):
    images = {}

    def make(name, family, steps):
        bus = Bus(build, family)
        bus.zumf('format', bus.rom)
        for step in steps:
            if step[0] == 'mkdir':
                bus.zumf('mkdir', bus.rom, step[1])
            elif step[0] == 'put':
                bus.zumf('put', bus.rom, step[1], '-', data=step[2])
            elif step[0] == 'append':
                bus.zumf('append', bus.rom, step[1], '-', data=step[2])
            elif step[0] == 'attr':
                bus.zumf('attr', bus.rom, step[1], step[2])
        images[name] = bus.image()

    make('nvram4-one-file', 0x08, [('put', 'DATA.1', b'abc')])
    make('nvram16-tree', 0x06, [('mkdir', 'DIR1'), ('mkdir', 'DIR1/SUB'), ('put', 'DIR1/F.2', text(40, 1)),
                                ('put', 'DIR1/SUB/G.3', text(5, 2)), ('put', 'TOP.0', b''),
                                ('put', 'LONG.9', text(90, 3))])
    make('nvram64-bitmap-file', 0x0A, [('mkdir', 'A'), ('mkdir', 'B'), ('mkdir', 'A/C'), ('put', 'A/C/X.1', text(60, 4)),
                                       ('put', 'B/Y.2', text(28, 5)), ('put', 'R1.1', text(29, 6)),
                                       ('put', 'R2.1', text(1, 7)), ('attr', 'R2.1', 'ro')])
    make('nvram256-two-page-bitmap', 0x0C, [('mkdir', 'DOCS'), ('put', 'DOCS/BIG.5', text(400, 8)),
                                            ('put', 'S.1', text(10, 9))])
    make('eeprom-files', 0x23, [('put', 'E1.1', text(33, 10)), ('mkdir', 'ED')])
    make('sha-file', 0x18, [('put', 'KEY.102', text(20, 11)), ('put', 'P.1', text(12, 12))])
    make('counter-file', 0x1D, [('put', 'CNT.101', text(8, 13)), ('put', 'Q.1', text(3, 14))])
    make('otp-eeprom-empty', 0x14, [])
    make('eprom1k-files', 0x09, [('put', 'EP.1', text(20, 15))])
    make('eprom16k-tree', 0x0B, [('mkdir', 'D1'), ('put', 'D1/F.1', text(50, 17)), ('append', 'ADD', text(40, 18)),
                                 ('put', 'ROOT.4', text(3, 19))])
    make('eprom64k-file', 0x0F, [('put', 'BIG.1', text(120, 20))])
    make('eprom-switch-file', 0x12, [('put', 'SW.1', text(20, 21))])

    # Damaged copies: a flipped byte in the root page, in a later page, a cut-off image.
    damaged = {}
    for name, data in list(images.items())[:6]:
        d = bytearray(data)
        d[1 + 3] ^= 0x5A
        damaged['damaged-root-' + name] = bytes(d)
        if len(data) > 80:
            d = bytearray(data)
            d[65] ^= 0xFF
            damaged['damaged-page2-' + name] = bytes(d)
    images.update(damaged)
    images['cut-nvram64'] = images['nvram64-bitmap-file'][:40]
    images['blank-nvram16'] = bytes([DEVICES[0x06][0]])
    return images


def bus_files():
    rom = rom_hex(0x0C)
    valid = {'devices': [{'rom': rom, 'memory': 'AA0080010000000000', 'alarm': False},
                         {'rom': rom_hex(0x0B), 'memory': '00FF', 'status': 'FE', 'alarm': True,
                          'faults': {'flip_rate': 0.0}},
                         {'rom': rom_hex(0x1D), 'counters': [1, 2, 3], 'alarm': False}],
             'comment': 'kept'}
    return {
        'three-devices.json': json.dumps(valid, indent=1).encode(),
        'empty-bus.json': b'{"devices": []}\n',
        'no-devices-key.json': b'{"other": 1}\n',
        'bad-rom-crc.json': json.dumps({'devices': [{'rom': rom[:-2] + '00'}]}).encode(),
        'odd-hex.json': json.dumps({'devices': [{'rom': rom, 'memory': 'ABC'}]}).encode(),
        'truncated.json': json.dumps(valid).encode()[:70],
        'duplicate-rom.json': json.dumps({'devices': [{'rom': rom}, {'rom': rom}]}).encode(),
    }


def registry_files():
    header = 'Windows Registry Editor Version 5.00\r\n\r\n'
    key = '[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\r\n'
    return {
        'default-port.reg': (header + key + '"DefaultPortNum"="1"\r\n"DefaultPortType"="5"\r\n'
                             '"TYPE1"="/usr/lib/libskeinsim.so"\r\n').encode(),
        'regedit4-types.reg': ('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA]\n'
                               '"DebugLevel"=dword:00000003\n"DebugFile"="c:\\\\log \\"x\\".txt"\n'
                               '"Bin"=hex:01,02,\\\n  03,ff\n@="default"\n"Typed"=hex(2):41,00\n'
                               '[HKEY_CURRENT_USER\\Other]\n"A"="b"\n').encode(),
        'subkey-only.reg': (header + '[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\Sub]\n'
                            '"X"="1"\n').encode(),
        'removed-and-bad.reg': (header + key + '"DefaultPortNum"="x"\n"DefaultPortType"=-\n; comment\n'
                                '"Broken\n"Num"=dword:zz\n[HKEY_LOCAL_MACHINE\\Unclosed\n').encode(),
        'no-header.reg': (key + '"DefaultPortNum"="2"\n').encode(),
        'big-values.reg': (header + key + '"DefaultPortNum"="%s"\n"DefaultPortType"="-70000"\n' % ('9' * 300)).encode(),
    }


def bus_answer_seeds():
    # Header: family index, flags, page, page high byte, capacity choice; then the script.
    presence = bytes([0x00])
    echo_all = bytes(range(256))
    return {
        'nvram-empty-bus.bin': bytes([0, 0, 0, 0, 0]),
        'nvram-answers.bin': bytes([0, 0, 1, 0, 0]) + presence + bytes(12) + b'\x20\x00' + bytes(40),
        'eprom-status.bin': bytes([1, 0, 2, 0, 3]) + presence + echo_all[:64],
        'eprom-ext-overdrive.bin': bytes([2, 1, 5, 0, 5]) + presence * 3 + echo_all,
        'sha-wide-page.bin': bytes([9, 2, 0xFF, 0x7F, 1]) + presence + echo_all[::-1],
        'adc-search.bin': bytes([8, 0, 0, 0, 6]) + presence + bytes([0x55, 0xAA] * 40),
        'counter-no-search.bin': bytes([5, 4, 3, 0, 4]) + bytes([0, 3, 4, 5, 6, 7]) * 8,
    }


def serve_request_seeds():
    # Byte 0: the entry's index in the server's entry list (30 = the session start); then the body:
    # version, argument count, 32-bit arguments, carry flag (and 163 carry bytes), data size, data.
    import struct

    def body(args, carry=False, data=b''):
        out = bytes([1, len(args)]) + b''.join(struct.pack('<i', a) for a in args)
        out += bytes([1]) + bytes(163) if carry else bytes([0])
        return out + struct.pack('<H', len(data)) + data

    def result(value, outputs=(), carry=False, data=b''):
        out = bytes([1]) + struct.pack('<i', value) + bytes([len(outputs)]) + b''.join(struct.pack('<i', o) for o in outputs)
        out += bytes([1]) + bytes(163) if carry else bytes([0])
        return out + struct.pack('<H', len(data)) + data

    return {
        'session-start.bin': bytes([30]) + body([0]),
        'touch-reset.bin': bytes([2]) + body([]),
        'touch-byte.bin': bytes([1]) + body([0xF0]),
        'skein-com.bin': bytes([8]) + body([1, 0]),
        'first.bin': bytes([10]) + body([], carry=True),
        'rom.bin': bytes([17]) + body([0x0C, 1, 2, 3, 4, 5, 6, 0x77], carry=True),
        'read-packet.bin': bytes([23]) + body([3, 512], carry=True),
        'write-packet.bin': bytes([24]) + body([0, 5], carry=True, data=b'hello'),
        'block-io.bin': bytes([25]) + body([9], data=bytes([0x55]) + bytes(range(8))),
        'program-block.bin': bytes([28]) + body([4, 32, 8], carry=True, data=b'\x00\x0f\xf0\xff'),
        'block-too-long.bin': bytes([29]) + body([5000], data=bytes(1024)),
        'result.bin': bytes([23]) + result(3, carry=True, data=b'abc'),
        'port-name.bin': bytes([0]) + b'15:15',
        'lease-id.bin': bytes([0]) + b'0123456789abcdef0123456789abcdef',
    }


def write(target, files):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: make_corpus.py BUILD_DIR')
    build = os.path.abspath(sys.argv[1])
    write('fuzz_device_image', {name + '.img': data for name, data in build_images(build).items()})
    write('fuzz_bus_file', bus_files())
    write('fuzz_registry_file', registry_files())
    write('fuzz_bus_answers', bus_answer_seeds())
    write('fuzz_serve_request', serve_request_seeds())


if __name__ == '__main__':
    main()
