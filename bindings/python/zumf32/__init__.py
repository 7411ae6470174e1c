# SPDX-License-Identifier: MIT
"""zumf32: the ZUMF32 library from Python, through ctypes over the installed libzumf32.

    import zumf32
    with zumf32.Session() as bus:            # the registry's default port
        for rom in bus.search():
            bus.select(rom)
            print(rom.hex().upper(), bus.family_spec().text)

Every failing call raises ZumfError (an OSError, with errno where one fits, and then also the
errno's own OSError subclass: FileNotFoundError, FileExistsError, PermissionError), which carries the
result code, its name in the call's layer (e.g. "ZUMF_FS_NOT_FOUND"), its text and the function
that returned it; a port another session holds raises PortBusyError (errno EBUSY). Wrong
arguments raise TypeError or ValueError before anything reaches the device, and a closed
session raises ValueError("session closed"). The library is found
through ZUMF32_LIBRARY, else beside this package's installation, else by the system's search.
"""
from ._native import load
from .results import (Layer, PortBusyError, RedirectedError, ZumfError, result_errno, result_name, result_text,
                      RESULTS)
from .session import (ATTRIBUTE_HIDDEN, ATTRIBUTE_NONE, ATTRIBUTE_READ_ONLY, FamilySpec, FileEntry, Session,
                      crc8, crc16, default_port, driver_version, library_version, parse_file_name, rom_bytes,
                      split_path)

__all__ = [
    "load", "Layer", "PortBusyError", "RedirectedError", "ZumfError", "result_errno", "result_name", "result_text",
    "RESULTS", "ATTRIBUTE_HIDDEN", "ATTRIBUTE_NONE", "ATTRIBUTE_READ_ONLY", "FamilySpec", "FileEntry", "Session",
    "crc8", "crc16", "default_port", "driver_version", "library_version", "parse_file_name", "rom_bytes",
    "split_path",
]
