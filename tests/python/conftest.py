# SPDX-License-Identifier: MIT
"""Simulated buses for the Python tests, reached the way an application reaches them: a registry
file maps port types 1 and 2 to the two simulator builds by their bare names (found beside the
library), SKEINSIM_DIR names the folder of the bus files. Content assertions read the bus file.

Environment: ZUMF32_LIBRARY (optional) the library to test; ZUMF_TOOL the zumf program;
ZUMF_INCLUDE_DIR the public headers; ZUMF_DOC_DIR the manual pages and JSON schema.
"""
import copy
import json
import os
import pathlib
import re
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent

DRIVERS = {"fallback": (1, "SKEINSIM.DLL"), "native": (2, "SKEINSIM_NATIVE.DLL")}
PORT_NUMBER = 0


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def crc16(data, seed=0):
    crc = seed & 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def make_rom(family, serial):
    body = bytes([family]) + serial.to_bytes(6, "little")
    return body + bytes([crc8(body)])


class SimBus:
    def __init__(self, folder, driver):
        self.folder = folder
        self.port_type, self.driver_name = DRIVERS[driver]
        self.devices = []
        self.registry = folder / "registry.reg"
        self.registry.write_text(
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"
            f'"TYPE1"="{DRIVERS["fallback"][1]}"\n'
            f'"TYPE2"="{DRIVERS["native"][1]}"\n'
            f'"DefaultPortNum"="{PORT_NUMBER}"\n'
            f'"DefaultPortType"="{self.port_type}"\n')
        self.env = {"ZUMF32_REGISTRY": str(self.registry), "SKEINSIM_DIR": str(folder)}

    @property
    def bus_file(self):
        return self.folder / f"bus{PORT_NUMBER}.json"

    def add(self, rom, memory=None, alarm=False):
        device = {"rom": rom.hex().upper(), "alarm": alarm}
        if memory is not None:
            device["memory"] = memory.hex().upper()
        self.devices.append(device)
        return rom

    def save(self):
        self.bus_file.write_text(json.dumps({"devices": self.devices}))

    def _saved(self):
        return json.loads(self.bus_file.read_text())

    def _write(self, document):
        self.bus_file.write_text(json.dumps(document))

    @staticmethod
    def _device(document, rom):
        for device in document["devices"]:
            if device["rom"] == rom.hex().upper():
                return device
        raise KeyError(rom.hex())

    def memory(self, rom):
        return bytes.fromhex(self._device(self._saved(), rom).get("memory", ""))

    def status(self, rom):
        return bytes.fromhex(self._device(self._saved(), rom).get("status", ""))

    def set_faults(self, rom, faults):
        """Gives a device of the bus file its injected faults (the simulator's "faults" object)."""
        document = self._saved()
        self._device(document, rom)["faults"] = faults
        self._write(document)

    def add_saved(self, *roms):
        """Adds devices to the bus file as it is now (as another program would)."""
        document = self._saved()
        document["devices"] += [{"rom": rom.hex().upper()} for rom in roms]
        self._write(document)


@pytest.fixture(params=sorted(DRIVERS))
def bus(request, tmp_path, monkeypatch):
    sim = SimBus(tmp_path, request.param)
    for key, value in sim.env.items():
        monkeypatch.setenv(key, value)
    return sim


def tool_path():
    path = os.environ.get("ZUMF_TOOL")
    if not path:
        pytest.skip("ZUMF_TOOL names no zumf program")
    return path


def tool_env(sim, **extra):
    """The environment of a zumf run on the simulated bus, with extra variables."""
    return dict(os.environ, **sim.env, **extra)


def run_tool(sim, *args, stdin=None, **options):
    """zumf run on the simulated bus; options go to subprocess.run (by default: output captured as
    text, 60 seconds at most)."""
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, "timeout": 60, **options}
    return subprocess.run([tool_path(), *args], env=tool_env(sim), input=stdin, **options)


def ok(result):
    """A finished program's result, once it exited 0."""
    assert result.returncode == 0, (result.args, result.stderr)
    return result


def subcommands(sim, *path):
    """Subcommands listed by `zumf PATH --help`."""
    text = run_tool(sim, *path, "--help").stdout
    section = text.split("Subcommands:", 1)[1] if "Subcommands:" in text else ""
    names = []
    for line in section.splitlines():
        match = re.match(r"^  (\w+)\s", line)
        if match:
            names.append(match.group(1))
        elif line and not line.startswith(" "):
            break
    return names


def start(bus, *devices):
    """A binding session on the bus after saving the devices: registration numbers, or (rom, memory,
    alarm) tuples as SimBus.add takes them."""
    import zumf32  # only the binding's tests have it on their path

    for device in devices:
        bus.add(*device) if isinstance(device, tuple) else bus.add(device)
    bus.save()
    return zumf32.Session()


def include_dir():
    return pathlib.Path(os.environ.get("ZUMF_INCLUDE_DIR", SOURCE_DIR / "include"))


def doc_dir():
    return pathlib.Path(os.environ.get("ZUMF_DOC_DIR", SOURCE_DIR / "doc"))


def man_page(name, section):
    """A manual page's roff source: from ZUMF_MAN_DIR (an installed share/man), else doc/."""
    installed = os.environ.get("ZUMF_MAN_DIR")
    if installed:
        return pathlib.Path(installed) / f"man{section}" / f"{name}.{section}"
    return SOURCE_DIR / "doc" / f"{name}.{section}"


@pytest.fixture(scope="module")
def schema():
    """doc/zumf-json-schema.json."""
    return json.loads((doc_dir() / "zumf-json-schema.json").read_text())


def schema_of(schema, *definitions):
    """A copy of the schema that takes a document as all of the definitions."""
    checked = copy.deepcopy(schema)
    checked["allOf"] = [{"$ref": f"#/$defs/{definition}"} for definition in definitions]
    return checked


def validate(schema, document, definition):
    """Checks a document against one definition of the schema."""
    import jsonschema  # only the tests of JSON output need it

    jsonschema.Draft202012Validator(schema_of(schema, definition)).validate(document)
