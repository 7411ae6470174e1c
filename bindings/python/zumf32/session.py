# SPDX-License-Identifier: MIT
"""Sessions on a Skein bus port and the operations on the selected device.

Arguments are checked before any call reaches the library, so a wrong type or value raises
TypeError or ValueError and leaves the device and the session as they were. Paths are those of
the zumf tool: DIR1/DIR2/NAME.EXT, taken from the current directory ("/" first: from the root).
"""
import collections
import contextlib
import ctypes
import functools
from typing import Any, Callable, ContextManager, Iterator, List, Optional, Tuple, Union

from . import _native
from .results import Layer, PortBusyError, RedirectedError, ZumfError

BytesLike = Union[bytes, bytearray, memoryview]
RomLike = Union[bytes, bytearray, memoryview, str]

STATE_BUFFER_SIZE = 11531
ROM_SIZE = 8
VERSION_TEXT_SIZE = 38
PACKET_MAX = 508
RAW_PAGE_MAX = 48       # 40 bytes of a counter or SHA page, room for the trailer bytes
FILE_BUFFER_SIZE = 8192  # larger than any file a device of 256 pages can hold, plus 8 extra bytes
INT16_MAX = 0x7FFF

# FamilySpec record
FAMILY_SPEC_SIZE = 114
FAMILY_SPEC_PAGES = 0
FAMILY_SPEC_PAGE_LENGTH = 2
FAMILY_SPEC_STATUS_PAGES = 4
FAMILY_SPEC_OVERDRIVE = 8
FAMILY_SPEC_MEMORY_TYPE = 10
FAMILY_SPEC_TEXT = 64
FAMILY_SPEC_TEXT_SIZE = 50

# FileEntry record
FILE_ENTRY_SIZE = 40
FILE_ENTRY_NAME = 0
FILE_ENTRY_EXTENSION = 4
FILE_ENTRY_START_PAGE = 5
FILE_ENTRY_PAGES = 6
FILE_ENTRY_ATTRIBUTE = 7
FILE_ENTRY_BITMAP = 8
FILE_ENTRY_BITMAP_SIZE = 32
NAME_SIZE = 4
DIRECTORY_EXTENSION = 127
ADD_FILE_EXTENSION = 100
FILE_EXTENSION_MAX = 102

# DirectoryPath record
DIRECTORY_MAX_DEPTH = 10
DIRECTORY_PATH_MAX_NAMES = 255  # the count byte; "." and ".." among them keep the depth down
DIRECTORY_PATH_SIZE = 2 + NAME_SIZE * DIRECTORY_MAX_DEPTH
DIRECTORY_PATH_COUNT = 0
DIRECTORY_PATH_REFERENCE = 1
DIRECTORY_PATH_NAMES = 2
CHANGE_DIRECTORY = 0
READ_DIRECTORY = 1

FILE_ENTRY_RETURNED = 204

ATTRIBUTE_NONE = 0
ATTRIBUTE_READ_ONLY = 1
ATTRIBUTE_HIDDEN = 2

MEMORY_TYPES = ["MEM_NONE", "MEM_NVRAM", "MEM_EPROM", "MEM_EPROM_EXT", "MEM_EPROM_SWITCH", "MEM_EEPROM_OTP",
                "MEM_NVRAM_COUNTER", "MEM_EEPROM", "MEM_TEMP_LOGGER", "MEM_ADC", "MEM_SHA"]

FamilySpec = collections.namedtuple(
    "FamilySpec", "pages page_length status_pages overdrive memory_type memory_type_name text")


class FileEntry(collections.namedtuple("FileEntry", "name extension start_page pages attribute")):
    """One entry of a directory listing; name without its padding spaces."""

    @property
    def is_directory(self) -> bool:
        """True for a directory (extension 127)."""
        return self.extension == DIRECTORY_EXTENSION

    def __str__(self) -> str:
        return f"{self.name}.{self.extension}"


def _lib() -> ctypes.CDLL:
    return _native.load()


def _buffer(size: int, data: bytes = b"") -> "ctypes.Array[ctypes.c_uint8]":
    buf = (ctypes.c_uint8 * size)()
    ctypes.memmove(buf, bytes(data), len(data))
    return buf


def _check(code: int, layer: int, function: str) -> int:
    if code < 0:
        raise ZumfError(code, layer, function)
    return code


def _data(data: BytesLike, what: str = "data", limit: int = INT16_MAX) -> bytes:
    """Bytes of a bytes-like argument; TypeError for anything else (a str above all)."""
    if isinstance(data, str):
        raise TypeError(f"{what} must be bytes-like, not str (encode it first)")
    try:
        raw = bytes(memoryview(data))
    except TypeError:
        raise TypeError(f"{what} must be bytes-like, not {type(data).__name__}") from None
    if len(raw) > limit:
        raise ValueError(f"{what}: {len(raw)} bytes, at most {limit}")
    return raw


def _number(value: int, low: int, high: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is outside {low}-{high}")
    return value


def rom_bytes(rom: RomLike) -> bytes:
    """A registration number as 8 bytes, from bytes or a 16-digit hex text (family code first)."""
    if isinstance(rom, str):
        try:
            rom = bytes.fromhex(rom)
        except ValueError:
            raise ValueError(f"registration number {rom!r}: 16 hex digits") from None
    rom = _data(rom, "a registration number")
    if len(rom) != ROM_SIZE:
        raise ValueError(f"a registration number has {ROM_SIZE} bytes, not {len(rom)}")
    return rom


def _name_field(name: str) -> bytes:
    if not isinstance(name, str):
        raise TypeError(f"a name must be a str, not {type(name).__name__}")
    try:
        field = name.upper().encode("ascii")
    except UnicodeEncodeError:
        raise ValueError(f"name {name!r}: ASCII characters only") from None
    if not 1 <= len(field) <= NAME_SIZE or b"/" in field:
        raise ValueError(f"name {name!r}: 1 to {NAME_SIZE} characters")
    return field.ljust(NAME_SIZE, b" ")


def parse_file_name(text: str, default_extension: Optional[int] = None) -> Tuple[bytes, int]:
    """'NAME.EXT' -> (4 name bytes padded with spaces, extension number)."""
    if not isinstance(text, str):
        raise TypeError(f"a file name must be a str, not {type(text).__name__}")
    name, dot, extension = text.rpartition(".")
    if not dot:
        if default_extension is None:
            raise ValueError(f"file name {text!r}: NAME.EXT with a numeric extension")
        name, extension = text, str(default_extension)
    if not extension.isdigit() or int(extension) > DIRECTORY_EXTENSION:
        raise ValueError(f"file name {text!r}: the extension is a number 0-{DIRECTORY_EXTENSION}")
    return _name_field(name), int(extension)


def split_path(path: str) -> Tuple[bool, List[str], str]:
    """'DIR1/DIR2/NAME.EXT' -> (from the root, directory names, last part), checked."""
    if not isinstance(path, str):
        raise TypeError(f"a path must be a str, not {type(path).__name__}")
    absolute = path.startswith("/")
    parts = path.split("/")[1:] if absolute else path.split("/")
    if not parts or not parts[-1] or "" in parts:
        raise ValueError(f"path {path!r}: DIR1/DIR2/NAME, no empty part")
    directories = parts[:-1]
    if len(directories) > DIRECTORY_PATH_MAX_NAMES:
        raise ValueError(f"path {path!r}: at most {DIRECTORY_PATH_MAX_NAMES} directories")
    for name in directories:
        if name not in (".", ".."):
            _name_field(name)
    return absolute, directories, parts[-1]


def _entry_record(text: str, default_extension: Optional[int] = None) -> "ctypes.Array[ctypes.c_uint8]":
    name, extension = parse_file_name(text, default_extension)
    return _buffer(FILE_ENTRY_SIZE, name + bytes([extension]))


def _add_file_record(path: str, text: str) -> "ctypes.Array[ctypes.c_uint8]":
    """The entry of the add file text (NAME or NAME.100), the last part of path."""
    record = _entry_record(text, ADD_FILE_EXTENSION)
    if record[FILE_ENTRY_EXTENSION] != ADD_FILE_EXTENSION:
        raise ValueError(f"{path!r}: add files have the extension {ADD_FILE_EXTENSION}")
    return record


def _entry_from_record(record: "ctypes.Array[ctypes.c_uint8]") -> FileEntry:
    raw = bytes(record)
    return FileEntry(
        name=raw[FILE_ENTRY_NAME:FILE_ENTRY_NAME + NAME_SIZE].decode("latin-1").rstrip(" "),
        extension=raw[FILE_ENTRY_EXTENSION] & 0x7F,
        start_page=raw[FILE_ENTRY_START_PAGE],
        pages=raw[FILE_ENTRY_PAGES],
        attribute=raw[FILE_ENTRY_ATTRIBUTE])


def library_version() -> str:
    """The library's version text."""
    text = ctypes.create_string_buffer(VERSION_TEXT_SIZE)
    _lib().Get_Version(text)
    return text.value.decode("latin-1")


def driver_version(port_type: int) -> str:
    """Version text of the port type's driver (loads it if needed)."""
    _number(port_type, 0, 15, "port type")
    text = ctypes.create_string_buffer(256)
    _check(_lib().QXGetTypeVersion(port_type, text), Layer.NET, "QXGetTypeVersion")
    return text.value.decode("latin-1")


def default_port() -> Tuple[int, int]:
    """(port type, port number) configured in the registry."""
    number, port_type = ctypes.c_int16(), ctypes.c_int16()
    _check(_lib().QXReadDefaultPort(ctypes.byref(number), ctypes.byref(port_type)), Layer.NET, "QXReadDefaultPort")
    return port_type.value, number.value


def crc8(data: BytesLike) -> int:
    """CRC8 of the bytes, as the devices compute it (0 over a whole registration number)."""
    raw = _data(data)
    buf = _buffer(max(len(raw), 1), raw)
    return _lib().QXCRC(len(raw), buf, 0, 0)


def crc16(data: BytesLike, seed: int = 0) -> int:
    """CRC16 of the bytes from a seed, as the devices compute it."""
    raw = _data(data)
    _number(seed, 0, 0xFFFF, "seed")
    buf = _buffer(max(len(raw), 1), raw)
    return _lib().QXCRC(len(raw), buf, seed, 1)


class Session:
    """A session on one port; the port defaults to the registry's default port.

    Use as a context manager, or call close(); a closed session raises ValueError. Device
    operations work on the current device, chosen with select() or left by the search.
    """

    def __init__(self, port_type: Optional[int] = None, port_number: Optional[int] = None,
                 keep_speed: bool = False) -> None:
        """Starts a session: PortBusyError when another session holds the port, ZumfError when
        no driver can be loaded for the port type."""
        self.handle = 0
        if port_type is None or port_number is None:
            default_type, default_number = default_port()
            port_type = default_type if port_type is None else port_type
            port_number = default_number if port_number is None else port_number
        self.port_type = _number(port_type, 0, 15, "port type")
        self.port_number = _number(port_number, 0, 15, "port number")
        self.state = _buffer(STATE_BUFFER_SIZE)
        options = ctypes.c_int32(4 if keep_speed else 0)
        handle = _lib().QXExtendedStartSession(port_number, port_type, ctypes.byref(options))
        if handle == 0:
            raise PortBusyError(port_type, port_number)
        if handle < 0:
            raise ZumfError(handle, Layer.NET, "QXExtendedStartSession")
        self.handle = handle

    @property
    def closed(self) -> bool:
        """True once the session has ended."""
        return not self.handle

    def close(self) -> None:
        """Ends the session (again: nothing happens)."""
        if self.handle:
            handle, self.handle = self.handle, 0
            _lib().QXEndSession(handle)

    def __enter__(self) -> "Session":
        self._open_handle()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _open_handle(self) -> int:
        if not self.handle:
            raise ValueError("session closed")
        return self.handle

    def _raw(self, name: str, *args: object) -> int:
        return getattr(_lib(), name)(self._open_handle(), self.state, *args)

    def _call(self, name: str, layer: int, *args: object) -> int:
        return _check(self._raw(name, *args), layer, name)

    # ---- Current device and search ------------------------------------------------------------
    @property
    def rom(self) -> bytes:
        """Registration number of the current device."""
        values = (ctypes.c_int16 * ROM_SIZE)()
        self._call("QXRom", Layer.NET, values)
        return bytes(v & 0xFF for v in values)

    def select(self, rom: RomLike) -> None:
        """Makes rom the current device (no bus traffic)."""
        rom = rom_bytes(rom)
        if rom[0] == 0:
            raise ValueError("a device of family 00 cannot be selected")
        self._call("QXRom", Layer.NET, (ctypes.c_int16 * ROM_SIZE)(*rom))

    def _walk(self, first: str, step: str, family: Optional[int] = None) -> List[bytes]:
        found = []
        r = self._call(first, Layer.NET)
        while r == 1:
            rom = self.rom
            if family is not None and rom[0] != family:
                break
            found.append(rom)
            r = self._call(step, Layer.NET)
        return found

    def search(self, alarm: bool = False, family: Optional[int] = None) -> List[bytes]:
        """Registration numbers on the bus: all devices, those in alarm, or one family."""
        if family is not None:
            _number(family, 0, 0xFF, "family")
            self._call("QXFamilySearchSetup", Layer.NET, family)
            return self._walk("QXNext", "QXNext", family)
        if alarm:
            return self._walk("QXFirstAlarm", "QXNextAlarm")
        return self._walk("QXFirst", "QXNext")

    def access(self) -> bool:
        """Selects the current device on the bus; True when it answered."""
        return self._call("QXAccess", Layer.NET) == 1

    def family_spec(self) -> FamilySpec:
        """The family record of the current device (no bus traffic)."""
        record = _buffer(FAMILY_SPEC_SIZE)
        self._call("QXGetFamilySpec", Layer.NET, record)
        raw = bytes(record)

        def word(offset: int) -> int:
            return raw[offset] | raw[offset + 1] << 8

        memory_type = word(FAMILY_SPEC_MEMORY_TYPE)
        text = raw[FAMILY_SPEC_TEXT:FAMILY_SPEC_TEXT + FAMILY_SPEC_TEXT_SIZE].split(b"\0")[0].decode("latin-1")
        name = MEMORY_TYPES[memory_type] if memory_type < len(MEMORY_TYPES) else "unknown"
        return FamilySpec(word(FAMILY_SPEC_PAGES), word(FAMILY_SPEC_PAGE_LENGTH), word(FAMILY_SPEC_STATUS_PAGES),
                          word(FAMILY_SPEC_OVERDRIVE), memory_type, name, text)

    # ---- Pages ----------------------------------------------------------------------------------
    def read_packet(self, page: int) -> bytes:
        """Data of the page packet starting on page; RedirectedError names the page to read instead."""
        _number(page, 0, INT16_MAX, "page")
        buf = _buffer(PACKET_MAX)
        r = self._raw("QXReadPacket", page, buf, PACKET_MAX)
        if r == -10:
            raise RedirectedError(r, Layer.TRANSPORT, "QXReadPacket", buf[0])
        _check(r, Layer.TRANSPORT, "QXReadPacket")
        return bytes(buf[:r])

    def read_page(self, page: int, status: bool = False) -> bytes:
        """Raw data page (or status page) with the device's CRC checked."""
        _number(page, 0, INT16_MAX, "page")
        buf = _buffer(RAW_PAGE_MAX)
        n = self._call("QXExtendedReadPage", Layer.TRANSPORT, page, buf, 1 if status else 0)
        return bytes(buf[:n])

    def write_packet(self, page: int, data: BytesLike) -> int:
        """Writes data as one packet starting on page; returns its length."""
        _number(page, 0, INT16_MAX, "page")
        raw = _data(data, limit=PACKET_MAX)
        buf = _buffer(max(len(raw), 1), raw)
        return self._call("QXWritePacket", Layer.TRANSPORT, page, buf, len(raw))

    def program_byte(self, address: int, value: int, status: bool = False, bits_per_pulse: int = 8,
                     accept_cleared: bool = False) -> int:
        """Programs one EPROM byte; returns the bits per pulse the device took."""
        _number(address, 0, INT16_MAX, "address")
        _number(value, 0, 0xFF, "value")
        _number(bits_per_pulse, 0, INT16_MAX, "bits_per_pulse")
        width = ctypes.c_int16(bits_per_pulse)
        self._call("QXProgramByte", Layer.TRANSPORT, value, address, 1 if status else 0, ctypes.byref(width),
                   1 if accept_cleared else 0)
        return width.value

    def program_block(self, address: int, data: BytesLike, bits_per_pulse: int = 8) -> int:
        """Programs EPROM data memory from address on; returns the bits per pulse the device took."""
        _number(address, 0, INT16_MAX, "address")
        _number(bits_per_pulse, 0, INT16_MAX, "bits_per_pulse")
        raw = _data(data)
        width = ctypes.c_int16(bits_per_pulse)
        buf = _buffer(max(len(raw), 1), raw)
        self._call("QXProgramBlock", Layer.TRANSPORT, buf, len(raw), address, ctypes.byref(width))
        return width.value

    # ---- Files ----------------------------------------------------------------------------------
    def format(self) -> None:
        """Gives the device an empty root directory and a fresh page bitmap (EPROM: in a job)."""
        self._call("QXFormat", Layer.FILE)

    def list_dir(self, path: Optional[str] = None) -> List[FileEntry]:
        """Entries of the current directory, or of the directory path ('.' and '..' first in a
        subdirectory)."""
        if path is None or path in ("", "."):
            return self._list_here()
        with self._in_directory(path.rstrip("/") + "/."):
            return self._list_here()

    def _list_here(self) -> List[FileEntry]:
        record = _buffer(FILE_ENTRY_SIZE)
        entries = []
        r = self._call("QXFirstFile", Layer.FILE, record)
        while r in (1, FILE_ENTRY_RETURNED):
            entries.append(_entry_from_record(record))
            r = self._call("QXNextFile", Layer.FILE, record)
            if r == FILE_ENTRY_RETURNED:  # the listing started over: it has been read whole
                break
        return entries

    def _change_directory(self, absolute: bool, names: List[str]) -> None:
        record = _buffer(2 + NAME_SIZE * max(len(names), DIRECTORY_MAX_DEPTH))
        record[DIRECTORY_PATH_COUNT] = len(names)
        record[DIRECTORY_PATH_REFERENCE] = ord("\\" if absolute else ".")
        for i, name in enumerate(names):
            field = name.encode("ascii").ljust(NAME_SIZE, b" ") if name in (".", "..") else _name_field(name)
            for j, byte in enumerate(field):
                record[DIRECTORY_PATH_NAMES + NAME_SIZE * i + j] = byte
        self._call("QXChangeDirectory", Layer.FILE, CHANGE_DIRECTORY, record)

    def chdir(self, path: str) -> None:
        """Changes the current directory: '/A/B' from the root, 'A', '..' from the current one."""
        if not isinstance(path, str):
            raise TypeError(f"a path must be a str, not {type(path).__name__}")
        absolute = path.startswith("/")
        names = [n for n in path.split("/") if n]
        if len(names) > DIRECTORY_PATH_MAX_NAMES:
            raise ValueError(f"path {path!r}: at most {DIRECTORY_PATH_MAX_NAMES} names")
        self._change_directory(absolute, names)

    def getcwd(self) -> str:
        """The current directory, '/A/B' from the root."""
        record = _buffer(DIRECTORY_PATH_SIZE)
        self._call("QXChangeDirectory", Layer.FILE, READ_DIRECTORY, record)
        raw = bytes(record)
        depth = min(raw[DIRECTORY_PATH_COUNT], DIRECTORY_MAX_DEPTH)
        names = [raw[DIRECTORY_PATH_NAMES + NAME_SIZE * i:DIRECTORY_PATH_NAMES + NAME_SIZE * (i + 1)]
                 .decode("latin-1").rstrip(" ") for i in range(depth)]
        return "/" + "/".join(names)

    def _restore_directory(self, saved: str) -> None:
        names = [n for n in saved.split("/") if n]
        try:
            self._change_directory(True, names)
        except ZumfError:  # it is gone (an abandoned job had made it): the root then
            self._change_directory(True, [])

    def _in_directory(self, path: str, check: Optional[Callable[[str], Any]] = None) -> ContextManager[Any]:
        """Runs the block in the directory of path, yielding its last part, or what check makes
        of it; the current directory is the same afterwards. The path is split and check (which
        raises for a wrong last part) run at the call, before anything reaches the device."""
        absolute, directories, last = split_path(path)
        return self._directory_of(absolute, directories, last if check is None else check(last))

    @contextlib.contextmanager
    def _directory_of(self, absolute: bool, directories: List[str], last: Any) -> Iterator[Any]:
        if not absolute and not directories:
            self._open_handle()
            yield last
            return
        saved = self.getcwd()
        self._change_directory(absolute, directories)
        try:
            yield last
        finally:
            self._restore_directory(saved)

    def _close_quietly(self, file_handle: int) -> None:
        if self.handle:
            _lib().QXCloseFile(self.handle, self.state, file_handle)

    def read_file(self, path: str) -> bytes:
        """Whole contents of the file DIR/NAME.EXT."""
        with self._in_directory(path) as name:
            entry = _entry_record(name)
            fh = self._call("QXOpenFile", Layer.FILE, entry)
            try:
                buf = _buffer(FILE_BUFFER_SIZE)
                n = self._call("QXReadFile", Layer.FILE, fh, buf, FILE_BUFFER_SIZE)
                return bytes(buf[:n])
            finally:
                self._close_quietly(fh)

    def write_file(self, path: str, data: BytesLike) -> int:
        """Writes a new file DIR/NAME.EXT; on EPROM devices inside a program job. Returns the
        bytes the device had room for before the write."""
        directory = self._in_directory(path, _entry_record)
        raw = _data(data, limit=FILE_BUFFER_SIZE)
        with directory as entry:
            space = ctypes.c_int16()
            fh = self._call("QXCreateFile", Layer.FILE, ctypes.byref(space), entry)
            written = False
            try:
                buf = _buffer(max(len(raw), 1), raw)
                self._call("QXWriteFile", Layer.FILE, fh, buf, len(raw))
                written = True  # the write closed the handle
            finally:
                if not written:
                    self._close_quietly(fh)
            return space.value

    def replace_file(self, path: str, data: BytesLike) -> int:
        """Gives the existing file DIR/NAME.EXT new contents in one step: cut off at any moment, the
        device holds the old contents or the new ones. On EPROM devices inside a program job.
        Returns the bytes written."""
        directory = self._in_directory(path, _entry_record)
        raw = _data(data, limit=FILE_BUFFER_SIZE)
        with directory as entry:
            buf = _buffer(max(len(raw), 1), raw)
            return self._call("QXReplaceFile", Layer.FILE, entry, buf, len(raw))

    def delete(self, path: str) -> None:
        """Deletes the file DIR/NAME.EXT."""
        with self._in_directory(path, _entry_record) as entry:
            self._call("QXDeleteFile", Layer.FILE, entry)

    def set_attribute(self, path: str, attribute: int) -> None:
        """ATTRIBUTE_NONE, ATTRIBUTE_READ_ONLY (files) or ATTRIBUTE_HIDDEN (directories, NAME.127)."""
        directory = self._in_directory(path, _entry_record)
        _number(attribute, 0, 0xFF, "attribute")
        with directory as entry:
            self._call("QXAttribute", Layer.FILE, attribute, entry)

    def rename(self, old: str, new: str) -> None:
        """Renames the file DIR/OLD.EXT to NEW.EXT in the same directory."""
        directory = self._in_directory(old, _entry_record)
        if isinstance(new, str) and "/" in new:
            raise ValueError(f"new name {new!r}: a file is renamed within its directory")
        new_record = _entry_record(new)
        with directory as entry:
            fh = self._call("QXOpenFile", Layer.FILE, entry)
            renamed = False
            try:
                self._call("QXReNameFile", Layer.FILE, fh, new_record)
                renamed = True  # the rename closed the handle
            finally:
                if not renamed:
                    self._close_quietly(fh)

    def mkdir(self, path: str) -> None:
        """Makes the directory DIR/NAME."""
        with self._in_directory(path, _name_field) as field:
            self._call("QXDirectoryMR", Layer.FILE, 0, _buffer(NAME_SIZE, field))

    def rmdir(self, path: str) -> None:
        """Removes the empty directory DIR/NAME."""
        with self._in_directory(path, _name_field) as field:
            self._call("QXDirectoryMR", Layer.FILE, 1, _buffer(NAME_SIZE, field))

    # ---- EPROM program jobs and add files -------------------------------------------------------
    def create_program_job(self) -> None:
        """Starts a program job for the current device (an EPROM), discarding a pending one."""
        self._call("QXCreateProgramJob", Layer.FILE)

    def do_program_job(self) -> None:
        """Programs the pending job; after a failure it stays pending with what is left."""
        self._call("QXDoProgramJob", Layer.FILE)

    def abandon_program_job(self) -> None:
        """Discards a pending program job: nothing more of it is programmed, and the session
        sees the device as it is. The current device and directory stay the same."""
        rom = self.rom
        saved = self.getcwd()
        # Selecting another device ends the job; a number that differs in its CRC byte is none
        # on the bus, and no bus traffic is made.
        other = rom[:ROM_SIZE - 1] + bytes([rom[ROM_SIZE - 1] ^ 0xFF])
        self._call("QXRom", Layer.NET, (ctypes.c_int16 * ROM_SIZE)(*other))
        self._call("QXRom", Layer.NET, (ctypes.c_int16 * ROM_SIZE)(*rom))
        self._restore_directory(saved)

    @contextlib.contextmanager
    def program_job(self) -> Iterator["Session"]:
        """Collects the file operations of the block and programs them when it ends normally.
        When the block raises, or the programming fails, the job is abandoned: the session
        then lists and reads what the device holds."""
        self.create_program_job()
        try:
            yield self
            self.do_program_job()
        except BaseException:
            if self.handle:
                self.abandon_program_job()
            raise

    def _add_file_handle(self, entry: "ctypes.Array[ctypes.c_uint8]") -> int:
        r = self._raw("QXOpenFile", entry)
        if r == -6:  # not there yet: the first write makes its entry
            space = ctypes.c_int16()
            return self._call("QXCreateFile", Layer.FILE, ctypes.byref(space), entry)
        return _check(r, Layer.FILE, "QXOpenFile")

    def _write_add_file(self, path: str, mode: int, offset: int, data: BytesLike) -> int:
        directory = self._in_directory(path, functools.partial(_add_file_record, path))
        _number(offset, 0, INT16_MAX, "offset")
        raw = _data(data)
        with directory as entry:
            fh = self._add_file_handle(entry)
            try:
                buf = _buffer(max(len(raw), 1), raw)
                return self._call("QXWriteAddFile", Layer.FILE, fh, mode, offset, buf, len(raw))
            finally:
                self._close_quietly(fh)

    def append(self, path: str, data: BytesLike) -> int:
        """Appends to the add file DIR/NAME.100 (made on first use) inside a program job."""
        return self._write_add_file(path, 1, 0, data)

    def write_at(self, path: str, offset: int, data: BytesLike) -> int:
        """Writes into the add file at a data offset; bytes already there keep only common 0 bits."""
        return self._write_add_file(path, 0, offset, data)

    def terminate_add_file(self, path: str) -> None:
        """Ends the add file DIR/NAME.100: it then reads like any file and grows no more."""
        with self._in_directory(path, functools.partial(_add_file_record, path)) as entry:
            self._call("QXTerminateAddFile", Layer.FILE, entry)
