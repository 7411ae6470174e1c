# SPDX-License-Identifier: MIT
"""The zumf tool as scripts and people use it: the versioned --json layout checked against the
JSON Schema in doc/, --help on every command, --version, exit codes that match the manual."""
import fcntl
import json
import random
import re
import subprocess
import threading
import time

import pytest

from conftest import SOURCE_DIR, make_rom, man_page, ok, run_tool, subcommands, tool_env, tool_path, validate

NVRAM = make_rom(0x0C, 0x51)
EPROM = make_rom(0x0B, 0x52)
SENSOR = make_rom(0x10, 0x53)


@pytest.fixture
def devices(bus):
    bus.add(NVRAM)
    bus.add(EPROM)
    bus.add(SENSOR, alarm=True)
    bus.save()
    return bus


def json_of(result):
    document = json.loads(result.stdout)
    assert list(document)[0] == "schema", "the layout version comes first"
    return document


SUCCESSES = [
    (["version"], "version"),
    (["search"], "search"),
    (["search", "--alarm"], "search"),
    (["search", "--family", "0C"], "search"),
    (["info", NVRAM.hex().upper()], "info"),
    (["pages", NVRAM.hex().upper(), "--write", "3", "414243"], "pages_write"),
    (["pages", EPROM.hex().upper(), "--raw", "1"], "pages_read"),
    (["pages", NVRAM.hex().upper(), "--raw", "1"], "pages_read"),
    (["pages", EPROM.hex().upper(), "--status", "0"], "pages_read"),
    (["pages", EPROM.hex().upper(), "--program", "40", "00"], "pages_program"),
    (["config"], "config"),
    (["sim", "list"], "sim_list"),
    (["sim", "alarm", NVRAM.hex().upper(), "on"], "sim_alarm"),
    (["sim", "add", "0C", "--count", "2", "--seed", "5"], "sim_add"),
    (["sim", "remove", SENSOR.hex().upper()], "sim_remove"),
    (["sim", "create", "--force"], "sim_create"),
    (["sim", "fault", NVRAM.hex().upper(), "flip-rate", "0.001", "--seed", "3"], "sim_fault"),
    (["sim", "fault", EPROM.hex().upper(), "bits-per-pulse", "4"], "sim_fault"),
    (["sim", "fault", SENSOR.hex().upper(), "lose-presence", "always"], "sim_fault"),
    (["sim", "fault", NVRAM.hex().upper()], "sim_fault"),
    (["sim", "time", "--real"], "sim_time"),
    (["sim", "time"], "sim_time"),
]


@pytest.mark.parametrize("args, definition", SUCCESSES, ids=[" ".join(a[:2]) for a, _ in SUCCESSES])
def test_json_output_follows_the_schema(devices, schema, args, definition):
    result = run_tool(devices, "--json", *args)
    assert result.returncode == 0, result.stderr
    document = json_of(result)
    assert document["schema"] == "zumf/1"
    validate(schema, document, definition)


def test_sim_list_with_faults_and_real_time_follows_the_schema(devices, schema):
    for args in (["sim", "fault", NVRAM.hex().upper(), "lose-presence", "2"],
                 ["sim", "fault", SENSOR.hex().upper(), "flip-rate", "0.5"], ["sim", "time", "--real"]):
        assert run_tool(devices, *args).returncode == 0, args
    document = json_of(run_tool(devices, "--json", "sim", "list"))
    validate(schema, document, "sim_list")
    assert document["real_time"] is True
    faults = {d["rom"]: d.get("faults") for d in document["devices"]}
    assert faults == {NVRAM.hex().upper(): {"lost_presence": 2}, EPROM.hex().upper(): None,
                      SENSOR.hex().upper(): {"flip_rate": 0.5}}


# File commands in the order of a session: each step works on what the ones before left.
NVRAM_HEX, EPROM_HEX = NVRAM.hex().upper(), EPROM.hex().upper()
FILE_STEPS = [
    (["format", NVRAM_HEX], None, "format"),
    (["mkdir", NVRAM_HEX, "SUB"], None, "path_change"),
    (["put", NVRAM_HEX, "SUB/A.1", "-"], "file data", "put"),
    (["ls", NVRAM_HEX, "-R"], None, "ls"),
    (["cat", NVRAM_HEX, "SUB/A.1"], None, "cat"),
    (["attr", NVRAM_HEX, "SUB/A.1", "ro"], None, "attr"),
    (["attr", NVRAM_HEX, "SUB/A.1", "rw"], None, "attr"),
    (["mv", NVRAM_HEX, "SUB/A.1", "B.2"], None, "mv"),
    (["df", NVRAM_HEX], None, "df"),
    (["rm", NVRAM_HEX, "SUB/B.2"], None, "path_change"),
    (["rmdir", NVRAM_HEX, "SUB"], None, "path_change"),
    (["format", EPROM_HEX], None, "format"),
    (["append", EPROM_HEX, "LOG", "-"], "added", "append"),
    (["seal", EPROM_HEX, "LOG"], None, "path_change"),
    (["job", EPROM_HEX, "-"], "mkdir D\nrmdir D\n", "job"),
]


def test_json_of_the_file_commands_follows_the_schema(devices, schema):
    for args, stdin, definition in FILE_STEPS:
        result = run_tool(devices, "--json", *args, stdin=stdin)
        assert result.returncode == 0, (args, result.stderr)
        document = json_of(result)
        validate(schema, document, definition)
        if args[0] == "cat":
            assert bytes.fromhex(document["data"]) == b"file data"


def test_json_search_lists_what_is_on_the_bus(devices, schema):
    document = json_of(run_tool(devices, "--json", "search"))
    assert sorted(d["rom"] for d in document["devices"]) == sorted(r.hex().upper() for r in (NVRAM, EPROM, SENSOR))
    alarm = json_of(run_tool(devices, "--json", "search", "--alarm"))
    assert [d["rom"] for d in alarm["devices"]] == [SENSOR.hex().upper()]


FAILURES = [
    (["pages", NVRAM.hex().upper(), "--packet", "300"], 1, "transport"),
    (["info", "0C00"], 2, "tool"),
    (["nosuchcommand"], 2, "tool"),
]


@pytest.mark.parametrize("args, exit_code, layer", FAILURES, ids=[a[0] + str(e) for a, e, _ in FAILURES])
def test_failures_follow_the_schema(devices, schema, args, exit_code, layer):
    result = run_tool(devices, "--json", *args)
    assert result.returncode == exit_code
    document = json_of(result)
    validate(schema, document, "failure")
    assert document["error"]["layer"] == layer and document["error"]["exit"] == exit_code


def test_malformed_bus_file_exits_3_with_file_and_line(bus, schema):
    bus.bus_file.write_text('{"devices": [\n  {"rom": }\n]}\n')
    result = run_tool(bus, "--json", "sim", "list")
    assert result.returncode == 3
    validate(schema, json_of(result), "failure")
    assert str(bus.bus_file) in result.stderr and ":2" in result.stderr


def test_every_command_has_help(bus):
    top = subcommands(bus)
    assert {"version", "search", "info", "pages", "config", "sim"} <= set(top)
    paths = [[name] for name in top]
    paths += [["sim", name] for name in subcommands(bus, "sim")]
    assert ["sim", "add"] in paths
    for path in paths:
        result = run_tool(bus, *path, "--help")
        assert result.returncode == 0, path
        assert "Usage:" in result.stdout and path[-1] in result.stdout, path


def test_version_names_tool_library_and_licence(bus):
    result = run_tool(bus, "--version")
    assert result.returncode == 0
    assert re.match(r"zumf 3\.21\nlibrary: FF ZUMF32 V3\.21", result.stdout), result.stdout
    licence = (SOURCE_DIR / "LICENSE").read_text().splitlines()
    assert licence[0] == "MIT License"
    copyright_line = next(line for line in licence if line.startswith("Copyright (c)"))
    assert copyright_line in result.stdout.splitlines()
    assert re.search(r"^MIT License: .*LICENSE", result.stdout, re.M), result.stdout


def exit_codes_of_help(bus):
    footer = run_tool(bus, "--help").stdout.split("Exit codes:", 1)[1]
    return {int(m.group(1)) for m in re.finditer(r"^  (\d)  ", footer, re.M)}


def test_exit_codes_in_help_match_the_manual_page(bus):
    codes = exit_codes_of_help(bus)
    assert codes == {0, 1, 2, 3}
    text = man_page("zumf", 1).read_text()
    status = text.split(".SH EXIT STATUS", 1)[1].split(".SH", 1)[0]
    assert {int(c) for c in re.findall(r"^\.IP (\d)", status, re.M)} == codes


def test_manual_page_names_every_command(bus):
    text = man_page("zumf", 1).read_text()
    for name in subcommands(bus):
        assert re.search(r"^(\.B[RI]? |\\fB)%s\b" % name, text, re.M), f"zumf {name} is not described in doc/zumf.1"


def test_manual_page_names_every_global_option(bus):
    """Each option of `zumf --help` (--port, --json, --no-overdrive, ...) has its entry in doc/zumf.1."""
    text = man_page("zumf", 1).read_text()
    options = text.split(".SH OPTIONS", 1)[1].split(".SH", 1)[0].replace("\\-", "-")
    help_text = run_tool(bus, "--help").stdout.split("Options:", 1)[1].split("Subcommands:", 1)[0]
    names = re.findall(r"^\s+(?:-\w,)?(--[\w-]+)", help_text, re.M)
    assert "--no-overdrive" in names
    for name in names:
        assert re.search(r"^\.B[RI]? .*%s\b" % re.escape(name), options, re.M), f"{name} is not described in doc/zumf.1"



def test_a_busy_port_is_waited_for(devices):
    """Another program's session holds the port (the simulator's advisory lock on the bus)."""
    with open(devices.folder / "bus0.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for args, waited_at_least, code in ((["--wait", "0"], 0, 1), (["--wait", "0.3"], 0.3, 1)):
            started = time.monotonic()
            result = run_tool(devices, *args, "search")
            waited = time.monotonic() - started
            assert result.returncode == code and "port busy" in result.stderr, result.stderr
            assert waited_at_least <= waited < waited_at_least + 3  # at once, not the 10 s default
            assert "waiting up to" not in result.stderr  # the note comes after a second
        assert "after waiting 0.3 s" in result.stderr
        threading.Timer(1.5, lambda: fcntl.flock(lock, fcntl.LOCK_UN)).start()
        started = time.monotonic()
        result = run_tool(devices, "search")
        waited = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert NVRAM.hex().upper() in result.stdout
    assert waited >= 1.4
    assert "busy" in result.stderr and "waiting up to 10 s (--wait)" in result.stderr


def test_put_force_killed_at_any_moment_leaves_the_old_or_the_new_file(bus):
    """zumf put --force killed with SIGKILL after random delays over the whole write, the bus taking
    its real time: the file reads back whole, old or new, every time (pages a cut left marked used
    are given back by a format)."""
    rom = NVRAM.hex().upper()
    bus.add(NVRAM)
    bus.save()
    versions = [bytes((i * 7 + n) % 251 for i in range(200)) for n in (1, 2)]
    ok(run_tool(bus, "format", rom))
    ok(run_tool(bus, "put", rom, "DATA.1", "-", stdin=versions[0], text=False))
    ok(run_tool(bus, "sim", "time", "--real"))
    started = time.monotonic()
    ok(run_tool(bus, "put", "--force", rom, "DATA.1", "-", stdin=versions[1], text=False))
    whole_run = time.monotonic() - started
    chance = random.Random(21)
    current, cuts_new = 1, 0
    for _ in range(15):
        wanted = versions[1 - current]
        process = subprocess.Popen([tool_path(), "put", "--force", rom, "DATA.1", "-"], env=tool_env(bus),
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process.stdin.write(wanted)
        process.stdin.close()
        time.sleep(chance.uniform(0, 1.5 * whole_run))  # some kills come after the end
        process.kill()
        process.wait()
        read = subprocess.run([tool_path(), "cat", rom, "DATA.1"], env=tool_env(bus), capture_output=True, check=True)
        assert read.stdout in (versions[current], wanted)
        if read.stdout == wanted:
            current, cuts_new = 1 - current, cuts_new + 1
        if json.loads(ok(run_tool(bus, "--json", "df", rom)).stdout)["free_pages"] < 60:
            ok(run_tool(bus, "format", rom))
            ok(run_tool(bus, "put", rom, "DATA.1", "-", stdin=versions[current], text=False))
    assert cuts_new > 0
