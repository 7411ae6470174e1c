# SPDX-License-Identifier: MIT
"""`zumf mount` on the kernel's FUSE: a simulated bus mounted for real, used with ordinary file
calls, then read back with `zumf` (a new process on the bus file) after unmounting.

Without /dev/fuse the tests skip and say so, unless ZUMF_REQUIRE_FUSE=1 (CI), where they fail."""
import contextlib
import errno
import fcntl
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import threading
import time

import pytest

from conftest import SimBus, crc16, make_rom, ok, run_tool, tool_env, tool_path, validate

NVRAM = make_rom(0x0C, 0x61)    # 256 pages, formatted
SMALL = make_rom(0x08, 0x62)    # 4 pages, formatted
SENSOR = make_rom(0x10, 0x63)   # no memory
BLANK = make_rom(0x0B, 0x64)    # 16K-bit EPROM, not formatted
EPROM = make_rom(0x0F, 0x65)    # 64K-bit EPROM, formatted
EEPROM = make_rom(0x23, 0x66)   # 4K-bit EEPROM, 16 pages; added by the tests that use it

MOUNT_WAIT = 10


def name(rom):
    return rom.hex().upper()


def need_fuse():
    why = None
    if not os.path.exists("/dev/fuse"):
        why = "no /dev/fuse on this machine"
    elif shutil.which("fusermount3") is None:
        why = "no fusermount3 (Debian's fuse3)"
    if why:
        if os.environ.get("ZUMF_REQUIRE_FUSE") == "1":
            pytest.fail(f"cannot mount: {why}, and ZUMF_REQUIRE_FUSE=1 asks for the real kernel FUSE")
        pytest.skip(f"cannot mount: {why}")


@pytest.fixture
def sim(tmp_path, monkeypatch):
    need_fuse()
    bus = SimBus(tmp_path, "fallback")
    for key, value in bus.env.items():
        monkeypatch.setenv(key, value)
    for rom in (NVRAM, SMALL, SENSOR, BLANK, EPROM):
        bus.add(rom)
    bus.save()
    for rom in (NVRAM, SMALL, EPROM):
        ok(run_tool(bus, "format", name(rom)))
    return bus


def tool(sim, *args):
    return ok(run_tool(sim, *args)).stdout


def cat(sim, rom, path):
    return run_tool(sim, "cat", name(rom), path, text=False, timeout=None, check=True).stdout


def start_mount(sim, mountpoint, *options, global_options=()):
    mountpoint.mkdir(exist_ok=True)
    process = subprocess.Popen([tool_path(), *global_options, "mount", *options, str(mountpoint)],
                               env=tool_env(sim), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + MOUNT_WAIT
    while not os.path.ismount(mountpoint):
        if process.poll() is not None:
            out, err = process.communicate()
            if os.environ.get("ZUMF_REQUIRE_FUSE") != "1" and "fuse" in err.lower() and "busy" not in err:
                pytest.skip(f"cannot mount: {err.strip()}")
            pytest.fail(f"zumf mount ended with {process.returncode}: {err}")
        if time.monotonic() > deadline:
            process.kill()
            pytest.fail("the mount did not appear")
        time.sleep(0.02)
    return process


def stop_mount(process, mountpoint, sig=signal.SIGTERM):
    process.send_signal(sig)
    out, err = process.communicate(timeout=MOUNT_WAIT)
    assert process.returncode == 0, err
    assert not os.path.ismount(mountpoint)
    return out


@contextlib.contextmanager
def mounted(sim, *options):
    mountpoint = sim.folder / "mnt"
    process = start_mount(sim, mountpoint, *options)
    try:
        yield mountpoint
    finally:
        if process.poll() is None:
            stop_mount(process, mountpoint)
        elif os.path.ismount(mountpoint):
            subprocess.run(["fusermount3", "-u", str(mountpoint)], check=False)


def files(mnt, rom):
    return mnt / name(rom) / "files"


def errno_of(call):
    with pytest.raises(OSError) as raised:
        call()
    return raised.value.errno


def write(path, data, mode="wb"):
    with open(path, mode) as f:
        f.write(data)


def test_layout_is_one_directory_per_device(sim):
    searched = [line.split()[0] for line in tool(sim, "search").splitlines()]
    tool(sim, "mkdir", name(NVRAM), "HID")
    tool(sim, "attr", name(NVRAM), "HID", "hidden")
    with mounted(sim) as mnt:
        assert sorted(os.listdir(mnt)) == sorted(searched)
        for rom in (NVRAM, SMALL, SENSOR, BLANK, EPROM):
            info = tool(sim, "--json", "info", name(rom))
            assert (mnt / name(rom) / "device.json").read_text() == info
        assert sorted(os.listdir(mnt / name(NVRAM))) == ["device.json", "files", "pages"]
        assert os.listdir(mnt / name(SENSOR)) == ["device.json"]
        assert sorted(os.listdir(mnt / name(BLANK))) == ["device.json", "pages"]
        assert sorted(os.listdir(mnt / name(EPROM))) == ["device.json", "files", "pages"]
        assert os.listdir(files(mnt, NVRAM)) == ["HID"]  # hidden directories are listed
        assert os.path.isdir(files(mnt, NVRAM) / "hid")

        pages = sorted(os.listdir(mnt / name(EPROM) / "pages"))
        assert pages == sorted([f"{p:03d}" for p in range(256)] + [f"status-{p:02d}" for p in range(64)])
        memory = sim.memory(EPROM)
        assert (mnt / name(EPROM) / "pages" / "000").read_bytes() == memory[:32]
        assert (mnt / name(EPROM) / "pages" / "255").read_bytes() == memory[255 * 32:]
        assert (mnt / name(EPROM) / "pages" / "status-08").read_bytes() == sim.status(EPROM)[64:72]
        assert len(os.listdir(mnt / name(BLANK) / "pages")) == 64 + 40
        # NVRAM sends no CRC with a page: its pages are read twice and compared.
        for rom, count in ((NVRAM, 256), (SMALL, 4)):
            memory = sim.memory(rom)
            assert sorted(os.listdir(mnt / name(rom) / "pages")) == [f"{p:03d}" for p in range(count)]
            for page in range(count):
                assert (mnt / name(rom) / "pages" / f"{page:03d}").read_bytes() == memory[page * 32:(page + 1) * 32]
            assert not (mnt / name(rom) / "pages" / f"{count:03d}").exists()
        assert errno_of(lambda: write(mnt / name(EPROM) / "pages" / "000", b"x")) == errno.EACCES

        # A device added or removed shows at the next listing a second later.
        added = make_rom(0x01, 0x66)
        sim.add_saved(added)
        time.sleep(1.1)
        assert name(added) in os.listdir(mnt)
        tool(sim, "sim", "remove", name(added))
        time.sleep(1.1)
        assert name(added) not in os.listdir(mnt)


def test_file_calls_land_on_the_device(sim):
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        write(top / "note.1", b"hello")
        assert os.listdir(top) == ["NOTE.1"]
        assert (top / "NOTE.1").read_bytes() == b"hello"
        assert os.stat(top / "note.1").st_size == 5
        os.mkdir(top / "logs")
        os.mkdir(top / "logs" / "old")
        write(top / "logs" / "day.2", b"a" * 100)
        os.rename(top / "logs" / "day.2", top / "logs" / "week.3")
        assert sorted(os.listdir(top / "logs")) == ["OLD", "WEEK.3"]
        os.chmod(top / "note.1", 0o444)
        assert stat.S_IMODE(os.stat(top / "NOTE.1").st_mode) == 0o444
        write(top / "gone.4", b"x")
        os.unlink(top / "gone.4")
        write(top / "trim.5", b"long contents")
        os.truncate(top / "trim.5", 0)
        assert (top / "trim.5").read_bytes() == b""
        write(top / "trim.5", b"new")               # O_TRUNC and rewrite
        write(top / "trim.5", b"+more", "ab")
        os.rmdir(top / "logs" / "old")
        # install sets the mode on the open file (fchmod) before it closes it.
        (sim.folder / "host").write_bytes(b"installed")
        subprocess.run(["install", "-m", "444", str(sim.folder / "host"), str(top / "inst.6")], check=True)
        assert stat.S_IMODE(os.stat(top / "INST.6").st_mode) == 0o444
        # Other programs' zumf commands get the port between operations.
        assert "NOTE.1" in tool(sim, "ls", name(NVRAM))
    listing = tool(sim, "ls", "-R", "-l", name(NVRAM))
    assert "ro" in [l for l in listing.splitlines() if "NOTE.1" in l][0]
    assert "GONE.4" not in listing and "LOGS/OLD/" not in listing
    assert tool(sim, "cat", name(NVRAM), "NOTE.1") == "hello"
    assert tool(sim, "cat", name(NVRAM), "LOGS/WEEK.3") == "a" * 100
    assert tool(sim, "cat", name(NVRAM), "TRIM.5") == "new+more"
    assert tool(sim, "cat", name(NVRAM), "INST.6") == "installed"
    assert "ro " in [l for l in listing.splitlines() if "INST.6" in l][0]
    with mounted(sim) as mnt:
        os.chmod(files(mnt, NVRAM) / "NOTE.1", 0o644)
    assert "ro " not in [l for l in tool(sim, "ls", "-l", name(NVRAM)).splitlines() if "NOTE.1" in l][0]


def errno_cases(top):
    return [
        # A name the device cannot hold is refused where it would reach the device (a new file of
        # that name stays in the mount's memory: test_names_the_device_cannot_hold_stay_in_memory).
        ("name too long", errno.ENAMETOOLONG, lambda: os.rename(top / "data.1", top / "abcde.1")),
        ("directory name too long", errno.ENAMETOOLONG, lambda: os.mkdir(top / "abcdef")),
        ("bad character", errno.EINVAL, lambda: os.rename(top / "data.1", top / "a*b.1")),
        ("bad extension", errno.EINVAL, lambda: os.rename(top / "data.1", top / "ab.103")),
        ("no extension", errno.EINVAL, lambda: os.rename(top / "data.1", top / "pln")),
        ("mode the device cannot hold", errno.EPERM, lambda: os.chmod(top / "data.1", 0o600)),
        ("directory mode", errno.EPERM, lambda: os.chmod(top / "full", 0o700)),
        ("add file on NVRAM", errno.EINVAL, lambda: write(top / "add.100", b"x")),
        ("too big", errno.ENOSPC, lambda: write(top / "huge.1", b"z" * 7200)),
        ("rewrite too big", errno.ENOSPC, lambda: write(top / "data.1", b"z" * 7200)),
        ("not empty", errno.ENOTEMPTY, lambda: os.rmdir(top / "full")),
        ("write read-only", errno.EACCES, lambda: write(top / "keep.1", b"changed")),
        ("delete read-only", errno.EACCES, lambda: os.unlink(top / "keep.1")),
        ("truncate read-only", errno.EACCES, lambda: os.truncate(top / "keep.1", 0)),
        ("rename across directories", errno.EXDEV, lambda: os.rename(top / "data.1", top / "full" / "data.1")),
        ("rename onto another device", errno.EXDEV,
         lambda: os.rename(top / "data.1", top.parent.parent / name(SMALL) / "files" / "data.1")),
        ("exists", errno.EEXIST, lambda: os.mkdir(top / "full")),
    ]


def test_every_errno_leaves_the_device_as_it_was(sim):
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        os.mkdir(top / "full")
        write(top / "full" / "in.1", b"inside")
        write(top / "keep.1", b"kept")
        os.chmod(top / "keep.1", 0o444)
        write(top / "data.1", b"data")
        for what, expected, call in errno_cases(top):
            before = sim.memory(NVRAM), sim.memory(SMALL)
            assert errno_of(call) == expected, what
            assert (sim.memory(NVRAM), sim.memory(SMALL)) == before, what
        assert sorted(os.listdir(top)) == ["DATA.1", "FULL", "KEEP.1"]
        assert (top / "DATA.1").read_bytes() == b"data"
    with mounted(sim, "--ro") as mnt:
        top = files(mnt, NVRAM)
        before = sim.memory(NVRAM)
        for call in (lambda: write(top / "new.1", b"x"), lambda: write(top / "data.1", b"x"),
                     lambda: os.unlink(top / "data.1"), lambda: os.mkdir(top / "dir"),
                     lambda: os.chmod(top / "data.1", 0o444)):
            assert errno_of(call) == errno.EROFS
        assert (top / "DATA.1").read_bytes() == b"data"
        assert sim.memory(NVRAM) == before


def test_a_device_that_went_away_fails_at_once(sim):
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        write(top / "data.1", b"data")
        os.listdir(top)
        tool(sim, "sim", "remove", name(NVRAM))
        started = time.monotonic()
        assert errno_of(lambda: write(top / "more.1", b"x")) == errno.ENODEV
        assert errno_of(lambda: os.mkdir(top / "dir")) == errno.ENODEV
        assert time.monotonic() - started < 5
        time.sleep(1.1)
        assert name(NVRAM) not in os.listdir(mnt)


def test_a_noisy_page_read_is_eio_not_wrong_bytes(sim):
    with mounted(sim) as mnt:
        page = mnt / name(SMALL) / "pages" / "001"
        assert page.read_bytes() == sim.memory(SMALL)[32:64]
        sim.set_faults(SMALL, {"flip_rate": 0.02, "flip_seed": 7})
        assert errno_of(page.read_bytes) == errno.EIO


def test_an_unreadable_bitmap_is_eio_not_free_room(sim):
    # An empty root lists no entry, so the bitmap's damage shows only when it is read on its own:
    # the room (statvfs, a new file) is EIO, as zumf df and put report it, not every page free.
    document = sim._saved()
    device = SimBus._device(document, NVRAM)
    memory = bytearray.fromhex(device["memory"])
    memory[33] ^= 0x01  # page 1 holds the bitmap of a 256-page device: its CRC no longer checks
    device["memory"] = memory.hex().upper()
    sim._write(document)
    with mounted(sim) as mnt:
        assert errno_of(lambda: os.statvfs(files(mnt, NVRAM))) == errno.EIO
        assert errno_of(lambda: write(files(mnt, NVRAM) / "new.1", b"x")) == errno.EIO
        assert os.statvfs(files(mnt, SMALL)).f_bavail > 0
        assert os.statvfs(files(mnt, EPROM)).f_bavail > 0  # the bitmap read inside a program job
    assert bytes(sim.memory(NVRAM)) == bytes(memory)


def test_filled_to_the_brim_with_cp(sim, tmp_path):
    source = tmp_path / "piece"
    source.write_bytes(bytes(range(28)))
    big_before = sim.memory(NVRAM)
    with mounted(sim) as mnt:
        top = files(mnt, SMALL)
        copied = []
        for n in range(10):
            result = subprocess.run(["cp", str(source), str(top / f"p{n}.0")], capture_output=True, text=True)
            if result.returncode != 0:
                assert "No space left on device" in result.stderr
                break
            copied.append(f"P{n}.0")
        else:
            pytest.fail("the 4-page device never filled")
        assert copied, "not even one file fitted"
        assert sorted(os.listdir(top)) == copied
        for entry in copied:
            assert (top / entry).read_bytes() == bytes(range(28))
    assert sim.memory(NVRAM) == big_before
    listed = tool(sim, "ls", name(SMALL)).split()
    assert listed == copied
    for entry in copied:
        assert cat(sim, SMALL, entry) == bytes(range(28))


def test_eprom_written_through_the_mount(sim, tmp_path):
    data = os.urandom(7000)
    with mounted(sim) as mnt:
        top = files(mnt, EPROM)
        write(top / "blob.0", data)
        os.mkdir(top / "sub")
        write(top / "sub" / "tiny.1", b"tiny")
        status = sim.status(EPROM), sim.memory(EPROM)
        assert errno_of(lambda: write(top / "more.2", b"y" * 200)) == errno.ENOSPC
        assert (sim.status(EPROM), sim.memory(EPROM)) == status
        assert (top / "BLOB.0").read_bytes() == data
    # A new process reads the bus file.
    assert cat(sim, EPROM, "BLOB.0") == data
    assert tool(sim, "cat", name(EPROM), "SUB/TINY.1") == "tiny"


def test_two_readers_at_once(sim, tmp_path):
    data = os.urandom(7000)
    with mounted(sim) as mnt:
        path = files(mnt, NVRAM) / "big.1"
        write(path, data)
        outs = [tmp_path / f"out{n}" for n in range(2)]
        with open(outs[0], "wb") as first, open(outs[1], "wb") as second:
            readers = [subprocess.Popen(["cat", str(path)], stdout=f) for f in (first, second)]
            for reader in readers:
                assert reader.wait(timeout=30) == 0
        results = []
        threads = [threading.Thread(target=lambda: results.append(path.read_bytes())) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [data] * 4
        assert all(o.read_bytes() == data for o in outs)


@contextlib.contextmanager
def port_held(sim):
    """What a session of another program does to the simulated port: its advisory lock."""
    with open(sim.folder / "bus0.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield lock


def test_waits_for_a_port_another_program_holds(sim):
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        write(top / "data.1", b"data")
        with port_held(sim) as lock:
            threading.Timer(0.5, lambda: fcntl.flock(lock, fcntl.LOCK_UN)).start()
            started = time.monotonic()
            assert (top / "DATA.1").read_bytes() == b"data"
            assert time.monotonic() - started >= 0.4


def test_busy_port_at_mount_time(sim):
    mountpoint = sim.folder / "mnt"
    mountpoint.mkdir()
    with port_held(sim):
        result = run_tool(sim, "mount", str(mountpoint))
    assert result.returncode == 1
    assert "busy" in result.stderr and "Device or resource busy" in result.stderr
    assert not os.path.ismount(mountpoint)


def test_sigint_unmounts_and_a_killed_mount_is_reported(sim, schema):
    mountpoint = sim.folder / "mnt"
    process = start_mount(sim, mountpoint)
    assert "unmounted" in stop_mount(process, mountpoint, signal.SIGINT)
    process = start_mount(sim, mountpoint, "--ro", global_options=["--json"])
    document = json.loads(stop_mount(process, mountpoint))
    assert document["read_only"] is True
    validate(schema, document, "mount")
    process = start_mount(sim, mountpoint)
    process.kill()
    process.wait()
    try:
        result = run_tool(sim, "mount", str(mountpoint))
        assert result.returncode == 1
        assert f"fusermount3 -u {mountpoint}" in result.stderr
    finally:
        subprocess.run(["fusermount3", "-u", str(mountpoint)], check=True)
    assert not os.path.ismount(mountpoint)


def test_help_describes_the_mount(sim):
    text = tool(sim, "mount", "--help")
    for word in ("MOUNTPOINT", "--ro", "device.json", "files/", "pages/", "ENOSPC", "EXDEV", "fusermount3 -u"):
        assert word in text


def test_only_the_tool_links_libfuse():
    library = os.environ.get("ZUMF32_LIBRARY")
    if not library:
        pytest.skip("ZUMF32_LIBRARY names no library")
    assert "fuse" not in subprocess.run(["ldd", library], capture_output=True, text=True, check=True).stdout
    assert "libfuse3" in subprocess.run(["ldd", tool_path()], capture_output=True, text=True, check=True).stdout


# ---- Beside other programs: each operation is a session of its own, and other programs change the
# device between them.

def test_a_file_zumf_put_wrote_survives_the_mounts_next_write(sim):
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        write(top / "one.1", b"first\n")
        assert ok(run_tool(sim, "put", name(NVRAM), "X.1", "-", stdin="x\n")).stdout == "wrote 2 bytes to X.1\n"
        write(top / "y.1", b"y\n")
        assert sorted(os.listdir(top)) == ["ONE.1", "X.1", "Y.1"]
    assert tool(sim, "ls", name(NVRAM)).split() == ["ONE.1", "X.1", "Y.1"]


def test_every_put_beside_a_busy_mount_is_kept(sim):
    mounted_files, puts = [], []
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        done = threading.Event()

        def keep_the_mount_busy():
            for n in range(40):
                if done.is_set():
                    break
                write(top / f"m{n}.1", b"mount %d" % n)
                mounted_files.append(f"M{n}.1")

        writer = threading.Thread(target=keep_the_mount_busy)
        writer.start()
        try:
            for n in range(12):
                result = run_tool(sim, "put", name(NVRAM), f"P{n}.2", "-", stdin=f"put {n}")
                assert result.returncode == 0, result.stderr  # the port is waited for
                puts.append(f"P{n}.2")
        finally:
            done.set()
            writer.join()
    assert sorted(tool(sim, "ls", name(NVRAM)).split()) == sorted(puts + mounted_files)
    for n in range(12):
        assert tool(sim, "cat", name(NVRAM), f"P{n}.2") == f"put {n}"


def test_two_mounts_of_one_port_keep_each_others_files(sim):
    points = [sim.folder / "one", sim.folder / "two"]
    processes = [start_mount(sim, point) for point in points]
    try:
        for n in range(4):
            for point, prefix in zip(points, "ab"):
                write(files(point, NVRAM) / f"{prefix}{n}.1", b"%s%d" % (prefix.encode(), n))
        expected = sorted(f"{prefix}{n}.1".upper() for prefix in "ab" for n in range(4))
        time.sleep(1.1)  # each mount's listing is taken afresh after a second
        for point in points:
            assert sorted(os.listdir(files(point, NVRAM))) == expected
    finally:
        for process, point in zip(processes, points):
            stop_mount(process, point)
    assert sorted(tool(sim, "ls", name(NVRAM)).split()) == expected


def test_readers_get_one_whole_version_beside_writers(sim):
    versions = [bytes([0x41 + i]) * length for i, length in enumerate((340, 323, 605, 622))]
    with mounted(sim) as mnt:
        path = files(mnt, NVRAM) / "tear.1"
        write(path, versions[0])
        done = threading.Event()
        reads, failures = [], []

        def writer(first):
            n = first
            while not done.is_set():
                write(path, versions[n % len(versions)])
                n += 1

        def reader():
            while not done.is_set():
                reads.append(path.read_bytes())

        def guarded(body):
            def run():
                try:
                    body()
                except OSError as error:
                    failures.append(error)
            return run

        threads = [threading.Thread(target=guarded(lambda: writer(1))), threading.Thread(target=guarded(lambda: writer(2)))]
        threads += [threading.Thread(target=guarded(reader)) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(2)
        done.set()
        for t in threads:
            t.join()
    assert not failures
    assert len(reads) > 5
    torn = [len(r) for r in reads if r not in versions]
    assert not torn, f"{len(torn)} of {len(reads)} reads were no whole version (lengths {sorted(set(torn))})"


@pytest.mark.parametrize("replace", [["rm"], ["put", "--force"]], ids=["rm-and-put", "put-force"])
def test_another_programs_change_shows_within_a_second(sim, replace):
    with mounted(sim) as mnt:
        path = files(mnt, NVRAM) / "new.1"
        write(path, b"old contents")
        assert path.read_bytes() == b"old contents"
        if replace == ["rm"]:
            tool(sim, "rm", name(NVRAM), "NEW.1")
            ok(run_tool(sim, "put", name(NVRAM), "NEW.1", "-", stdin="new contents"))
        else:
            ok(run_tool(sim, "put", "--force", name(NVRAM), "NEW.1", "-", stdin="new contents"))
        changed = time.monotonic()
        while True:
            try:
                if path.read_bytes() == b"new contents":
                    break
            except FileNotFoundError:
                pass
            assert time.monotonic() - changed < 1.5, "the mount still shows the old file"
            time.sleep(0.05)


def test_the_mount_takes_every_file_zumf_put_takes(sim, tmp_path):
    largest = json.loads(tool(sim, "--json", "df", name(NVRAM)))["largest_new_file"]
    assert largest == 253 * 28  # 256 pages, less the root and the two bitmap pages
    source = tmp_path / "largest"
    source.write_bytes(os.urandom(largest))
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        fs = os.statvfs(top)
        assert fs.f_bavail * fs.f_bsize == largest
        subprocess.run(["cp", str(source), str(top / "big.1")], check=True)
        assert os.statvfs(top).f_bavail == 0
    assert cat(sim, NVRAM, "BIG.1") == source.read_bytes()


def test_names_the_device_cannot_hold_stay_in_memory(sim, tmp_path):
    # sed -i, rsync and editors write a temporary name and rename it over the file: the temporary
    # file lives in the mount's memory and reaches the device only by the rename.
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        write(top / "note.1", b"first line\nsecond line\n")
        before = sim.memory(NVRAM)
        write(top / ".note.1.swp", b"an editor's swap file")
        assert (top / ".note.1.swp").read_bytes() == b"an editor's swap file"
        assert ".note.1.swp" in os.listdir(top)
        assert sim.memory(NVRAM) == before
        assert tool(sim, "ls", name(NVRAM)).split() == ["NOTE.1"]
        os.unlink(top / ".note.1.swp")
        assert sorted(os.listdir(top)) == ["NOTE.1"]

        subprocess.run(["sed", "-i", "s/first/1st/", str(top / "note.1")], check=True, capture_output=True)
        assert (top / "NOTE.1").read_bytes() == b"1st line\nsecond line\n"

        # An editor's save: the new text to a swap name, then renamed over the file.
        write(top / ".note.1.new~", b"saved by the editor\n")
        os.rename(top / ".note.1.new~", top / "note.1")
        if shutil.which("vim"):
            subprocess.run(["vim", "-u", "NONE", "-n", "-es", "-c", "%s/saved/SAVED/", "-c", "wq",
                            str(top / "note.1")], check=True, capture_output=True)
        expected = b"SAVED by the editor\n" if shutil.which("vim") else b"saved by the editor\n"
        assert (top / "NOTE.1").read_bytes() == expected

        # More than the device can take is refused in memory too.
        room = os.statvfs(top).f_bavail * os.statvfs(top).f_bsize
        assert errno_of(lambda: write(top / "too.big.tmp", b"z" * (room + 1))) == errno.ENOSPC
        os.unlink(top / "too.big.tmp")
        assert sorted(os.listdir(top)) == ["NOTE.1"]

        # rsync -a writes .NAME.XXXXXX files; the second run finds every file as it left it.
        source = tmp_path / "source"
        source.mkdir()
        for n, size in (("a.1", 900), ("b.2", 1500), ("c.3", 30)):
            (source / n).write_bytes(os.urandom(size))
            os.chmod(source / n, 0o644)
        os.utime(source / "b.2", (1_600_000_000, 1_600_000_000))
        for run in range(2):
            result = subprocess.run(["rsync", "-a", "--itemize-changes", f"{source}/", f"{top}/"],
                                    capture_output=True, text=True)
            assert result.returncode == 0, result.stderr
            changed = [line for line in result.stdout.splitlines() if line.startswith(">f")]
            assert len(changed) == (3 if run == 0 else 0), result.stdout
        assert os.stat(top / "B.2").st_mtime == 1_600_000_000
    assert cat(sim, NVRAM, "NOTE.1") == expected
    for n in ("a.1", "b.2", "c.3"):
        assert cat(sim, NVRAM, n.upper()) == (source / n).read_bytes()
    assert sorted(tool(sim, "ls", name(NVRAM)).split()) == ["A.1", "B.2", "C.3", "NOTE.1"]


def test_times_kept_modes_mapped_blocks_counted(sim, tmp_path):
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        started = time.time()
        data = os.urandom(6000)
        write(top / "six.1", data)
        st = os.stat(top / "SIX.1")
        assert started - 2 <= st.st_mtime <= time.time() + 1  # the write through the mount
        os.utime(top / "six.1", (1_500_000_000, 1_400_000_000))
        st = os.stat(top / "SIX.1")
        assert (st.st_atime, st.st_mtime) == (1_500_000_000, 1_400_000_000)
        os.utime(top, (1_300_000_000, 1_300_000_000))  # a directory keeps its times too
        assert os.stat(top).st_mtime == 1_300_000_000

        # The pages the file takes, in 512-byte blocks: du and tar --sparse see its bytes.
        pages = next(int(line.split()[0]) for line in tool(sim, "ls", "-l", name(NVRAM)).splitlines()
                     if "SIX.1" in line)
        assert st.st_blocks == (pages * 32 + 511) // 512 and st.st_blocks * 512 >= len(data)
        assert int(subprocess.run(["du", "-k", str(top / "SIX.1")], capture_output=True, text=True,
                                  check=True).stdout.split()[0]) > 0
        archive = tmp_path / "six.tar"
        subprocess.run(["tar", "--sparse", "-cf", str(archive), "-C", str(top), "SIX.1"], check=True)
        out = tmp_path / "out"
        out.mkdir()
        subprocess.run(["tar", "-xf", str(archive), "-C", str(out)], check=True)
        assert (out / "SIX.1").read_bytes() == data

        # The owner's write bit is the read-only attribute; other modes are refused.
        os.chmod(top / "six.1", 0o444)
        assert stat.S_IMODE(os.stat(top / "SIX.1").st_mode) == 0o444
        assert errno_of(lambda: os.chmod(top / "six.1", 0o600)) == errno.EPERM
        assert errno_of(lambda: os.chmod(top / "six.1", 0o755)) == errno.EPERM
        assert stat.S_IMODE(os.stat(top / "SIX.1").st_mode) == 0o444
        listed = tool(sim, "ls", "-l", name(NVRAM))
        os.chmod(top / "six.1", 0o644)
        assert stat.S_IMODE(os.stat(top / "SIX.1").st_mode) == 0o644
    assert "ro" in next(line for line in listed.splitlines() if "SIX.1" in line).split()


def test_files_of_a_device_that_cannot_be_read_are_not_missing(sim):
    with mounted(sim) as mnt:
        top = files(mnt, NVRAM)
        write(top / "data.1", b"data")
        tool(sim, "sim", "remove", name(NVRAM))
        time.sleep(1.1)  # past what the mount remembers of the listing
        assert errno_of(lambda: os.listdir(top)) in (errno.ENODEV, errno.EIO)
        assert errno_of(lambda: os.stat(top / "DATA.1")) in (errno.ENODEV, errno.EIO)


def test_eprom_on_a_port_that_cannot_program_is_read_only(sim):
    # The serial line gives no programming pulses: a write to an EPROM device there is EROFS.
    line_program = os.path.join(os.path.dirname(tool_path()), "skeinsim-line")
    line = subprocess.Popen([line_program, "--port", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=tool_env(sim))
    try:
        path = line.stdout.readline().strip()
        sim.registry.write_text(sim.registry.read_text() + '"TYPE5"="SKEINSERIAL.DLL"\n\n'
                                "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\SerialLine]\n"
                                f'"Port0"="{path}"\n')
        before = sim.status(EPROM), sim.memory(EPROM)
        mountpoint = sim.folder / "mnt"
        process = start_mount(sim, mountpoint, global_options=("--port", "5:0"))
        try:
            top = files(mountpoint, EPROM)
            assert os.listdir(top) == []
            assert errno_of(lambda: write(top / "new.1", b"x")) == errno.EROFS
            assert errno_of(lambda: os.mkdir(top / "dir")) == errno.EROFS
        finally:
            stop_mount(process, mountpoint)
        assert (sim.status(EPROM), sim.memory(EPROM)) == before
    finally:
        line.stdin.close()
        line.terminate()
        line.wait()


def packet(page, data):
    body = bytes([len(data)]) + data
    crc = ~crc16(body, page) & 0xFFFF
    return (body + bytes([crc & 0xFF, crc >> 8])).ljust(32, b"\x00")


def test_odd_stored_names_show_escaped_and_open(sim):
    """Stored names that no file name can hold (bytes outside the name characters, '/') show as
    %XX per byte, '%' itself as %25, and that name opens the entry; so does a typed %."""
    entries = [(b"\xff\xfe\x80A", 1, 1, b"odd bytes"), (b"A/B ", 2, 2, b"slash"), (b"10% ", 3, 3, b"percent")]
    root = b"\xaa\x00\x80\x0f\x00\x00\x00" + b"".join(n + bytes([ext, page, 1]) for n, ext, page, _ in entries)
    memory = packet(0, root + b"\x00") + b"".join(packet(page, data + b"\x00") for _, _, page, data in entries)
    odd = make_rom(0x08, 0x66)
    sim.add(odd, memory)
    sim.save()
    with mounted(sim) as mnt:
        folder = files(mnt, odd)
        assert sorted(os.listdir(folder)) == ["%FF%FE%80A.1", "10%25.3", "A%2FB.2"]
        for shown, (_, _, _, data) in zip(["%FF%FE%80A.1", "A%2FB.2", "10%25.3"], entries):
            assert os.stat(folder / shown).st_size == len(data)
            assert (folder / shown).read_bytes() == data
        assert (folder / "10%.3").read_bytes() == b"percent"
        assert (folder / "%ff%fe%80a.1").read_bytes() == b"odd bytes"


# A program rewriting a file: cp over it, or an editor's save (a temporary name renamed over it).
REWRITES = {"cp": 'cp "$1" "$2"', "mv": 'cp "$1" "$2.tmp" && mv "$2.tmp" "$2"'}


@pytest.mark.parametrize("device, length, rewrite", [(NVRAM, 150, "cp"), (EEPROM, 80, "cp"), (NVRAM, 150, "mv")],
                         ids=["nvram", "eeprom", "nvram-rename"])
def test_a_rewrite_cut_by_killing_the_mount_leaves_the_old_or_the_new_file(sim, tmp_path, device, length, rewrite):
    """A file of a few pages rewritten through the mount, the bus taking its real time, and the
    mount killed with SIGKILL after random delays: the name holds the old or the new contents,
    whole, after every kill, and the file structure stays sound (pages a cut left marked used are
    given back by a format)."""
    rom = name(device)
    if device == EEPROM:
        sim.add_saved(EEPROM)
        tool(sim, "format", rom)
    versions = [bytes((i * 7 + n) % 251 for i in range(length - n)) for n in (0, 1)]
    sources = [tmp_path / f"version{n}" for n in (0, 1)]
    for source, version in zip(sources, versions):
        source.write_bytes(version)

    def put(version):
        ok(run_tool(sim, "put", rom, "DATA.1", "-", stdin=version, text=False))

    def contents():
        read = run_tool(sim, "cat", rom, "DATA.1", text=False)
        assert read.returncode == 0, read.stderr.decode()
        return read.stdout

    def free_pages():
        return json.loads(tool(sim, "--json", "df", rom))["free_pages"]

    put(versions[0])
    room_for_a_rewrite = 2 * (length // 28 + 1)
    tool(sim, "sim", "time", "--real")
    mountpoint = sim.folder / "mnt"
    target = files(mountpoint, device) / "DATA.1"
    process = start_mount(sim, mountpoint)
    started = time.monotonic()
    subprocess.run(["sh", "-c", REWRITES[rewrite], "-", str(sources[1]), str(target)], check=True)
    whole_rewrite = time.monotonic() - started
    stop_mount(process, mountpoint)
    assert contents() == versions[1]
    free_before = free_pages()
    chance = random.Random(21)
    kills = 8
    current, cuts_new, cuts_old, cuts_leaking = 1, 0, 0, 0
    for kill in range(kills):
        wanted = 1 - current
        process = start_mount(sim, mountpoint)
        copy = subprocess.Popen(["sh", "-c", REWRITES[rewrite], "-", str(sources[wanted]), str(target)],
                                stderr=subprocess.DEVNULL)
        # One kill in each slice of the rewrite's time; the last come after its end.
        time.sleep((kill + chance.random()) / kills * 1.3 * whole_rewrite)
        process.kill()
        process.communicate()
        copy.wait(timeout=MOUNT_WAIT)
        subprocess.run(["fusermount3", "-u", "-z", str(mountpoint)], check=True)
        read = contents()
        assert read in versions, f"{len(read)} bytes, neither version"
        if read == versions[wanted]:
            current, cuts_new = wanted, cuts_new + 1
        else:
            cuts_old += 1
        assert tool(sim, "ls", rom).split() == ["DATA.1"]
        free = free_pages()
        cuts_leaking += free < free_before
        free_before = free
        if free < room_for_a_rewrite:
            tool(sim, "format", rom)
            put(versions[current])
            free_before = free_pages()
    # Every page in use is marked so: a file filling the free room leaves DATA.1 as it was.
    tool(sim, "sim", "time", "--fast")
    filler = os.urandom(json.loads(tool(sim, "--json", "df", rom))["largest_new_file"])
    ok(run_tool(sim, "put", rom, "FILL.2", "-", stdin=filler, text=False))
    assert contents() == versions[current]
    assert cat(sim, device, "FILL.2") == filler
    print(f"rewrite {whole_rewrite:.2f} s; {cuts_old} kills left the old file, {cuts_new} the new one, "
          f"{cuts_leaking} left pages marked used that nothing names")
    assert cuts_old > 0 and cuts_new > 0
