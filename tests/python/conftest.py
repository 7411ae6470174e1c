# SPDX-License-Identifier: MIT
"""Simulated buses for the Python tests, reached the way an application reaches them: a registry
file maps port types 1 and 2 to the two simulator builds by their bare names (found beside the
library), SKEINSIM_DIR names the folder of the bus files. Content assertions read the bus file.

Environment: ZUMF32_LIBRARY (optional) the library to test; ZUMF_TOOL the zumf program;
ZUMF_INCLUDE_DIR the public headers; ZUMF_DOC_DIR the manual pages and JSON schema.
"""
import json
import os
import pathlib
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

    def memory(self, rom):
        for device in json.loads(self.bus_file.read_text())["devices"]:
            if device["rom"] == rom.hex().upper():
                return bytes.fromhex(device.get("memory", ""))
        raise KeyError(rom.hex())

    def status(self, rom):
        for device in json.loads(self.bus_file.read_text())["devices"]:
            if device["rom"] == rom.hex().upper():
                return bytes.fromhex(device.get("status", ""))
        raise KeyError(rom.hex())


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


def run_tool(sim, *args, stdin=None):
    env = dict(os.environ, **sim.env)
    return subprocess.run([tool_path(), *args], env=env, capture_output=True, text=True, input=stdin,
                          timeout=60)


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
