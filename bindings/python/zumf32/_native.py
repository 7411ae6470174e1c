# SPDX-License-Identifier: MIT
"""Finding and loading the installed libzumf32, and the C signatures of its exported functions."""
import ctypes
import ctypes.util
import os
import sys
from typing import List, Optional

_WINDOWS = sys.platform == "win32"
LIBRARY_NAME = "ZUMF32.DLL" if _WINDOWS else "libzumf32.so.3"

c_i16 = ctypes.c_int16
c_i32 = ctypes.c_int32
p_u8 = ctypes.POINTER(ctypes.c_uint8)
p_i16 = ctypes.POINTER(ctypes.c_int16)
p_i32 = ctypes.POINTER(ctypes.c_int32)

# name: (result type, argument types)
SIGNATURES = {
    "QXStartSession": (c_i32, [c_i16]),
    "QXExtendedStartSession": (c_i32, [c_i16, c_i16, p_i32]),
    "QXEndSession": (c_i16, [c_i32]),
    "QXValidSession": (c_i16, [c_i32]),
    "QXGetTypeVersion": (c_i16, [c_i16, ctypes.c_char_p]),
    "QXReadDefaultPort": (c_i16, [p_i16, p_i16]),
    "Get_Version": (c_i16, [ctypes.c_char_p]),
    "QXRom": (c_i16, [c_i32, p_u8, p_i16]),
    "QXFirst": (c_i16, [c_i32, p_u8]),
    "QXNext": (c_i16, [c_i32, p_u8]),
    "QXFirstAlarm": (c_i16, [c_i32, p_u8]),
    "QXNextAlarm": (c_i16, [c_i32, p_u8]),
    "QXFamilySearchSetup": (c_i16, [c_i32, p_u8, c_i16]),
    "QXSkipFamily": (c_i16, [c_i32, p_u8]),
    "QXAccess": (c_i16, [c_i32, p_u8]),
    "QXCRC": (c_i32, [c_i16, p_u8, c_i32, c_i16]),
    "QXGetFamilySpec": (c_i16, [c_i32, p_u8, p_u8]),
    "QXReadPacket": (c_i16, [c_i32, p_u8, c_i16, p_u8, c_i16]),
    "QXExtendedReadPage": (c_i16, [c_i32, p_u8, c_i16, p_u8, c_i16]),
    "QXWritePacket": (c_i16, [c_i32, p_u8, c_i16, p_u8, c_i16]),
    "QXProgramByte": (c_i16, [c_i32, p_u8, c_i16, c_i16, c_i16, p_i16, c_i16]),
    "QXProgramBlock": (c_i16, [c_i32, p_u8, p_u8, c_i16, c_i16, p_i16]),
    "QXFirstFile": (c_i16, [c_i32, p_u8, p_u8]),
    "QXNextFile": (c_i16, [c_i32, p_u8, p_u8]),
    "QXChangeDirectory": (c_i16, [c_i32, p_u8, c_i16, p_u8]),
    "QXOpenFile": (c_i16, [c_i32, p_u8, p_u8]),
    "QXReadFile": (c_i16, [c_i32, p_u8, c_i16, p_u8, c_i16]),
    "QXCloseFile": (c_i16, [c_i32, p_u8, c_i16]),
    "QXCreateFile": (c_i16, [c_i32, p_u8, p_i16, p_u8]),
    "QXWriteFile": (c_i16, [c_i32, p_u8, c_i16, p_u8, c_i16]),
    "QXReplaceFile": (c_i16, [c_i32, p_u8, p_u8, p_u8, c_i16]),
    "QXDeleteFile": (c_i16, [c_i32, p_u8, p_u8]),
    "QXAttribute": (c_i16, [c_i32, p_u8, c_i16, p_u8]),
    "QXReNameFile": (c_i16, [c_i32, p_u8, c_i16, p_u8]),
    "QXFormat": (c_i16, [c_i32, p_u8]),
    "QXDirectoryMR": (c_i16, [c_i32, p_u8, c_i16, p_u8]),
    "QXWriteAddFile": (c_i16, [c_i32, p_u8, c_i16, c_i16, c_i16, p_u8, c_i16]),
    "QXTerminateAddFile": (c_i16, [c_i32, p_u8, p_u8]),
    "QXCreateProgramJob": (c_i16, [c_i32, p_u8]),
    "QXDoProgramJob": (c_i16, [c_i32, p_u8]),
}


def candidates() -> List[str]:
    """Where the library is looked for, in order: ZUMF32_LIBRARY, the installation this package
    belongs to, the system's library search."""
    env = os.environ.get("ZUMF32_LIBRARY")
    if env:
        return [env]
    names = []
    try:
        from . import _location  # written when the package is installed beside the library
        names.append(os.path.normpath(os.path.join(os.path.dirname(__file__), _location.LIBRARY_DIR, LIBRARY_NAME)))
    except ImportError:
        pass
    found = ctypes.util.find_library("zumf32")
    if found:
        names.append(found)
    names.append(LIBRARY_NAME)
    return names


_library: Optional[ctypes.CDLL] = None


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library (once). path overrides the search."""
    global _library
    if _library is not None and path is None:
        return _library
    loader = ctypes.WinDLL if _WINDOWS and ctypes.sizeof(ctypes.c_void_p) == 4 else ctypes.CDLL
    errors = []
    for name in [path] if path else candidates():
        if os.sep in name and not os.path.exists(name):
            errors.append(f"{name}: no such file")
            continue
        try:
            lib = loader(name)
            break
        except OSError as e:
            errors.append(str(e))
    else:
        raise OSError("libzumf32 not found (set ZUMF32_LIBRARY to its path): " + "; ".join(errors))
    for name, (restype, argtypes) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    _library = lib
    return lib
