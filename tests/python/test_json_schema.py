# SPDX-License-Identifier: MIT
"""Every --json output of every zumf command against doc/zumf-json-schema.json: successes,
empty results, devices of families the library does not list, and failures of each command.
The cases run in order on one simulated bus (file commands build on the steps before them);
a command the tool gains without a case here fails the coverage test."""
import copy
import json

import jsonschema
import pytest

from conftest import make_rom, run_tool, schema_of, subcommands

NVRAM = make_rom(0x0C, 0x61).hex().upper()
EPROM = make_rom(0x0B, 0x62).hex().upper()
SENSOR = make_rom(0x10, 0x63).hex().upper()
UNLISTED = make_rom(0x7E, 0x64).hex().upper()     # no family record in the library, no model in the simulator
UNLISTED_MODEL = make_rom(0x24, 0x65).hex().upper()  # a simulator row the library does not list
ABSENT = make_rom(0x0C, 0x66).hex().upper()

OK, FAIL, EITHER = True, False, None

# (arguments, standard input, definition, succeeds); EITHER: the output is checked as what it is
CASES = [
    (["version"], None, "version", OK),
    (["--port", "9:0", "version"], None, "version", FAIL),
    (["search"], None, "search", OK),
    (["search", "--alarm"], None, "search", OK),
    (["search", "--family", "0C"], None, "search", OK),
    (["search", "--family", "7E"], None, "search", OK),
    (["search", "--family", "33"], None, "search", OK),          # empty
    (["search", "--family", "ZZ"], None, "search", FAIL),
    (["info", NVRAM], None, "info", OK),
    (["info", EPROM], None, "info", OK),
    (["info", UNLISTED], None, "info", FAIL),
    (["info", "0C00"], None, "info", FAIL),
    (["pages", NVRAM, "--write", "3", "414243"], None, "pages_write", OK),
    (["pages", NVRAM, "--write", "3", "-"], "", "pages_write", OK),  # an empty packet
    (["pages", NVRAM, "--packet", "3"], None, "pages_read", OK),
    (["pages", NVRAM, "--raw", "0"], None, "pages_read", OK),        # read twice and compared
    (["pages", NVRAM, "--raw", "256"], None, "pages_read", FAIL),    # past the last page
    (["pages", EPROM, "--raw", "1"], None, "pages_read", OK),
    (["pages", EPROM, "--status", "0"], None, "pages_read", OK),
    (["pages", EPROM, "--program", "40", "00"], None, "pages_program", OK),
    (["pages", EPROM, "--status", "--program", "8", "FE"], None, "pages_program", OK),
    (["pages", NVRAM, "--packet", "300"], None, "pages_read", FAIL),
    (["pages", NVRAM], None, "pages_read", FAIL),
    (["config"], None, "config", OK),
    (["config", "extra"], None, "config", FAIL),
    (["ls", NVRAM], None, "ls", FAIL),                                 # not formatted yet
    (["format", NVRAM], None, "format", OK),
    (["format", UNLISTED], None, "format", FAIL),
    (["ls", NVRAM], None, "ls", OK),                                   # empty root
    (["mkdir", NVRAM, "SUB"], None, "path_change", OK),
    (["mkdir", NVRAM, "SUB"], None, "path_change", FAIL),
    (["ls", NVRAM, "SUB"], None, "ls", OK),                            # empty directory
    (["ls", NVRAM, "NOPE"], None, "ls", FAIL),
    (["put", NVRAM, "SUB/A.1", "-"], "file data", "put", OK),
    (["put", NVRAM, "EMPT.2", "-"], "", "put", OK),
    (["put", NVRAM, "SUB/A.1", "-"], "again", "put", FAIL),
    (["put", NVRAM, "A.103", "-"], "x", "put", FAIL),
    (["ls", NVRAM, "-l", "-R"], None, "ls", OK),
    (["cat", NVRAM, "SUB/A.1"], None, "cat", OK),
    (["cat", NVRAM, "EMPT.2"], None, "cat", OK),                       # empty file
    (["cat", NVRAM, "NOPE.1"], None, "cat", FAIL),
    (["attr", NVRAM, "SUB/A.1", "ro"], None, "attr", OK),
    (["rm", NVRAM, "SUB/A.1"], None, "path_change", FAIL),             # read-only
    (["attr", NVRAM, "SUB/A.1", "rw"], None, "attr", OK),
    (["attr", NVRAM, "SUB", "hidden"], None, "attr", OK),
    (["attr", NVRAM, "SUB", "visible"], None, "attr", OK),
    (["attr", NVRAM, "NOPE.1", "ro"], None, "attr", FAIL),
    (["mv", NVRAM, "SUB/A.1", "B.2"], None, "mv", OK),
    (["mv", NVRAM, "NOPE.1", "C.3"], None, "mv", FAIL),
    (["df", NVRAM], None, "df", OK),
    (["df", UNLISTED], None, "df", FAIL),
    (["rmdir", NVRAM, "SUB"], None, "path_change", FAIL),              # not empty
    (["rm", NVRAM, "SUB/B.2"], None, "path_change", OK),
    (["rm", NVRAM, "SUB/B.2"], None, "path_change", FAIL),
    (["rmdir", NVRAM, "SUB"], None, "path_change", OK),
    (["format", EPROM], None, "format", OK),
    (["append", EPROM, "LOG", "-"], "added", "append", OK),
    (["append", "--at", "0", EPROM, "LOG", "-"], "a", "append", OK),
    (["append", NVRAM, "LOG", "-"], "x", "append", FAIL),              # add files are EPROM only
    (["seal", EPROM, "LOG"], None, "path_change", OK),
    (["seal", EPROM, "LOG"], None, "path_change", FAIL),
    (["job", EPROM, "-"], "mkdir D\nrmdir D\n", "job", OK),
    (["job", NVRAM, "-"], "# nothing to do\n", "job", FAIL),          # no operations
    (["job", NVRAM, "-"], "frobnicate X\n", "job", FAIL),
    (["job", EPROM, "-"], "mkdir E\nrm NOPE.1\n", "job", FAIL),
    (["cat", ABSENT, "A.1"], None, "cat", FAIL),                       # device not on the bus
    (["sim", "list"], None, "sim_list", OK),
    (["sim", "alarm", NVRAM, "on"], None, "sim_alarm", OK),
    (["sim", "alarm", ABSENT, "on"], None, "sim_alarm", FAIL),
    (["sim", "fault", NVRAM, "flip-rate", "0.001", "--seed", "3"], None, "sim_fault", OK),
    (["sim", "fault", NVRAM], None, "sim_fault", OK),
    (["sim", "fault", NVRAM, "copy-fails", "1"], None, "sim_fault", FAIL),    # NVRAM copies nothing
    (["sim", "fault", NVRAM, "flip-rate", "2"], None, "sim_fault", FAIL),
    (["sim", "fault", NVRAM, "clear"], None, "sim_fault", OK),
    (["sim", "time", "--real"], None, "sim_time", OK),
    (["sim", "time", "--fast"], None, "sim_time", OK),
    (["sim", "time", "--real", "--fast"], None, "sim_time", FAIL),
    (["sim", "time"], None, "sim_time", OK),
    (["sim", "add", "0C", "--count", "2", "--seed", "5"], None, "sim_add", OK),
    (["sim", "add", "7E"], None, "sim_add", OK),
    (["sim", "add", "ZZ"], None, "sim_add", FAIL),
    (["sim", "remove", SENSOR], None, "sim_remove", OK),
    (["sim", "remove", SENSOR], None, "sim_remove", FAIL),
    (["sim", "create"], None, "sim_create", FAIL),                     # exists
    (["sim", "create", "--force"], None, "sim_create", OK),
    (["sim", "list"], None, "sim_list", OK),                           # empty bus
    (["search"], None, "search", OK),                                  # empty bus
    (["search", "--alarm"], None, "search", OK),
    (["--port", "1:5", "search"], None, "search", EITHER),             # no bus file for the port
    (["mount", "no/such/folder"], None, "mount", FAIL),
    (["mount", "--ro", "no/such/folder"], None, "mount", FAIL),
    (["serve", "--listen", "0.0.0.0:0"], None, "serve", FAIL),        # beyond loopback without TLS and token
    (["watch", "--family", "ZZ"], None, "watch", FAIL),
    (["--port", "9:0", "watch"], None, "watch", FAIL),                 # no driver for the port type
]

# Commands that run until they are stopped: test_mount.py checks the document `zumf --json mount`
# prints once it is unmounted, test_watch.py the lines of `zumf --json watch`, test_serve.py the
# document of `zumf --json serve` once it is stopped.
SUCCEEDS_ELSEWHERE = [["mount"], ["watch"], ["serve"]]

# After the cases: a malformed bus file, for a command of each kind.
MALFORMED = [(["sim", "list"], "sim_list"), (["search"], "search"), (["ls", NVRAM], "ls")]


def partial(schema, definition):
    """A command's definition with its top-level keys (its own and those it takes by allOf) optional."""
    result = copy.deepcopy(schema["$defs"][definition])
    result.pop("required", None)
    parts = []
    for part in result.pop("allOf", []):
        if "$ref" in part:
            part = partial(schema, part["$ref"].rsplit("/", 1)[1])
        parts.append(part)
    if parts:
        result["allOf"] = parts
    return result


def check(schema, args, result, definition, succeeds):
    """Problems of one output: its exit, its JSON and the schema's verdict."""
    where = "zumf --json " + " ".join(args)
    if succeeds is EITHER:
        succeeds = result.returncode == 0
    if (result.returncode == 0) != succeeds:
        return [f"{where}: exit {result.returncode}: {result.stderr.strip()}"]
    try:
        document = json.loads(result.stdout)
    except ValueError:
        return [f"{where}: not one JSON object: {result.stdout!r}"]
    if succeeds:
        checked = schema_of(schema, definition)
    else:
        # A failure keeps what the command had collected: its keys, as far as present, keep their
        # layout, and the error object is there.
        checked = schema_of(schema, "partial", "failure")
        checked["$defs"]["partial"] = partial(checked, definition)
    validator = jsonschema.Draft202012Validator(checked)
    problems = [f"{where}: {'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(document)]
    if list(document)[:1] != ["schema"]:
        problems.append(f"{where}: 'schema' is not the first key")
    if not succeeds and document.get("error", {}).get("exit") != result.returncode:
        problems.append(f"{where}: error.exit is not the exit code {result.returncode}")
    return problems


@pytest.fixture
def devices(bus):
    bus.add(bytes.fromhex(NVRAM))
    bus.add(bytes.fromhex(EPROM))
    bus.add(bytes.fromhex(SENSOR), alarm=True)
    bus.add(bytes.fromhex(UNLISTED))
    bus.add(bytes.fromhex(UNLISTED_MODEL))
    bus.save()
    return bus


def test_every_output_follows_the_schema(devices, schema):
    problems = []
    for args, stdin, definition, succeeds in CASES:
        problems += check(schema, args, run_tool(devices, "--json", *args, stdin=stdin), definition, succeeds)
    devices.bus_file.write_text('{"devices": [\n  {"rom": }\n]}\n')
    for args, definition in MALFORMED:
        problems += check(schema, args, run_tool(devices, "--json", *args), definition, FAIL)
    assert not problems, "\n".join(problems)


def test_unlisted_families_are_null_texts_and_empty_results_empty_lists(devices, schema):
    found = json.loads(run_tool(devices, "--json", "search").stdout)["devices"]
    unlisted = [d for d in found if d["rom"] in (UNLISTED, UNLISTED_MODEL)]
    assert len(unlisted) == 2
    for device in unlisted:
        assert (device["part"], device["alternate"], device["text"]) == (None, None, None)
        assert device["description"] == "family not listed"
    listed = next(d for d in found if d["rom"] == NVRAM)
    assert listed["text"].startswith(listed["part"]) and isinstance(listed["alternate"], str)
    assert json.loads(run_tool(devices, "--json", "search", "--family", "33").stdout)["devices"] == []
    run_tool(devices, "format", NVRAM)
    assert json.loads(run_tool(devices, "--json", "ls", NVRAM).stdout)["entries"] == []


def command_paths(bus, *path):
    names = subcommands(bus, *path)
    if not names:
        return [list(path)]
    return [p for name in names for p in command_paths(bus, *path, name)]


def command_of(args):
    words = [a for i, a in enumerate(args) if not a.startswith("-") and (i == 0 or args[i - 1] != "--port")]
    return words[:2] if words[0] == "sim" else words[:1]


def test_every_command_has_a_success_and_a_failure_case(bus):
    commands = command_paths(bus)
    assert ["sim", "add"] in commands and ["version"] in commands
    for command in commands:
        outcomes = {succeeds for args, _, _, succeeds in CASES if command_of(args) == command}
        outcomes |= {FAIL for args, _ in MALFORMED if command_of(args) == command}
        outcomes |= {OK for c in SUCCEEDS_ELSEWHERE if c == command}
        assert {OK, FAIL} <= outcomes, \
            f"zumf {' '.join(command)}: add its --json successes and failures to CASES (and its layout to the schema)"
