# SPDX-License-Identifier: MIT
"""The binding's guard rails: arguments checked before the device is touched (no handle or name
left reserved), program jobs abandoned when their block fails, closed sessions, busy ports,
paths as the zumf tool takes them, ZumfError as an OSError, and the package's types and
documentation."""
import errno
import pickle
import inspect

import pytest

import zumf32
from conftest import make_rom, run_tool, start

NVRAM, EPROM = 0x0C, 0x0B


BAD_ARGUMENTS = [
    (lambda s: s.write_file("A.1", "a str"), TypeError),
    (lambda s: s.write_file("A.1", 5), TypeError),
    (lambda s: s.write_file("A.1", [1, 2]), TypeError),
    (lambda s: s.write_file("A.1", b"x" * 9000), ValueError),
    (lambda s: s.write_file("TOOLONG.1", b"x"), ValueError),
    (lambda s: s.write_file("A.X", b"x"), ValueError),
    (lambda s: s.write_file("DIR//A.1", b"x"), ValueError),
    (lambda s: s.write_file(b"A.1", b"x"), TypeError),
    (lambda s: s.replace_file("A.1", "a str"), TypeError),
    (lambda s: s.replace_file("A.1", b"x" * 9000), ValueError),
    (lambda s: s.replace_file("A.X", b"x"), ValueError),
    (lambda s: s.write_packet(1, "str"), TypeError),
    (lambda s: s.write_packet(-1, b"x"), ValueError),
    (lambda s: s.write_packet(1, b"x" * 600), ValueError),
    (lambda s: s.read_packet("3"), TypeError),
    (lambda s: s.read_page(70000), ValueError),
    (lambda s: s.append("ADD", "str"), TypeError),
    (lambda s: s.write_at("ADD", -1, b"x"), ValueError),
    (lambda s: s.program_block(0, "x"), TypeError),
    (lambda s: s.program_byte(0, 256), ValueError),
    (lambda s: s.rename("A.1", "B/C.1"), ValueError),
    (lambda s: s.select("zz"), ValueError),
    (lambda s: s.search(family=300), ValueError),
    (lambda s: s.mkdir("NAMETOOLONG"), ValueError),
    (lambda s: s.set_attribute("A.1", "ro"), TypeError),
]


@pytest.mark.parametrize("call, exception", BAD_ARGUMENTS, ids=[str(i) for i in range(len(BAD_ARGUMENTS))])
def test_bad_arguments_are_refused_before_the_device_is_touched(bus, call, exception):
    rom = make_rom(NVRAM, 0x71)
    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        before = bus.memory(rom)
        for _ in range(5):  # more than the four file handles a port has
            with pytest.raises(exception):
                call(s)
        assert bus.memory(rom) == before
        # No handle and no name stayed reserved.
        s.write_file("A.1", b"written after the refusals")
        assert s.read_file("A.1") == b"written after the refusals"


def test_failed_writes_and_renames_release_their_handles(bus):
    rom = make_rom(NVRAM, 0x72)
    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        s.write_file("A.1", b"a")
        s.write_file("B.1", b"b")
        for _ in range(5):
            with pytest.raises(zumf32.ZumfError) as failure:
                s.write_file("BIG.1", bytes(8000))  # more than the device holds
            assert failure.value.errno == errno.ENOSPC
            with pytest.raises(zumf32.ZumfError) as failure:
                s.rename("A.1", "B.1")
            assert failure.value.errno == errno.EEXIST
        s.write_file("C.1", b"c")
        assert sorted(str(e) for e in s.list_dir()) == ["A.1", "B.1", "C.1"]


def test_a_program_job_whose_block_raises_is_abandoned(bus):
    rom = make_rom(EPROM, 0x73)
    with start(bus, rom) as s:
        s.select(rom)
        with s.program_job():
            s.format()
            s.write_file("KEPT.1", b"programmed")
        before = bus.memory(rom)
        with pytest.raises(RuntimeError):
            with s.program_job():
                s.write_file("LOST.1", b"never programmed")
                s.mkdir("GONE")
                raise RuntimeError("the block failed")
        assert [str(e) for e in s.list_dir()] == ["KEPT.1"]
        with pytest.raises(zumf32.ZumfError) as failure:
            s.read_file("LOST.1")
        assert failure.value.name == "ZUMF_FS_NOT_FOUND"
        assert s.rom == rom and s.getcwd() == "/"
        # The job is gone: a write outside a job is refused, a new job works.
        with pytest.raises(zumf32.ZumfError) as failure:
            s.write_file("LATE.1", b"x")
        assert failure.value.name == "ZUMF_FS_NO_PROGRAM_JOB"
        assert bus.memory(rom) == before
        with s.program_job():
            s.write_file("NEXT.1", b"next")
        assert s.read_file("NEXT.1") == b"next"


CLOSED_CALLS = [
    lambda s: s.search(),
    lambda s: s.rom,
    lambda s: s.select("0C0000000000000000"[:16]),
    lambda s: s.read_file("A.1"),
    lambda s: s.write_file("A.1", b"x"),
    lambda s: s.list_dir(),
    lambda s: s.format(),
    lambda s: s.read_packet(0),
    lambda s: s.program_job().__enter__(),
    lambda s: s.__enter__(),
]


@pytest.mark.parametrize("call", CLOSED_CALLS, ids=[str(i) for i in range(len(CLOSED_CALLS))])
def test_a_closed_session_raises_session_closed(bus, call):
    s = start(bus, make_rom(NVRAM, 0x74))
    s.close()
    s.close()  # twice is fine
    assert s.closed
    with pytest.raises(ValueError, match="^session closed$"):
        call(s)


def test_a_busy_port_says_busy(bus):
    with start(bus, make_rom(NVRAM, 0x75)):
        with pytest.raises(zumf32.PortBusyError) as failure:
            zumf32.Session()
    assert isinstance(failure.value, zumf32.ZumfError) and isinstance(failure.value, OSError)
    assert failure.value.errno == errno.EBUSY
    assert "busy" in str(failure.value) and "ZUMF_NONE" not in str(failure.value)
    zumf32.Session().close()  # free again


def test_paths_are_the_tools(bus):
    rom = make_rom(NVRAM, 0x76)
    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        s.mkdir("DOCS")
        s.mkdir("DOCS/SUB")
        s.write_file("DOCS/HELL.1", b"from python")
        s.write_file("DOCS/SUB/DEEP.2", b"deep")
        assert s.getcwd() == "/"
        assert s.read_file("DOCS/HELL.1") == b"from python"
        assert [e.name for e in s.list_dir("DOCS")] == [".", "..", "SUB", "HELL"]
        s.chdir("DOCS/SUB")
        assert s.read_file("/DOCS/HELL.1") == b"from python"
        assert s.read_file("../HELL.1") == b"from python"
        assert s.read_file("DEEP.2") == b"deep"
        assert s.getcwd() == "/DOCS/SUB"
        s.chdir("/")
        s.rename("DOCS/HELL.1", "HI.3")
        s.set_attribute("DOCS/HI.3", zumf32.ATTRIBUTE_READ_ONLY)
        with pytest.raises(zumf32.ZumfError) as failure:
            s.delete("DOCS/HI.3")
        assert failure.value.errno == errno.EACCES
        s.set_attribute("DOCS/HI.3", zumf32.ATTRIBUTE_NONE)
        with pytest.raises(zumf32.ZumfError) as failure:
            s.rmdir("DOCS/SUB")
        assert failure.value.errno == errno.ENOTEMPTY
        s.delete("DOCS/SUB/DEEP.2")
        s.rmdir("DOCS/SUB")
        with pytest.raises(zumf32.ZumfError) as failure:
            s.read_file("NOPE/A.1")
        assert failure.value.errno == errno.ENOENT and s.getcwd() == "/"
    # The tool reads what the binding wrote, by the same path.
    result = run_tool(bus, "cat", rom.hex().upper(), "DOCS/HI.3")
    assert result.returncode == 0 and result.stdout == "from python"


def test_zumf_error_is_an_os_error_with_errno_where_one_fits(bus):
    rom = make_rom(NVRAM, 0x77)
    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        with pytest.raises(OSError) as failure:
            s.read_file("NONE.1")
        assert failure.value.errno == errno.ENOENT and failure.value.name == "ZUMF_FS_NOT_FOUND"
        assert "ZUMF_FS_NOT_FOUND (-6)" in str(failure.value)
        with pytest.raises(zumf32.ZumfError) as failure:
            s.do_program_job()
        assert failure.value.errno is None and failure.value.code == -21
        assert type(failure.value) is zumf32.ZumfError


def test_zumf_error_is_the_os_error_subclass_of_its_errno(bus):
    # PEP 3151: the same classes that the os module raises for these errnos.
    rom = make_rom(NVRAM, 0x78)
    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        s.write_file("RO.1", b"x")
        s.set_attribute("RO.1", zumf32.ATTRIBUTE_READ_ONLY)
        s.mkdir("DIR")
        cases = [
            (lambda: s.read_file("NONE.1"), FileNotFoundError, errno.ENOENT),
            (lambda: s.chdir("NODI"), FileNotFoundError, errno.ENOENT),
            (lambda: s.mkdir("DIR"), FileExistsError, errno.EEXIST),
            (lambda: s.rename("RO.1", "RO.1"), FileExistsError, errno.EEXIST),
            (lambda: s.delete("RO.1"), PermissionError, errno.EACCES),
        ]
        for call, kind, number in cases:
            with pytest.raises(kind) as failure:
                call()
            assert isinstance(failure.value, zumf32.ZumfError), failure.value
            assert failure.value.errno == number and failure.value.code < 0, failure.value
            # Code, name and message are kept when the error is pickled (multiprocessing does).
            copy = pickle.loads(pickle.dumps(failure.value))
            assert type(copy) is type(failure.value) and copy.name == failure.value.name
            assert str(copy) == str(failure.value) and copy.errno == number


def public_callables():
    for name in zumf32.__all__:
        value = getattr(zumf32, name)
        if inspect.isfunction(value):
            yield name, value
        elif inspect.isclass(value) and value.__module__.startswith("zumf32"):
            for member, method in vars(value).items():
                if (not member.startswith("_") or member == "__init__") and inspect.isfunction(method):
                    yield f"{name}.{member}", method
                elif isinstance(method, property) and not member.startswith("_"):
                    yield f"{name}.{member}", method.fget


def test_every_public_function_has_a_docstring_and_type_hints():
    checked = 0
    for name, function in public_callables():
        assert inspect.getdoc(function), f"{name} has no docstring"
        signature = inspect.signature(function)
        assert signature.return_annotation is not inspect.Signature.empty, f"{name}: no return type"
        for parameter in list(signature.parameters.values()):
            if parameter.name == "self" or parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
                continue
            assert parameter.annotation is not inspect.Parameter.empty, f"{name}: {parameter.name} has no type"
        checked += 1
    assert checked > 40
    package = inspect.getfile(zumf32).rsplit("/", 1)[0]
    assert (__import__("pathlib").Path(package) / "py.typed").exists()
