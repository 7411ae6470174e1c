# SPDX-License-Identifier: MIT
"""What zumf tells a user must be true: a write that the simulated bus could not save fails, output
that did not reach stdout fails, an absent, an unformatted and a badly connected device are told
apart, df promises what put then does, a malformed bus file reads the same from every command,
and a program job stopped by a signal says what it left behind."""
import json
import os
import pathlib
import pty
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import SimBus, crc16, make_rom, ok, run_tool, tool_env, tool_path

NVRAM = make_rom(0x0C, 0x61)
NVRAM_HEX = NVRAM.hex().upper()
EPROM = make_rom(0x0B, 0x62)
EPROM_HEX = EPROM.hex().upper()
NOBODY = 65534
PAGE = 32


def port(bus):
    return f"{bus.port_type}:0"


@pytest.fixture
def shared_bus(request, bus):
    """A bus in a folder that an unprivileged user may enter (pytest's own is private)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zumf-truth-"))
    os.chmod(folder, 0o755)
    sim = SimBus(folder, "fallback" if bus.port_type == 1 else "native")
    os.chmod(sim.registry, 0o644)
    yield sim
    os.chmod(folder, 0o755)
    shutil.rmtree(folder, ignore_errors=True)


def as_nobody(sim, *args, stdin=None):
    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    try:
        return run_tool(sim, *args, stdin=stdin, preexec_fn=drop)
    except PermissionError:
        pytest.skip("the zumf program lies where an unprivileged user cannot run it")


def read_only_bus(sim, keep_lock):
    sim.add(NVRAM)
    sim.save()
    ok(run_tool(sim, "format", NVRAM_HEX))
    for lock in sim.folder.glob("*.lock"):
        if keep_lock:
            os.chmod(lock, 0o666)
        else:
            lock.unlink()
    os.chmod(sim.bus_file, 0o644)
    os.chmod(sim.folder, 0o555)
    return sim.bus_file.read_bytes()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to become an unprivileged user")
def test_write_to_a_read_only_bus_folder_fails_and_names_the_bus_file(shared_bus):
    before = read_only_bus(shared_bus, keep_lock=True)
    put = as_nobody(shared_bus, "put", NVRAM_HEX, "new.1", "-", stdin="hello\n")
    assert put.returncode == 3, put.stderr
    assert "wrote" not in put.stdout
    assert f"zumf: {shared_bus.bus_file}: cannot be saved: Permission denied" in put.stderr
    assert shared_bus.bus_file.read_bytes() == before
    assert json.loads(ok(as_nobody(shared_bus, "--json", "ls", NVRAM_HEX)).stdout)["entries"] == []
    failure = json.loads(as_nobody(shared_bus, "--json", "mkdir", NVRAM_HEX, "D").stdout)["error"]
    assert failure["exit"] == 3 and failure["file"] == str(shared_bus.bus_file)
    assert failure["os_error"] == "Permission denied"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to become an unprivileged user")
def test_reading_needs_no_write_access_not_even_for_the_lock_file(shared_bus):
    before = read_only_bus(shared_bus, keep_lock=False)
    listing = as_nobody(shared_bus, "--json", "ls", NVRAM_HEX)
    assert listing.returncode == 0, listing.stderr
    assert json.loads(listing.stdout)["entries"] == []
    search = as_nobody(shared_bus, "search")
    assert search.returncode == 0 and search.stdout.startswith(NVRAM_HEX), search.stderr
    put = as_nobody(shared_bus, "put", NVRAM_HEX, "new.1", "-", stdin="hello\n")
    assert put.returncode == 3 and "Permission denied" in put.stderr
    assert shared_bus.bus_file.read_bytes() == before
    assert not list(shared_bus.folder.glob("*.lock"))


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to mount a small file system")
def test_write_to_a_full_disk_fails_and_names_the_os_error(bus):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zumf-full-"))
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        sim = SimBus(folder, "fallback" if bus.port_type == 1 else "native")
        sim.add(NVRAM)
        sim.save()
        ok(run_tool(sim, "format", NVRAM_HEX))
        before = sim.bus_file.read_bytes()
        # Leave less room than one more copy of the bus file needs.
        filler = folder / "filler"
        try:
            with open(filler, "wb", buffering=0) as out:
                while True:
                    out.write(b"\0" * 1024)
        except OSError:
            pass
        put = run_tool(sim, "put", NVRAM_HEX, "new.1", "-", stdin="hello\n")
        assert put.returncode == 3, put.stderr
        assert f"{sim.bus_file}: cannot be saved: No space left on device" in put.stderr
        assert "wrote" not in put.stdout
        filler.unlink()
        assert sim.bus_file.read_bytes() == before
        assert json.loads(ok(run_tool(sim, "--json", "ls", NVRAM_HEX)).stdout)["entries"] == []
    finally:
        subprocess.run(["umount", str(folder)])
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def formatted(bus):
    bus.add(NVRAM)
    bus.add(EPROM)
    bus.save()
    ok(run_tool(bus, "format", NVRAM_HEX))
    ok(run_tool(bus, "put", NVRAM_HEX, "A.1", "-", stdin="some text"))
    return bus


PRINTING = [
    ["version"], ["search"], ["--json", "search"], ["info", NVRAM_HEX], ["ls", NVRAM_HEX], ["cat", NVRAM_HEX, "A.1"],
    ["df", NVRAM_HEX], ["pages", NVRAM_HEX, "--packet", "0"], ["config"], ["sim", "list"], ["--help"],
    ["put", NVRAM_HEX, "B.1", "-"], ["--json", "cat", NVRAM_HEX, "NONE.1"],
]


@pytest.mark.parametrize("args", PRINTING, ids=[" ".join(a[:2]) for a in PRINTING])
def test_output_that_cannot_be_written_fails(formatted, args):
    with open("/dev/full", "w") as full:
        result = run_tool(formatted, *args, stdin="data", stdout=full)
    assert result.returncode == 1, result.stderr
    assert result.stderr.endswith("zumf: write error: No space left on device\n")


def test_absent_unformatted_and_noisy_devices_are_told_apart(formatted):
    fresh = formatted.add(make_rom(0x0C, 0x63))
    formatted.save()
    ok(run_tool(formatted, "format", NVRAM_HEX))
    ok(run_tool(formatted, "put", NVRAM_HEX, "A.1", "-", stdin="some text"))
    fresh_hex = fresh.hex().upper()

    unformatted = run_tool(formatted, "--json", "cat", fresh_hex, "A.1")
    assert unformatted.returncode == 1
    assert unformatted.stderr == f"zumf: {fresh_hex} has no file structure (zumf format makes one)\n"
    error = json.loads(unformatted.stdout)["error"]
    assert (error["code"], error["name"], error["diagnosis"]) == (-3, "ZUMF_FS_DAMAGED", "unformatted")

    formatted.set_faults(NVRAM, {"flip_rate": 0.02, "flip_seed": 7})
    noisy = run_tool(formatted, "cat", NVRAM_HEX, "A.1")
    assert noisy.returncode == 1
    assert noisy.stderr == f"zumf: reads from {NVRAM_HEX} keep failing their CRC check (bad contact?)\n"

    ok(run_tool(formatted, "sim", "remove", NVRAM_HEX))
    for args in (["cat", NVRAM_HEX, "A.1"], ["format", NVRAM_HEX], ["ls", NVRAM_HEX]):
        absent = run_tool(formatted, "--json", *args)
        assert absent.returncode == 1, args
        assert absent.stderr == f"zumf: device {NVRAM_HEX} is not on port {port(formatted)}\n", args
        assert json.loads(absent.stdout)["error"]["diagnosis"] == "absent"


def test_raw_pages_of_memory_without_a_device_crc_are_read_twice(formatted):
    # NVRAM (0x0C, 0x08), EEPROM (0x23) and OTP EEPROM (0x14, one address byte): no CRC in the read.
    roms = [NVRAM, make_rom(0x08, 0x64), make_rom(0x23, 0x65), make_rom(0x14, 0x66)]
    formatted.add_saved(*roms[1:])
    for rom in roms[1:]:
        ok(run_tool(formatted, "pages", rom.hex().upper(), "--write", "0", "616263"))
    for rom in roms:
        memory = formatted.memory(rom)
        last = len(memory) // PAGE - 1
        for page in sorted({0, min(1, last), last}):
            result = json.loads(ok(run_tool(formatted, "--json", "pages", rom.hex().upper(), "--raw", str(page))).stdout)
            assert bytes.fromhex(result["data"]) == memory[page * PAGE:(page + 1) * PAGE], (rom.hex(), page)
            assert result["checked"] == "read twice and compared"
        slow = json.loads(ok(run_tool(formatted, "--json", "--no-overdrive", "pages", rom.hex().upper(), "--raw",
                                      str(last))).stdout)
        assert bytes.fromhex(slow["data"]) == memory[last * PAGE:]
        past = run_tool(formatted, "pages", rom.hex().upper(), "--raw", str(last + 1))
        assert past.returncode == 1 and f"pages 0-{last}" in past.stderr

    formatted.set_faults(NVRAM, {"flip_rate": 0.02, "flip_seed": 7})
    noisy = run_tool(formatted, "--json", "pages", NVRAM_HEX, "--raw", "0")
    assert noisy.returncode == 1
    assert "reads never agreed twice in a row" in noisy.stderr
    assert json.loads(noisy.stdout)["error"]["diagnosis"] == "reads_disagree"
    assert "data" not in json.loads(noisy.stdout)


# Every memory type and size of the family table that can hold files: (family, pages).
DEVICE_SIZES = [(0x04, 16), (0x08, 4), (0x09, 4), (0x0A, 64), (0x0B, 64), (0x0C, 256), (0x0F, 256), (0x11, 2),
                (0x12, 4), (0x13, 16), (0x14, 1), (0x18, 16), (0x1A, 16), (0x1C, 4), (0x21, 16), (0x23, 16)]


def test_df_promises_what_put_does_on_every_device_size(bus, tmp_path):
    pairs = []
    for n, (family, pages) in enumerate(DEVICE_SIZES):
        pairs.append((family, pages, bus.add(make_rom(family, 0x700 + n)), bus.add(make_rom(family, 0x800 + n))))
    bus.save()
    checked = 0
    data = tmp_path / "data"
    for family, pages, rom, twin in pairs:
        if run_tool(bus, "format", rom.hex().upper()).returncode != 0:
            continue
        ok(run_tool(bus, "format", twin.hex().upper()))
        df = json.loads(ok(run_tool(bus, "--json", "df", rom.hex().upper())).stdout)
        largest = df["largest_new_file"]
        assert df["pages"] == pages
        if largest > 0:
            data.write_bytes(b"x" * largest)
            fits = run_tool(bus, "put", rom.hex().upper(), "F.1", str(data))
            assert fits.returncode == 0, (hex(family), largest, fits.stderr)
        data.write_bytes(b"x" * (largest + 1))
        refused = run_tool(bus, "--json", "put", twin.hex().upper(), "F.1", str(data))
        assert refused.returncode == 1, (hex(family), largest)
        assert json.loads(refused.stdout)["error"]["name"] == "ZUMF_FS_NO_SPACE", (hex(family), refused.stderr)
        checked += 1
    assert checked >= 12


def test_df_counts_the_directory_page_a_full_root_needs(formatted, tmp_path):
    small = formatted.add(make_rom(0x0C, 0x64))
    formatted.save()
    rom = small.hex().upper()
    ok(run_tool(formatted, "format", rom))
    for name in ("A.1", "B.1", "C.1"):  # the root page is then full
        ok(run_tool(formatted, "put", rom, name, "-", stdin="x"))
    df = json.loads(ok(run_tool(formatted, "--json", "df", rom)).stdout)
    assert df["largest_new_file"] == 28 * (df["free_pages"] - 1)
    data = tmp_path / "data"
    data.write_bytes(b"y" * (df["largest_new_file"] + 1))
    assert run_tool(formatted, "put", rom, "D.1", str(data)).returncode == 1
    data.write_bytes(b"y" * df["largest_new_file"])
    ok(run_tool(formatted, "put", rom, "D.1", str(data)))


def test_malformed_bus_file_reads_the_same_from_every_command(formatted):
    memory = "AB" * 4096
    formatted.bus_file.write_text('{"devices": [\n  {"rom": "%s",\n   "memory": "%sZZ"}\n]}\n' % (NVRAM_HEX, memory))
    expected = None
    for args in (["search"], ["ls", NVRAM_HEX], ["cat", NVRAM_HEX, "A.1"], ["put", NVRAM_HEX, "B.1", "-"],
                 ["info", NVRAM_HEX], ["pages", NVRAM_HEX, "--packet", "0"], ["format", NVRAM_HEX],
                 ["df", NVRAM_HEX], ["sim", "list"]):
        result = run_tool(formatted, *args, stdin="")
        assert result.returncode == 3, args
        assert expected is None or result.stderr == expected, args
        expected = result.stderr
        error = json.loads(run_tool(formatted, "--json", *args, stdin="").stdout)["error"]
        assert error["exit"] == 3 and error["file"] == str(formatted.bus_file) and error["line"] == 3, args
        assert "zumf: " + error["message"] + "\n" == expected
    assert expected.startswith(f"zumf: {formatted.bus_file}:3: ")
    assert len(expected) < 300, "no dump of the file"


def eprom_pages(bus):
    memory = bus.memory(EPROM)
    return [memory[p * PAGE:(p + 1) * PAGE] for p in range(len(memory) // PAGE)]


def valid_packet(page, raw):
    length = raw[0]
    if length > 29:
        return False
    body = raw[:length + 1]
    crc = ~crc16(body, page) & 0xFFFF
    return raw[length + 1] == crc & 0xFF and raw[length + 2] == crc >> 8


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_stops_a_program_job_after_the_page_it_programs(formatted, tmp_path, stop):
    ok(run_tool(formatted, "format", EPROM_HEX))
    data = tmp_path / "data"
    data.write_bytes(bytes(range(256)) * 4)  # 37 pages
    env = tool_env(formatted, SKEINSIM_PULSE_DELAY_US="600")
    before = eprom_pages(formatted)
    job = subprocess.Popen([tool_path(), "--json", "put", EPROM_HEX, "BIG.1", str(data)], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if any(now != then for now, then in zip(eprom_pages(formatted), before)):
            break
        time.sleep(0.01)
    job.send_signal(stop)
    out, err = job.communicate(timeout=120)
    assert job.returncode == 1, err
    error = json.loads(out)["error"]
    programmed = error["programmed_pages"]
    assert 0 < programmed < error["pages_to_program"], error
    counted = f"{programmed} page" + ("s" if programmed != 1 else "")
    assert f"zumf: interrupted: {counted} programmed, the job was not completed; those pages are used for good" in err
    changed = [p for p, (now, then) in enumerate(zip(eprom_pages(formatted), before)) if now != then]
    assert len(changed) == programmed
    assert all(valid_packet(p, eprom_pages(formatted)[p]) for p in changed), "every page programmed whole"
    listing = json.loads(ok(run_tool(formatted, "--json", "ls", EPROM_HEX)).stdout)
    assert listing["entries"] == [], "the file was not completed"


def test_a_job_that_cannot_finish_is_refused_before_programming(formatted, tmp_path):
    ok(run_tool(formatted, "format", EPROM_HEX))
    df = json.loads(ok(run_tool(formatted, "--json", "df", EPROM_HEX)).stdout)
    data = tmp_path / "data"
    # The writer takes it (a page more than df promises), the job cannot move the root page then.
    data.write_bytes(b"z" * (df["largest_new_file"] + 1))
    before = formatted.memory(EPROM)
    refused = run_tool(formatted, "put", EPROM_HEX, "F.1", str(data))
    assert refused.returncode == 1
    assert refused.stderr.startswith(f"zumf: device {EPROM_HEX}: the program job was refused before any page was "
                                     "programmed: the device has too few free pages for it")
    assert formatted.memory(EPROM) == before


def test_smaller_messages(formatted, tmp_path):
    cases = [
        (["put", NVRAM_HEX, "X.1", "/nonexistent"], 2, "zumf: /nonexistent: cannot be read: No such file or directory"),
        (["put", NVRAM_HEX, "X.1", str(tmp_path)], 2, f"zumf: {tmp_path}: cannot be read: Is a directory"),
        (["search", "--bogus"], 2, "zumf: The following argument was not expected: --bogus"),
        (["put", NVRAM_HEX, "né.1", "-"], 2, "zumf: 'né.1': a device name holds letters, digits and"),
        (["mkdir", NVRAM_HEX, "a/b"], 1, "zumf: cannot make A/B/: its parent directory A/ does not exist"),
    ]
    ok(run_tool(formatted, "mkdir", NVRAM_HEX, "docs"))
    cases.append((["cat", NVRAM_HEX, "docs"], 1, "zumf: docs is a directory"))
    for args, code, text in cases:
        result = run_tool(formatted, *args, stdin="")
        assert result.returncode == code, (args, result.stderr)
        assert result.stderr.startswith(text), (args, result.stderr)


def test_config_flags_a_port_number_that_is_not_one(bus):
    lines = bus.registry.read_text().replace('"DefaultPortNum"="0"', '"DefaultPortNum"="abc"')
    bus.registry.write_text(lines)
    number = lines.splitlines().index('"DefaultPortNum"="abc"') + 1
    result = run_tool(bus, "config")
    assert result.returncode == 3
    assert f'{bus.registry}:{number}: "DefaultPortNum"="abc" is not a number from 0 to 15' in result.stdout


def test_registry_file_exported_by_regedit_is_read(bus):
    # UTF-16LE behind a byte order mark, CRLF line ends: what Windows regedit writes.
    def write(text):
        bus.registry.write_bytes(b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le"))

    lines = bus.registry.read_text()
    write(lines.replace('"DefaultPortNum"="0"', '"DefaultPortNum"="abc"'))
    number = lines.splitlines().index('"DefaultPortNum"="0"') + 1
    result = run_tool(bus, "config")
    assert result.returncode == 3, result.stdout
    assert f'{bus.registry}:{number}: "DefaultPortNum"="abc" is not a number from 0 to 15' in result.stdout
    write(lines)
    ok(run_tool(bus, "sim", "add", "0C", "--serial", "000000000042"))
    assert run_tool(bus, "search").stdout.startswith("0C000000000042")
    assert json.loads(ok(run_tool(bus, "--json", "config")).stdout)["problems"] == []


def test_failures_to_start_name_the_registry_file_and_the_driver_tried(bus, tmp_path):
    missing = tmp_path / "none.reg"
    result = subprocess.run([tool_path(), "search"], env={**tool_env(bus), "ZUMF32_REGISTRY": str(missing)},
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith("zumf: no default port (use --port TYPE:NUM): QXReadDefaultPort:"), result.stderr
    assert result.stderr.endswith(f": registry file {missing} does not exist (named by $ZUMF32_REGISTRY)\n")

    text = bus.registry.read_text()
    library = os.environ.get("ZUMF32_LIBRARY") or ""
    drivers = {6: ("NOPE.DLL", "libnope.so: cannot open shared object file: No such file or directory")}
    if library:  # a library that is no driver: it lacks QXGetVersion, one of the entries every driver has
        drivers[7] = (library, f"{library} lacks the required entries QXGetVersion")
    bus.registry.write_text(text + "".join(f'"TYPE{t}"="{name}"\n' for t, (name, _) in drivers.items()))
    lines = bus.registry.read_text().splitlines()
    for port_type, (name, reason) in drivers.items():
        result = run_tool(bus, "--port", f"{port_type}:0", "search")
        assert result.returncode == 1
        assert "QXExtendedStartSession: ZUMF_NO_DRIVER (-201)" in result.stderr
        assert f'driver "{name}" ("TYPE{port_type}" in {bus.registry})' in result.stderr, result.stderr
        assert reason in result.stderr, result.stderr
    result = run_tool(bus, "config")
    assert result.returncode == 3, result.stdout
    for port_type, (name, reason) in drivers.items():
        number = lines.index(f'"TYPE{port_type}"="{name}"') + 1
        assert f"{bus.registry}:{number}: port type {port_type}: driver" in result.stdout, result.stdout
    problems = json.loads(run_tool(bus, "--json", "config").stdout)["error"]
    assert "do not load" in problems["message"]


def test_search_without_a_bus_file_says_so(bus):
    result = run_tool(bus, "search")
    assert result.returncode == 0
    assert result.stderr == (f"zumf: no device found: port {port(bus)} has no bus file {bus.bus_file} "
                             "(zumf sim create makes one)\n")


def test_progress_goes_to_stderr(formatted, tmp_path):
    ok(run_tool(formatted, "format", EPROM_HEX))
    controller, terminal = pty.openpty()
    result = run_tool(formatted, "put", EPROM_HEX, "P.1", "-", stdin=b"progress", stderr=terminal, text=False)
    os.close(terminal)
    shown = os.read(controller, 4096).decode()
    os.close(controller)
    assert result.returncode == 0
    assert result.stdout.decode() == "wrote 8 bytes to P.1\n"
    assert "programming 2 pages..." in shown


def test_job_lines_before_a_failing_one_are_not_reported_stored(formatted, tmp_path):
    ok(run_tool(formatted, "format", EPROM_HEX))
    (tmp_path / "a").write_text("first")
    script = f"put A.1 {tmp_path / 'a'}\nmkdir D\nrm NONE.1\n"
    result = run_tool(formatted, "job", EPROM_HEX, "-", stdin=script)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "line 3 (rm NONE.1)" in result.stderr
    document = json.loads(run_tool(formatted, "--json", "job", EPROM_HEX, "-", stdin=script).stdout)
    assert document["steps"] == []


def test_the_saved_bus_file_and_its_folder_reach_the_disk(formatted, tmp_path):
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("no strace")
    log = tmp_path / "calls"
    result = subprocess.run([strace, "-f", "-qq", "-o", str(log), "-e", "trace=openat,open,fsync,rename,renameat2",
                             tool_path(), "put", NVRAM_HEX, "T.1", "-"], env=tool_env(formatted), input="x",
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0 and "ptrace" in result.stderr:
        pytest.skip("strace may not trace here: " + result.stderr.strip())
    assert result.returncode == 0, result.stderr
    lines = log.read_text().splitlines()
    bus_file, folder = str(formatted.bus_file), str(formatted.folder)
    last_rename = max(i for i, line in enumerate(lines) if "rename" in line and f'"{bus_file}"' in line)
    opened = {}
    synced = set()
    for line in lines[last_rename + 1:]:
        call = line.split(None, 1)[1] if line[:1].isdigit() else line
        if call.startswith(("openat(", "open(")) and "= " in call:
            fd = call.rsplit("= ", 1)[1].split()[0]
            for path in (bus_file, folder):
                if f'"{path}"' in call:
                    opened[fd] = path
        elif call.startswith("fsync(") and call.rstrip().endswith("= 0"):
            fd = call[len("fsync("):].split(")", 1)[0]
            if fd in opened:
                synced.add(opened.pop(fd))
    assert synced == {bus_file, folder}, "\n".join(lines[last_rename:])
