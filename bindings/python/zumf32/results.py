# SPDX-License-Identifier: MIT
"""Result codes of the ZUMF32 interface, named per layer as in zumf32_results.h.

The same negative number means different things in different layers, so every code is looked up
in the layer of the function that returned it.
"""
import enum
import errno
from typing import Dict, List, Optional, Tuple


class Layer(enum.IntEnum):
    NET = 0        # sessions, search, selection, CRC, family records, block transfers
    TRANSPORT = 1  # packet and page reads and writes, EPROM programming
    FILE = 2       # file and directory operations, program jobs, add files


_COMMON = [
    (-200, "ZUMF_SESSION_INVALID", "session not valid, or no port slot free in the state buffer"),
    (-201, "ZUMF_NO_DRIVER", "no driver loaded for the port type, or the driver lacks the entry"),
]

RESULTS: Dict["Layer", List[Tuple[int, str, str]]] = {
    Layer.NET: [
        (1, "ZUMF_OK", "success"),
        (0, "ZUMF_NONE", "nothing found or nothing done"),
        (-1, "ZUMF_NET_PORT_NOT_READY", "port not ready, or the bus reset reported a failure"),
        (-2, "ZUMF_NET_NOT_AVAILABLE",
         "not available: registry key missing, null argument, family not listed or device unusable"),
        (-3, "ZUMF_NET_NOT_SUPPORTED", "function not supported by the port driver"),
        (-7, "ZUMF_NET_NO_DEVICE", "no device answered the reset"),
        (-8, "ZUMF_NET_BLOCK_TOO_LONG", "block longer than 1024 bytes"),
        (-9, "ZUMF_NET_ROM_UNAVAILABLE", "registration number unavailable"),
        (-13, "ZUMF_NET_BAD_CRC_MODE", "bad CRC mode"),
        (-17, "ZUMF_NET_BLOCK_INCOMPLETE", "block transfer incomplete, or port not ready in the device check"),
        (-21, "ZUMF_NET_NO_PROGRAM_JOB",
         "write access to an EPROM device without a pending program job for it"),
    ] + _COMMON,
    Layer.TRANSPORT: [
        (1, "ZUMF_OK", "success"),
        (0, "ZUMF_NONE", "nothing done"),
        (-1, "ZUMF_TP_PORT_NOT_READY", "port not ready"),
        (-3, "ZUMF_TP_NOT_SUPPORTED", "function not supported by the port driver"),
        (-4, "ZUMF_TP_FAILED",
         "page or address out of range, bad length, packet CRC wrong, transfer or selection failed, "
         "or read-back differs"),
        (-5, "ZUMF_TP_BUFFER_TOO_SMALL", "packet longer than the caller's buffer"),
        (-6, "ZUMF_TP_PAST_END", "packet or program address runs past the device's memory"),
        (-7, "ZUMF_TP_DEVICE_CRC", "a CRC sent by the device, or the echo of a command or address, is wrong"),
        (-8, "ZUMF_TP_BLOCK_TOO_LONG", "program block longer than 4095 bytes"),
        (-9, "ZUMF_TP_NOT_SERVED", "device not served by this operation"),
        (-10, "ZUMF_TP_REDIRECTED", "page redirected; byte 0 of the buffer holds the replacement page"),
        (-11, "ZUMF_TP_BIT_CLEARED", "EPROM byte already holds 0 on a bit the new value needs as 1"),
    ] + _COMMON,
    Layer.FILE: [
        (1, "ZUMF_OK", "success"),
        (0, "ZUMF_NONE", "nothing found"),
        (204, "ZUMF_FILE_ENTRY_RETURNED", "an entry was returned"),
        (-1, "ZUMF_FS_BUS_ERROR", "bus communication error (CRC or echo)"),
        (-2, "ZUMF_FS_DEVICE_UNUSABLE", "device not usable for this operation"),
        (-3, "ZUMF_FS_DAMAGED", "damaged or unreadable file structure"),
        (-4, "ZUMF_FS_BUFFER_TOO_SMALL", "buffer too small for the file, or single-page file too long"),
        (-5, "ZUMF_FS_NO_FILE_HANDLE", "no free file handle"),
        (-6, "ZUMF_FS_NOT_FOUND", "file or directory not found"),
        (-7, "ZUMF_FS_EXISTS", "name already exists, or is open on another handle"),
        (-8, "ZUMF_FS_HANDLE_NOT_IN_USE", "file handle not in use"),
        (-9, "ZUMF_FS_NOT_OPEN_FOR_READING",
         "handle not opened for reading, or program job device unavailable"),
        (-10, "ZUMF_FS_NO_SPACE", "not enough free pages"),
        (-11, "ZUMF_FS_WRITE_FAILED", "a page write still failing after its retries"),
        (-12, "ZUMF_FS_NOT_CREATED_FOR_WRITING", "handle opened for reading, not created for writing"),
        (-13, "ZUMF_FS_NOT_ALLOWED", "operation not allowed on this kind of file or with this value"),
        (-14, "ZUMF_FS_BAD_NAME", "bad file name character or extension"),
        (-15, "ZUMF_FS_READ_ONLY", "file is read-only"),
        (-16, "ZUMF_FS_BAD_FILE_HANDLE", "file handle outside 0-3, or not in use"),
        (-17, "ZUMF_FS_TRANSPORT_FAILED", "transport failure"),
        (-18, "ZUMF_FS_CHDIR_FAILED", "directory change failed"),
        (-19, "ZUMF_FS_DIR_NOT_EMPTY", "directory is not empty"),
        (-20, "ZUMF_FS_DEPTH_LIMIT", "directory depth limit (10 levels) reached"),
        (-21, "ZUMF_FS_NO_PROGRAM_JOB", "no program job pending for this device"),
        (-22, "ZUMF_FS_PAGE_STUCK", "EPROM page can neither be programmed in place nor moved"),
        (-24, "ZUMF_FS_ADD_FILE_TERMINATED", "add file already terminated"),
    ] + _COMMON,
}

_INDEX = {layer: {code: (name, text) for code, name, text in table} for layer, table in RESULTS.items()}

# The OS error number closest to a code, for callers that handle OSError alike everywhere.
_EIO = errno.EIO
_ERRNO: Dict["Layer", Dict[int, int]] = {
    Layer.NET: {-1: _EIO, -3: errno.EOPNOTSUPP, -7: errno.ENXIO, -8: errno.EMSGSIZE, -17: _EIO},
    Layer.TRANSPORT: {-1: _EIO, -3: errno.EOPNOTSUPP, -4: _EIO, -5: errno.ENOBUFS, -6: errno.EINVAL, -7: _EIO,
                      -8: errno.EMSGSIZE},
    Layer.FILE: {-1: _EIO, -2: errno.ENODEV, -3: getattr(errno, "EUCLEAN", _EIO), -5: errno.EMFILE,
                 -6: errno.ENOENT, -7: errno.EEXIST, -8: errno.EBADF, -10: errno.ENOSPC, -11: _EIO,
                 -13: errno.EINVAL, -14: errno.EINVAL, -15: errno.EACCES, -16: errno.EBADF, -17: _EIO,
                 -18: errno.ENOENT, -19: errno.ENOTEMPTY, -22: _EIO},
}


def result_name(code: int, layer: int) -> str:
    """Name of a code in a layer; "ZUMF_UNKNOWN" for a value the layer does not define."""
    entry = _INDEX[Layer(layer)].get(code)
    return entry[0] if entry else "ZUMF_UNKNOWN"


def result_text(code: int, layer: int) -> str:
    """One-line text of a code in a layer."""
    entry = _INDEX[Layer(layer)].get(code)
    if entry:
        return entry[1]
    return "success (count)" if code > 0 else "code not defined by the interface (passed on from the port driver)"


def result_errno(code: int, layer: int) -> Optional[int]:
    """The errno value that fits a code of a layer, or None where none does."""
    if code == -200:
        return errno.EBADF
    return _ERRNO[Layer(layer)].get(code)


class ZumfError(OSError):
    """A failure reported by a library call: the code, its name and text in the call's layer,
    the function that returned it; errno is set where an OS error number fits the code.

    Where Python has an OSError subclass for that errno (PEP 3151: FileNotFoundError for ENOENT,
    FileExistsError, PermissionError, ...), the error is also an instance of it, so that
    `except FileNotFoundError` catches a missing file as it does for the os module."""

    def __init__(self, code: int, layer: int, function: str, message: Optional[str] = None,
                 error_number: Optional[int] = None) -> None:
        self.code = code
        self.layer = Layer(layer)
        self.function = function
        self.name = result_name(code, layer)
        self.text = result_text(code, layer)
        number = error_number if error_number is not None else result_errno(code, layer)
        text = message or f"{function}: {self.name} ({code}): {self.text}"
        if number is None:
            super().__init__(text)
        else:
            super().__init__(number, text)
            if type(self) is ZumfError and number in _WITH_OS_SUBCLASS:
                self.__class__ = _WITH_OS_SUBCLASS[number]

    def __str__(self) -> str:
        return self.strerror if self.strerror else super().__str__()

    def __reduce__(self):
        return (_rebuild, (type(self), self.code, int(self.layer), self.function, str(self), self.errno),
                self.__dict__)


def _rebuild(kind, code, layer, function, message, error_number):
    error = ZumfError(code, layer, function, message, error_number)
    error.__class__ = kind
    return error


def _os_subclasses() -> Dict[int, type]:
    """ZumfError joined with each errno's own OSError subclass, by errno: the classes Python
    itself picks for OSError(errno, text)."""
    classes: Dict[int, type] = {}
    for number in sorted(errno.errorcode):
        base = type(OSError(number, ""))
        if base is OSError:
            continue
        name = base.__name__.replace("Error", "") + "ZumfError"
        kind = next((k for k in classes.values() if k.__name__ == name), None)
        if kind is None:
            kind = type(name, (ZumfError, base), {"__module__": __name__,
                                                   "__doc__": f"A ZumfError that is also a {base.__name__}."})
            globals()[name] = kind  # found by name, as pickle looks it up
        classes[number] = kind
    return classes


_WITH_OS_SUBCLASS = _os_subclasses()


class PortBusyError(ZumfError):
    """The port driver refused a session because another one holds the port (errno EBUSY)."""

    def __init__(self, port_type: int, port_number: int) -> None:
        super().__init__(0, Layer.NET, "QXExtendedStartSession",
                         f"port {port_type}:{port_number} is busy: another session holds it", errno.EBUSY)
        self.text = "the port is busy: another session holds it"
        self.port = (port_type, port_number)


class RedirectedError(ZumfError):
    """A page read found the page redirected on an EPROM device; page is the replacement."""

    def __init__(self, code: int, layer: int, function: str, page: int) -> None:
        super().__init__(code, layer, function)
        self.page = page
