# SPDX-License-Identifier: MIT
"""The Python binding on the simulated bus, both simulator builds: search, selection, pages,
files, program jobs and add files, and failures raised with the code's name."""
import json
import re

import pytest

import zumf32
from conftest import crc16, include_dir, make_rom, ok, run_tool, start

NVRAM, EPROM, SENSOR = 0x0C, 0x0B, 0x10
PAGE = 32


def test_result_names_match_the_public_header():
    header = (include_dir() / "zumf32_results.h").read_text()
    tables = {"net": zumf32.Layer.NET, "transport": zumf32.Layer.TRANSPORT, "file": zumf32.Layer.FILE}
    for table, layer in tables.items():
        body = re.search(r"zumf_results_%s\[\] = \{(.*?)\n\};" % table, header, re.S).group(1)
        expected = [(int(code), name) for code, name in re.findall(r'\{(-?\d+), "(\w+)"', body)]
        assert expected, table
        assert [(code, name) for code, name, _ in zumf32.RESULTS[layer]] == expected


def test_search_all_alarm_and_family(bus):
    nvram = [make_rom(NVRAM, 0x1234 + i) for i in range(3)]
    sensor = make_rom(SENSOR, 0x99)
    eprom = make_rom(EPROM, 0x42)
    with start(bus, *nvram, (sensor, None, True), eprom) as s:
        assert sorted(s.search()) == sorted(nvram + [sensor, eprom])
        assert s.search(alarm=True) == [sensor]
        assert sorted(s.search(family=NVRAM)) == sorted(nvram)
        assert s.search(family=EPROM) == [eprom]


def test_select_reads_the_family_record(bus):
    rom = make_rom(NVRAM, 7)
    with start(bus, rom) as s:
        s.select(rom.hex())
        assert s.rom == rom
        spec = s.family_spec()
        assert (spec.pages, spec.page_length, spec.memory_type_name) == (256, 32, "MEM_NVRAM")
        assert "64K-bit NVRAM" in spec.text


def test_packet_write_lands_on_the_device_and_reads_back(bus):
    rom = make_rom(NVRAM, 8)
    data = bytes(range(40))  # two pages
    with start(bus, rom) as s:
        s.select(rom)
        assert s.write_packet(5, data) == len(data)
        assert s.read_packet(5) == data
    memory = bus.memory(rom)
    packet = memory[5 * PAGE:5 * PAGE + 1 + len(data) + 2]
    assert packet[0] == len(data) and packet[1:1 + len(data)] == data
    assert crc16(packet, seed=5) == 0xB001


@pytest.mark.parametrize("call, function, code, name", [
    (lambda s: s.read_packet(300), "QXReadPacket", -4, "ZUMF_TP_FAILED"),
    (lambda s: s.write_packet(255, bytes(100)), "QXWritePacket", -6, "ZUMF_TP_PAST_END"),
    (lambda s: s.read_file("NONE.1"), "QXOpenFile", -6, "ZUMF_FS_NOT_FOUND"),
    (lambda s: s.chdir("/NOPE"), "QXChangeDirectory", -18, "ZUMF_FS_CHDIR_FAILED"),
    (lambda s: s.create_program_job(), "QXCreateProgramJob", -2, "ZUMF_FS_DEVICE_UNUSABLE"),
    (lambda s: s.do_program_job(), "QXDoProgramJob", -21, "ZUMF_FS_NO_PROGRAM_JOB"),
])
def test_failures_raise_the_code_name_of_the_layer(bus, call, function, code, name):
    rom = make_rom(NVRAM, 9)
    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        with pytest.raises(zumf32.ZumfError) as failure:
            call(s)
    assert (failure.value.function, failure.value.code, failure.value.name) == (function, code, name)
    assert name in str(failure.value)


def test_session_on_a_port_type_without_driver_raises_no_driver(bus):
    with pytest.raises(zumf32.ZumfError) as failure:
        zumf32.Session(port_type=9, port_number=0)
    assert failure.value.name == "ZUMF_NO_DRIVER" and failure.value.code == -201


def test_files_and_directories(bus):
    rom = make_rom(NVRAM, 10)
    text = b"hello from python " * 4  # 72 bytes: three pages
    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        s.write_file("DATA.1", text)
        s.mkdir("SUB")
        s.chdir("/SUB")
        assert s.getcwd() == "/SUB"
        s.write_file("INN.2", b"inner")
        assert [(e.name, e.extension) for e in s.list_dir()] == [(".", 127), ("..", 127), ("INN", 2)]
        s.chdir("..")
        entries = {str(e): e for e in s.list_dir()}
        assert set(entries) == {"DATA.1", "SUB.127"}
        assert entries["DATA.1"].pages == 3
        assert s.read_file("data.1") == text
        s.rename("DATA.1", "NEW.3")
        s.set_attribute("NEW.3", zumf32.ATTRIBUTE_READ_ONLY)
        with pytest.raises(zumf32.ZumfError) as failure:
            s.delete("NEW.3")
        assert failure.value.name == "ZUMF_FS_READ_ONLY"
        s.set_attribute("NEW.3", zumf32.ATTRIBUTE_NONE)
        s.delete("NEW.3")
        with pytest.raises(zumf32.ZumfError) as failure:
            s.rmdir("SUB")
        assert failure.value.name == "ZUMF_FS_DIR_NOT_EMPTY"
        start_page = entries["DATA.1"].start_page
    # The file's first page on the device: a packet of 28 file bytes and the next page's number.
    memory = bus.memory(rom)
    first = memory[start_page * PAGE:(start_page + 1) * PAGE]
    assert first[0] == 29 and first[1:29] == text[:28] and first[29] != 0


def test_replace_file_gives_an_existing_file_new_contents_in_one_step(bus):
    rom = make_rom(NVRAM, 13)
    old, new = b"old contents " * 5, b"new, longer contents " * 6  # 65 bytes (3 pages), 126 (5)

    def free_pages():
        return json.loads(ok(run_tool(bus, "--json", "df", rom.hex())).stdout)["free_pages"]

    with start(bus, rom) as s:
        s.select(rom)
        s.format()
        s.write_file("DATA.1", old)
        s.mkdir("SUB")
        s.write_file("SUB/IN.2", b"inner")
        before = {str(e): e for e in s.list_dir()}["DATA.1"]
    free_before = free_pages()
    with zumf32.Session() as s:
        s.select(rom)
        assert s.replace_file("data.1", new) == len(new)
        assert s.replace_file("SUB/IN.2", b"") == 0
        after = {str(e): e for e in s.list_dir()}["DATA.1"]
        assert s.read_file("DATA.1") == new and s.read_file("SUB/IN.2") == b""
        assert (after.pages, before.pages) == (5, 3) and after.start_page != before.start_page
        with pytest.raises(FileNotFoundError) as missing:
            s.replace_file("NONE.1", b"x")
        assert missing.value.name == "ZUMF_FS_NOT_FOUND"
        s.set_attribute("DATA.1", zumf32.ATTRIBUTE_READ_ONLY)
        with pytest.raises(PermissionError):
            s.replace_file("DATA.1", old)
        assert s.read_file("DATA.1") == new
        assert sorted(str(e) for e in s.list_dir()) == ["DATA.1", "SUB.127"]
    assert free_pages() == free_before - 2  # the old chain's pages are given back


def test_program_job_and_add_file_on_an_eprom(bus):
    rom = make_rom(EPROM, 11)
    with start(bus, rom) as s:
        s.select(rom)
        with pytest.raises(zumf32.ZumfError) as failure:
            s.write_file("LOG.1", b"no job")
        assert failure.value.name == "ZUMF_FS_NO_PROGRAM_JOB"
        with s.program_job():
            s.format()
            s.write_file("LOG.1", b"programmed")
        with s.program_job():
            s.append("ADD", b"first,")
        with s.program_job():
            s.append("ADD", b"second")
            s.terminate_add_file("ADD")
        assert s.read_file("LOG.1") == b"programmed"
        assert s.read_file("ADD.100").rstrip(b"\xff") == b"first,second"
        entries = {str(e): e for e in s.list_dir()}
        assert entries["ADD.100"].pages == 1
        with s.program_job():
            with pytest.raises(zumf32.ZumfError) as failure:
                s.append("ADD", b"more")
        assert failure.value.name == "ZUMF_FS_ADD_FILE_TERMINATED"
        log_page = entries["LOG.1"].start_page
    memory = bus.memory(rom)
    assert memory[log_page * PAGE:log_page * PAGE + 12] == bytes([11]) + b"programmed" + b"\0"


def test_eprom_programming_and_raw_reads(bus):
    rom = make_rom(EPROM, 12)
    with start(bus, rom) as s:
        s.select(rom)
        width = s.program_block(2 * PAGE, b"\x12\x34\x56")
        assert width in (2, 4, 8)
        s.program_byte(0, 0xFE, status=True)
        page = s.read_page(2)
        assert page[:3] == b"\x12\x34\x56" and page[3:PAGE] == b"\xff" * (PAGE - 3)
        assert s.read_page(0, status=True)[0] == 0xFE
        with pytest.raises(zumf32.ZumfError) as failure:
            s.program_byte(2 * PAGE, 0xFF)  # bit 0 of 0x12 is already 0
        assert failure.value.name == "ZUMF_TP_BIT_CLEARED"
    assert bus.memory(rom)[2 * PAGE:2 * PAGE + 3] == b"\x12\x34\x56"
    assert bus.status(rom)[0] == 0xFE


def test_crc_and_versions():
    assert zumf32.crc8(make_rom(NVRAM, 1)) == 0
    assert zumf32.crc16(b"\x01\x02", seed=0) == crc16(b"\x01\x02")
    assert zumf32.library_version().startswith("FF ZUMF32 V3.21")


def test_a_session_per_operation_keeps_what_zumf_put_wrote_in_between(bus):
    """A program that keeps the library loaded and starts a session per operation, beside zumf
    put: every file either of them wrote is on the device afterwards."""
    rom = make_rom(NVRAM, 0x2101)
    bus.add(rom)
    bus.save()
    ok(run_tool(bus, "format", rom.hex()))
    for i in range(3):
        with zumf32.Session() as s:
            s.select(rom)
            s.write_file(f"P{i}.1", b"python %d" % i)
        ok(run_tool(bus, "put", rom.hex(), f"Z{i}.1", "-", stdin=f"tool {i}"))
    with zumf32.Session() as s:
        s.select(rom)
        names = sorted(str(e) for e in s.list_dir())
        assert names == sorted([f"P{i}.1" for i in range(3)] + [f"Z{i}.1" for i in range(3)])
        assert [s.read_file(f"Z{i}.1") for i in range(3)] == [b"tool %d" % i for i in range(3)]
