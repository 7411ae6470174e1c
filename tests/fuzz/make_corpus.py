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


# fuzz_file_ops: operation codes and name indexes as the target numbers them.
OPS = {'mkdir': 0, 'rmdir': 1, 'cd': 2, 'up': 3, 'write': 4, 'rm': 5, 'attr': 6, 'mv': 7, 'add': 8,
       'seal': 9, 'format': 10, 'job': 11, 'read': 12}
NAMES = {'FZ01': 0, 'DIR1': 1, 'a': 2, '.': 3, '..': 4, 'X<0>Y': 5, '<0>ZZZ': 6, '<FF FE 80>A': 7}


def op(name, target='FZ01', a=0, b=0):
    return bytes([OPS[name], NAMES[target], a, b])


def file_op_seeds(images):
    scripts = {
        'tree': [op('mkdir', 'DIR1'), op('cd', 'DIR1'), op('write', 'FZ01', 1, 40), op('mkdir', 'a'),
                 op('up'), op('attr', 'DIR1', 127, 2), op('rmdir', 'DIR1')],
        'rename': [op('write', 'FZ01', 2, 10), op('mv', 'FZ01', 2, 2 | (3 << 3)), op('attr', 'a', 3, 1),
                   op('rm', 'a', 3), op('read', 'FZ01', 2, 1)],
        'add-file': [op('add', 'FZ01', 0, 20), op('add', 'FZ01', 1, 9), op('job'), op('seal', 'FZ01'),
                     op('add', 'FZ01', 1, 4), op('read', 'FZ01', 100, 2)],
        'format-full': [op('format'), op('write', 'DIR1', 1, 0xFF), op('write', 'a', 1, 28), op('job'),
                        op('rm', 'DIR1', 1)],
        'odd-names': [op('mkdir', '.'), op('mkdir', '..'), op('mkdir', 'X<0>Y'), op('write', '<0>ZZZ', 1, 3),
                      op('write', '<FF FE 80>A', 1, 3), op('cd', '<FF FE 80>A', 1), op('rmdir', '<0>ZZZ')],
    }
    seeds = {}
    picks = ['nvram16-tree', 'nvram64-bitmap-file', 'eprom16k-tree', 'eeprom-files', 'sha-file', 'counter-file',
             'damaged-root-nvram16-tree', 'eprom1k-files']
    for i, image in enumerate(picks):
        for j, (script, ops) in enumerate(scripts.items()):
            if (i + j) % 2:
                continue
            data = images[image]
            seeds['%s-%s.bin' % (script, image)] = bytes([data[0], len(ops)]) + b''.join(ops) + data[1:]
    return seeds


def mount_path_seeds(images):
    # Device image index byte, operation lines ('@' is the device's RomCode), a zero byte, the image.
    scripts = {
        'walk': 'l/\nl/@\ng/@/device.json\nr/@/device.json\nl/@/files\nl/@/pages\nr/@/pages/000\ns/@\n',
        'change': 'w/@/files/NEW.1\nm/@/files/D2\nn/@/files/NEW.1\t/@/files/D2/OLD.2\nc/@/files/D2/OLD.2\n'
                  't/@/files/D2/OLD.2\nu/@/files/D2/OLD.2\nd/@/files/D2\n',
        'odd-paths': 'g/@/files/DIR1/SUB/G.3\ng/@/files/dir1/f.2\ng//@//files//\ng/@/files/A.0001\n'
                     'g/@/files/%FF%FE%80A.1\ng/@/pages/status-00\nr/@/files/LONG.9\nm/@/files/ABCDE\n',
    }
    seeds = {}
    for i, image in enumerate(['nvram16-tree', 'nvram64-bitmap-file', 'eprom16k-tree', 'sha-file',
                               'damaged-root-nvram16-tree', 'eeprom-files']):
        for j, (name, script) in enumerate(scripts.items()):
            if (i + j) % 2 and name != 'walk':
                continue
            data = images[image]
            seeds['%s-%s.bin' % (name, image)] = bytes([data[0]]) + script.encode() + b'\0' + data[1:]
    return seeds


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


def merge_seeds():
    # base, ours and theirs separated by zero bytes; each changes some of the same devices.
    rom, eprom = rom_hex(0x0C), rom_hex(0x0B)

    def bus(memory, alarm=False, faults=None, status='FE', note=None):
        devices = [{'rom': rom, 'memory': memory, 'alarm': alarm}, {'rom': eprom, 'memory': '00FF', 'status': status}]
        if faults is not None:
            devices[0]['faults'] = faults
        doc = {'devices': devices}
        if note:
            doc['note'] = note
        return json.dumps(doc).encode()

    return {
        'merge-bytes.json': b'\0'.join([bus('00112233'), bus('99112233'), bus('00112277')]),
        'merge-same-byte.json': b'\0'.join([bus('0011'), bus('0811'), bus('0511', alarm=True)]),
        'merge-nested-keys.json': b'\0'.join([bus('00', faults={'copy_fails': 3, 'flip_rate': 0.5}),
                                               bus('00', faults={'copy_fails': 2, 'flip_rate': 0.5}),
                                               bus('00', faults={'copy_fails': 3, 'flip_rate': 0.1}, note='x')]),
        'merge-status-and-size.json': b'\0'.join([bus('0011', status='FE'), bus('0011', status='7E'),
                                                   bus('001122', status='FC')]),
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
        # flags 8: a packet write, 16: EPROM programming (64: of status memory), 32: alarm search.
        'nvram-write.bin': bytes([0, 8 | 4, 1, 0, 3]) + presence * 4 + echo_all,
        'eeprom-write-copy.bin': bytes([4, 8 | 4, 0, 0, 2]) + presence * 2 + bytes([0x0F, 0x00, 0x1F]) + b'\xaa' * 64,
        'sha-write-alarm.bin': bytes([9, 8 | 32, 2, 0, 3]) + presence * 3 + bytes(80) + b'\xaa' * 20,
        'eprom-program.bin': bytes([1, 16 | 4, 3, 0, 2]) + presence * 2 + echo_all,
        'eprom-program-status.bin': bytes([2, 16 | 64 | 4, 0, 0, 4]) + presence + echo_all[::-1],
        'eprom-switch-program.bin': bytes([3, 16 | 32, 7, 0, 1]) + presence * 5 + bytes([0xFF, 0, 0xFF, 0]) * 40,
        'alarm-search.bin': bytes([0, 32, 0, 0, 0]) + presence + bytes([0x55, 0xAA] * 40),
    }


def serial_line_seeds():
    # Flags (1: echoes are the bytes sent pulled low by the input; 2: a 0xEE byte fails a speed
    # change; 4: each drain of the line takes 1-8 bytes that waited on it), then one echo byte per
    # byte sent; each reset takes one, each bit slot one.
    presence, no_presence = 0xE0, 0xF0
    return {
        'wired-presence-ones.bin': bytes([1, presence, presence]) + b'\xff' * 1500,
        'wired-no-presence.bin': bytes([1, no_presence, no_presence]) + b'\xff' * 600,
        'wired-search-zeros.bin': bytes([1, presence, presence]) + b'\xff' * 300 + bytes([presence]) +
                                  b'\x00\xff' * 70,
        'raw-garbage.bin': bytes([0]) + bytes(range(256)) * 3,
        'shorted.bin': bytes([1, 0x00, 0x00]),
        'speed-fails.bin': bytes([3, presence, 0xEE]) + b'\xff' * 200,
        'silent-after-start.bin': bytes([1, presence]),
        'late-echoes.bin': bytes([5, 2, presence, 0, presence]) + b'\xff' * 400,
    }


def job_script_seeds():
    # Device index (0: blank 256-page NVRAM, 1: blank 16-page NVRAM, 2: blank EPROM, 3: NVRAM with
    # DIR1/A.1 and B.2, 4: EPROM with D/F.1 and the add file ADD), then the script; host files a, b, e.
    scripts = {
        'nvram-every-operation.txt': (0, 'format\nmkdir DIR\nmkdir DIR/SUB\nput DIR/F.1 a\nput "DIR/G.2" b\n'
                                         'attr DIR/F.1 ro\nattr DIR hidden\nmv DIR/G.2 H.3\nrm DIR/H.3\n'
                                         'rmdir DIR/SUB\n# comment\n\n'),
        'nvram-failing-line.txt': (3, 'put DIR1/A.1 a\nrm NONE.1\n'),
        'eprom-job.txt': (2, 'format\nmkdir D\nput D/X.1 a\nappend ADD b\nappend --at 3 ADD a\nseal ADD\n'),
        'eprom-prepared.txt': (4, 'append ADD a\nappend --at 200 ADD b\nseal ADD\nput D/F.2 e\nattr D/F.1 ro\n'),
        'usage-errors.txt': (1, 'mv A "B/C"\nappend --at\nput X.1 -\nunknown op\n"unterminated\n'),
        'full-device.txt': (1, 'format\n' + ''.join('put F%d.1 b\n' % i for i in range(8))),
        'prepared-tree.txt': (3, 'mkdir DIR1/S\nmv DIR1/A.1 Z.9\nattr B.2 rw\nrmdir DIR1\nformat\n'),
    }
    return {name: bytes([device]) + script.encode() for name, (device, script) in scripts.items()}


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
    images = build_images(build)
    write('fuzz_device_image', {name + '.img': data for name, data in images.items()})
    write('fuzz_file_ops', file_op_seeds(images))
    write('fuzz_mount_paths', mount_path_seeds(images))
    write('fuzz_bus_file', dict(bus_files(), **merge_seeds()))
    write('fuzz_registry_file', registry_files())
    write('fuzz_bus_answers', bus_answer_seeds())
    write('fuzz_serial_line', serial_line_seeds())
    write('fuzz_job_script', job_script_seeds())
    write('fuzz_serve_request', serve_request_seeds())


if __name__ == '__main__':
    main()
