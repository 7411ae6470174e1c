"""Sessions on a Skein bus port and the operations on the selected device."""
import collections
import contextlib
import ctypes

from . import _native
from .results import Layer, RedirectedError, ZumfError

STATE_BUFFER_SIZE = 11531
ROM_SIZE = 8
VERSION_TEXT_SIZE = 38
PACKET_MAX = 508
RAW_PAGE_MAX = 48       # 40 bytes of a counter or SHA page, room for the trailer bytes
FILE_BUFFER_SIZE = 8192  # larger than any file a device of 256 pages can hold, plus 8 extra bytes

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
    def is_directory(self):
        return self.extension == DIRECTORY_EXTENSION

    def __str__(self):
        return f"{self.name}.{self.extension}"


def _lib():
    return _native.load()


def _buffer(size, data=b""):
    buf = (ctypes.c_uint8 * size)()
    ctypes.memmove(buf, bytes(data), len(data))
    return buf


def _check(code, layer, function):
    if code < 0:
        raise ZumfError(code, layer, function)
    return code


def rom_bytes(rom):
    """A registration number as 8 bytes, from bytes or a 16-digit hex text (family code first)."""
    if isinstance(rom, str):
        rom = bytes.fromhex(rom)
    rom = bytes(rom)
    if len(rom) != ROM_SIZE:
        raise ValueError(f"a registration number has {ROM_SIZE} bytes, not {len(rom)}")
    return rom


def _name_field(name):
    field = name.upper().encode("ascii")
    if not 1 <= len(field) <= NAME_SIZE:
        raise ValueError(f"name {name!r}: 1 to {NAME_SIZE} characters")
    return field.ljust(NAME_SIZE, b" ")


def parse_file_name(text, default_extension=None):
    """'NAME.EXT' -> (4 name bytes padded with spaces, extension number)."""
    name, dot, extension = text.rpartition(".")
    if not dot:
        if default_extension is None:
            raise ValueError(f"file name {text!r}: NAME.EXT with a numeric extension")
        name, extension = text, str(default_extension)
    if not extension.isdigit() or int(extension) > DIRECTORY_EXTENSION:
        raise ValueError(f"file name {text!r}: the extension is a number 0-{DIRECTORY_EXTENSION}")
    return _name_field(name), int(extension)


def _entry_record(text, default_extension=None):
    name, extension = parse_file_name(text, default_extension)
    return _buffer(FILE_ENTRY_SIZE, name + bytes([extension]))


def _entry_from_record(record):
    raw = bytes(record)
    return FileEntry(
        name=raw[FILE_ENTRY_NAME:FILE_ENTRY_NAME + NAME_SIZE].decode("latin-1").rstrip(" "),
        extension=raw[FILE_ENTRY_EXTENSION] & 0x7F,
        start_page=raw[FILE_ENTRY_START_PAGE],
        pages=raw[FILE_ENTRY_PAGES],
        attribute=raw[FILE_ENTRY_ATTRIBUTE])


def library_version():
    """The library's version text."""
    text = ctypes.create_string_buffer(VERSION_TEXT_SIZE)
    _lib().Get_Version(text)
    return text.value.decode("latin-1")


def driver_version(port_type):
    """Version text of the port type's driver (loads it if needed)."""
    text = ctypes.create_string_buffer(256)
    _check(_lib().QXGetTypeVersion(port_type, text), Layer.NET, "QXGetTypeVersion")
    return text.value.decode("latin-1")


def default_port():
    """(port type, port number) configured in the registry."""
    number, port_type = ctypes.c_int16(), ctypes.c_int16()
    _check(_lib().QXReadDefaultPort(ctypes.byref(number), ctypes.byref(port_type)), Layer.NET, "QXReadDefaultPort")
    return port_type.value, number.value


def crc8(data):
    buf = _buffer(max(len(data), 1), data)
    return _lib().QXCRC(len(data), buf, 0, 0)


def crc16(data, seed=0):
    buf = _buffer(max(len(data), 1), data)
    return _lib().QXCRC(len(data), buf, seed, 1)


class Session:
    """A session on one port; the port defaults to the registry's default port.

    Use as a context manager, or call close(). Device operations work on the current device,
    chosen with select() or left by the search.
    """

    def __init__(self, port_type=None, port_number=None, keep_speed=False):
        if port_type is None or port_number is None:
            default_type, default_number = default_port()
            port_type = default_type if port_type is None else port_type
            port_number = default_number if port_number is None else port_number
        self.port_type, self.port_number = port_type, port_number
        self.state = _buffer(STATE_BUFFER_SIZE)
        options = ctypes.c_int32(4 if keep_speed else 0)
        handle = _lib().QXExtendedStartSession(port_number, port_type, ctypes.byref(options))
        if handle <= 0:
            # 0: the port is busy (another session holds it); negative: no driver or port failure.
            raise ZumfError(handle, Layer.NET, "QXExtendedStartSession")
        self.handle = handle

    def close(self):
        if self.handle:
            _lib().QXEndSession(self.handle)
            self.handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _call(self, name, layer, *args):
        return _check(getattr(_lib(), name)(self.handle, self.state, *args), layer, name)

    # ---- Current device and search ------------------------------------------------------------
    @property
    def rom(self):
        """Registration number of the current device."""
        values = (ctypes.c_int16 * ROM_SIZE)()
        self._call("QXRom", Layer.NET, values)
        return bytes(v & 0xFF for v in values)

    def select(self, rom):
        """Makes rom the current device (no bus traffic)."""
        rom = rom_bytes(rom)
        if rom[0] == 0:
            raise ValueError("a device of family 00 cannot be selected")
        self._call("QXRom", Layer.NET, (ctypes.c_int16 * ROM_SIZE)(*rom))

    def _walk(self, first, step, family=None):
        found = []
        r = self._call(first, Layer.NET)
        while r == 1:
            rom = self.rom
            if family is not None and rom[0] != family:
                break
            found.append(rom)
            r = self._call(step, Layer.NET)
        return found

    def search(self, alarm=False, family=None):
        """Registration numbers on the bus: all devices, those in alarm, or one family."""
        if family is not None:
            self._call("QXFamilySearchSetup", Layer.NET, family)
            return self._walk("QXNext", "QXNext", family)
        if alarm:
            return self._walk("QXFirstAlarm", "QXNextAlarm")
        return self._walk("QXFirst", "QXNext")

    def access(self):
        """Selects the current device on the bus; True when it answered."""
        return self._call("QXAccess", Layer.NET) == 1

    def family_spec(self):
        record = _buffer(FAMILY_SPEC_SIZE)
        self._call("QXGetFamilySpec", Layer.NET, record)
        raw = bytes(record)

        def word(offset):
            return raw[offset] | raw[offset + 1] << 8

        memory_type = word(FAMILY_SPEC_MEMORY_TYPE)
        text = raw[FAMILY_SPEC_TEXT:FAMILY_SPEC_TEXT + FAMILY_SPEC_TEXT_SIZE].split(b"\0")[0].decode("latin-1")
        name = MEMORY_TYPES[memory_type] if memory_type < len(MEMORY_TYPES) else "unknown"
        return FamilySpec(word(FAMILY_SPEC_PAGES), word(FAMILY_SPEC_PAGE_LENGTH), word(FAMILY_SPEC_STATUS_PAGES),
                          word(FAMILY_SPEC_OVERDRIVE), memory_type, name, text)

    # ---- Pages ----------------------------------------------------------------------------------
    def read_packet(self, page):
        """Data of the page packet starting on page; RedirectedError names the page to read instead."""
        buf = _buffer(PACKET_MAX)
        r = _lib().QXReadPacket(self.handle, self.state, page, buf, PACKET_MAX)
        if r == -10:
            raise RedirectedError(r, Layer.TRANSPORT, "QXReadPacket", buf[0])
        _check(r, Layer.TRANSPORT, "QXReadPacket")
        return bytes(buf[:r])

    def read_page(self, page, status=False):
        """Raw data page (or status page) with the device's CRC checked."""
        buf = _buffer(RAW_PAGE_MAX)
        n = self._call("QXExtendedReadPage", Layer.TRANSPORT, page, buf, 1 if status else 0)
        return bytes(buf[:n])

    def write_packet(self, page, data):
        buf = _buffer(max(len(data), 1), data)
        return self._call("QXWritePacket", Layer.TRANSPORT, page, buf, len(data))

    def program_byte(self, address, value, status=False, bits_per_pulse=8, accept_cleared=False):
        """Programs one EPROM byte; returns the bits per pulse the device took."""
        width = ctypes.c_int16(bits_per_pulse)
        self._call("QXProgramByte", Layer.TRANSPORT, value, address, 1 if status else 0, ctypes.byref(width),
                   1 if accept_cleared else 0)
        return width.value

    def program_block(self, address, data, bits_per_pulse=8):
        """Programs EPROM data memory from address on; returns the bits per pulse the device took."""
        width = ctypes.c_int16(bits_per_pulse)
        buf = _buffer(max(len(data), 1), data)
        self._call("QXProgramBlock", Layer.TRANSPORT, buf, len(data), address, ctypes.byref(width))
        return width.value

    # ---- Files ----------------------------------------------------------------------------------
    def format(self):
        self._call("QXFormat", Layer.FILE)

    def list_dir(self):
        """Entries of the current directory ('.' and '..' first in a subdirectory)."""
        record = _buffer(FILE_ENTRY_SIZE)
        entries = []
        r = self._call("QXFirstFile", Layer.FILE, record)
        while r in (1, FILE_ENTRY_RETURNED):
            entries.append(_entry_from_record(record))
            r = self._call("QXNextFile", Layer.FILE, record)
            if r == FILE_ENTRY_RETURNED:  # the listing started over: it has been read whole
                break
        return entries

    def chdir(self, path):
        """Changes the current directory: '/A/B' from the root, 'A', '..' from the current one."""
        absolute = path.startswith("/")
        names = [n for n in path.split("/") if n]
        if len(names) > DIRECTORY_PATH_MAX_NAMES:
            raise ValueError(f"path {path!r}: at most {DIRECTORY_PATH_MAX_NAMES} names")
        record = _buffer(2 + NAME_SIZE * max(len(names), DIRECTORY_MAX_DEPTH))
        record[DIRECTORY_PATH_COUNT] = len(names)
        record[DIRECTORY_PATH_REFERENCE] = ord("\\" if absolute else ".")
        for i, name in enumerate(names):
            field = name.encode("ascii").ljust(NAME_SIZE, b" ") if name in (".", "..") else _name_field(name)
            for j, byte in enumerate(field):
                record[DIRECTORY_PATH_NAMES + NAME_SIZE * i + j] = byte
        self._call("QXChangeDirectory", Layer.FILE, CHANGE_DIRECTORY, record)

    def getcwd(self):
        record = _buffer(DIRECTORY_PATH_SIZE)
        self._call("QXChangeDirectory", Layer.FILE, READ_DIRECTORY, record)
        raw = bytes(record)
        depth = min(raw[DIRECTORY_PATH_COUNT], DIRECTORY_MAX_DEPTH)
        names = [raw[DIRECTORY_PATH_NAMES + NAME_SIZE * i:DIRECTORY_PATH_NAMES + NAME_SIZE * (i + 1)]
                 .decode("latin-1").rstrip(" ") for i in range(depth)]
        return "/" + "/".join(names)

    def _close_quietly(self, file_handle):
        _lib().QXCloseFile(self.handle, self.state, file_handle)

    def read_file(self, name):
        """Whole contents of NAME.EXT in the current directory."""
        entry = _entry_record(name)
        fh = self._call("QXOpenFile", Layer.FILE, entry)
        try:
            buf = _buffer(FILE_BUFFER_SIZE)
            n = self._call("QXReadFile", Layer.FILE, fh, buf, FILE_BUFFER_SIZE)
            return bytes(buf[:n])
        finally:
            self._close_quietly(fh)

    def write_file(self, name, data):
        """Writes a new file NAME.EXT; on EPROM devices inside a program job. Returns the bytes
        the device had room for before the write."""
        entry = _entry_record(name)
        space = ctypes.c_int16()
        fh = self._call("QXCreateFile", Layer.FILE, ctypes.byref(space), entry)
        buf = _buffer(max(len(data), 1), data)
        r = _lib().QXWriteFile(self.handle, self.state, fh, buf, len(data))
        if r < 0:
            self._close_quietly(fh)
            raise ZumfError(r, Layer.FILE, "QXWriteFile")
        return space.value

    def delete(self, name):
        self._call("QXDeleteFile", Layer.FILE, _entry_record(name))

    def set_attribute(self, name, attribute):
        """ATTRIBUTE_NONE, ATTRIBUTE_READ_ONLY (files) or ATTRIBUTE_HIDDEN (directories, NAME.127)."""
        self._call("QXAttribute", Layer.FILE, attribute, _entry_record(name))

    def rename(self, old, new):
        fh = self._call("QXOpenFile", Layer.FILE, _entry_record(old))
        r = _lib().QXReNameFile(self.handle, self.state, fh, _entry_record(new))
        if r < 0:
            self._close_quietly(fh)
            raise ZumfError(r, Layer.FILE, "QXReNameFile")

    def mkdir(self, name):
        self._call("QXDirectoryMR", Layer.FILE, 0, _buffer(NAME_SIZE, _name_field(name)))

    def rmdir(self, name):
        self._call("QXDirectoryMR", Layer.FILE, 1, _buffer(NAME_SIZE, _name_field(name)))

    # ---- EPROM program jobs and add files -------------------------------------------------------
    def create_program_job(self):
        self._call("QXCreateProgramJob", Layer.FILE)

    def do_program_job(self):
        self._call("QXDoProgramJob", Layer.FILE)

    @contextlib.contextmanager
    def program_job(self):
        """Collects the file operations of the block and programs them when it ends normally."""
        self.create_program_job()
        yield self
        self.do_program_job()

    def _add_file_handle(self, name):
        entry = _entry_record(name, ADD_FILE_EXTENSION)
        if entry[FILE_ENTRY_EXTENSION] != ADD_FILE_EXTENSION:
            raise ValueError(f"{name!r}: add files have the extension {ADD_FILE_EXTENSION}")
        r = _lib().QXOpenFile(self.handle, self.state, entry)
        if r == -6:  # not there yet: the first write makes its entry
            space = ctypes.c_int16()
            r = _lib().QXCreateFile(self.handle, self.state, ctypes.byref(space), entry)
            return _check(r, Layer.FILE, "QXCreateFile")
        return _check(r, Layer.FILE, "QXOpenFile")

    def _write_add_file(self, name, mode, offset, data):
        fh = self._add_file_handle(name)
        try:
            buf = _buffer(max(len(data), 1), data)
            return self._call("QXWriteAddFile", Layer.FILE, fh, mode, offset, buf, len(data))
        finally:
            self._close_quietly(fh)

    def append(self, name, data):
        """Appends to the add file NAME.100 (made on first use) inside a program job."""
        return self._write_add_file(name, 1, 0, data)

    def write_at(self, name, offset, data):
        """Writes into the add file at a data offset; bytes already there keep only common 0 bits."""
        return self._write_add_file(name, 0, offset, data)

    def terminate_add_file(self, name):
        self._call("QXTerminateAddFile", Layer.FILE, _entry_record(name, ADD_FILE_EXTENSION))
