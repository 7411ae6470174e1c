# SPDX-License-Identifier: MIT
"""The JSON API of zumf serve through plain HTTP requests on loopback: every case's answer against
doc/openapi.yaml, its status, and what the bus holds afterwards (read from the shell with zumf)."""
import json
import time
import urllib.request

import pytest

from conftest import make_rom

NVRAM = make_rom(0x0C, 0x71).hex().upper()
SMALL = make_rom(0x08, 0x72).hex().upper()   # 4 pages: 84 bytes for files
EPROM = make_rom(0x0B, 0x73).hex().upper()
SENSOR = make_rom(0x10, 0x74).hex().upper()  # in alarm, no memory
ABSENT = make_rom(0x0C, 0x75).hex().upper()
BAD_CRC = NVRAM[:14] + ("00" if NVRAM[14:] != "00" else "01")
PORT = "/api/v1/ports/1:0"


def dev(rom, rest=""):
    return f"{PORT}/devices/{rom}{rest}"


def body(answer):
    return json.loads(answer[2])


def devices_found(answer):
    return sorted(d["rom"] for d in body(answer)["devices"])


def error_name(answer):
    return body(answer)["error"].get("name")


# (method, path, request body, status, check of the answer or None); run in order on one bus.
CASES = [
    ("GET", "/api/v1/ports", None, 200, lambda a: body(a)["ports"] == [
        {"port": {"type": 1, "number": 0}, "name": "1:0", "read_only": False}]),
    ("GET", f"{PORT}/devices", None, 200, lambda a: devices_found(a) == sorted([NVRAM, SMALL, EPROM, SENSOR])),
    ("GET", f"{PORT}/devices?alarm=1", None, 200, lambda a: devices_found(a) == [SENSOR]),
    ("GET", f"{PORT}/devices?family=0C", None, 200, lambda a: devices_found(a) == [NVRAM]),
    ("GET", f"{PORT}/devices?family=ZZ", None, 400, None),
    ("GET", "/api/v1/ports/1:7/devices", None, 404, None),
    ("GET", dev(NVRAM), None, 200, lambda a: body(a)["pages"] == 256 and body(a)["memory_type_name"] == "MEM_NVRAM"),
    ("GET", dev(ABSENT), None, 404, None),
    ("GET", dev(BAD_CRC), None, 400, None),
    ("GET", dev(NVRAM, "/files/"), None, 200, lambda a: body(a)["entries"] == []),
    ("PUT", dev(NVRAM, "/files/NOTE.1"), b"hello, bus", 201, lambda a: body(a)["length"] == 10),
    ("PUT", dev(NVRAM, "/files/NOTE.1"), b"again", 409, lambda a: error_name(a) == "ZUMF_FS_EXISTS"),
    ("GET", dev(NVRAM, "/files/NOTE.1"), None, 200, lambda a: a[2] == b"hello, bus"),
    ("PUT", dev(NVRAM, "/files/NOTE.1?replace=1"), b"hello again", 201, lambda a: body(a)["replaced"] is True),
    ("GET", dev(NVRAM, "/files/NOTE.1"), None, 200, lambda a: a[2] == b"hello again"),
    ("PUT", dev(NVRAM, "/files/NEW.1?replace=1"), b"new", 201, lambda a: body(a)["replaced"] is False),
    ("DELETE", dev(NVRAM, "/files/NEW.1"), None, 200, None),
    ("POST", dev(NVRAM, "/directories/SUB"), None, 201, None),
    ("POST", dev(NVRAM, "/directories/SUB"), None, 409, None),
    ("POST", dev(NVRAM, "/directories/NONE/SUB"), None, 500, None),  # its parent is missing
    ("PUT", dev(NVRAM, "/files/SUB/A.2"), bytes(range(40)), 201, None),
    ("GET", dev(NVRAM, "/files/?recursive=1"), None, 200,
     lambda a: [e["path"] for e in body(a)["entries"]] == ["NOTE.1", "SUB/", "SUB/A.2"]),
    ("GET", dev(NVRAM, "/files/SUB"), None, 200, lambda a: [e["path"] for e in body(a)["entries"]] == ["SUB/A.2"]),
    ("GET", dev(NVRAM, "/files/NOPE.1"), None, 404, lambda a: error_name(a) == "ZUMF_FS_NOT_FOUND"),
    ("GET", dev(NVRAM, "/files/NOPE"), None, 404, None),
    ("GET", dev(NVRAM, "/files/TOOLONG.1"), None, 400, None),
    ("POST", dev(NVRAM, "/files/SUB/A.2?rename=B.2"), None, 200, lambda a: body(a)["new_name"] == "B.2"),
    ("POST", dev(NVRAM, "/files/SUB/B.2"), None, 400, None),
    ("DELETE", dev(NVRAM, "/files/SUB"), None, 409, lambda a: error_name(a) == "ZUMF_FS_DIR_NOT_EMPTY"),
    ("DELETE", dev(NVRAM, "/files/SUB/B.2"), None, 200, None),
    ("DELETE", dev(NVRAM, "/files/SUB"), None, 200, None),
    ("DELETE", dev(NVRAM, "/files/SUB/B.2"), None, 404, None),
    ("GET", dev(NVRAM, "/space"), None, 200, lambda a: body(a)["free_pages"] == 256 - body(a)["used_pages"]),
    ("GET", dev(NVRAM, "/pages/0"), None, 200, lambda a: body(a)["checked"] == "read twice and compared"),
    ("GET", dev(NVRAM, "/pages/300"), None, 400, None),
    ("GET", dev(EPROM, "/pages/0"), None, 200, lambda a: body(a)["checked"] == "device CRC"),
    ("GET", dev(SENSOR, "/files/"), None, 400, None),                   # no memory
    ("PUT", dev(EPROM, "/files/LOG.3"), b"programmed once", 201, lambda a: body(a)["programmed_pages"] > 0),
    ("GET", dev(EPROM, "/files/LOG.3"), None, 200, lambda a: a[2] == b"programmed once"),
    ("PUT", dev(SMALL, "/files/BIG.1"), bytes(85), 413, lambda a: error_name(a) == "ZUMF_FS_NO_SPACE"),
    ("PUT", dev(SMALL, "/files/HALF.1"), bytes(50), 201, None),
    ("PUT", dev(SMALL, "/files/MORE.1"), bytes(50), 507, lambda a: error_name(a) == "ZUMF_FS_NO_SPACE"),
    ("PUT", dev(SMALL, "/files/HUGE.1"), bytes(40000), 413, None),        # larger than any file
]


@pytest.fixture
def devices(bus):
    for rom in (NVRAM, SMALL, EPROM):
        bus.add(bytes.fromhex(rom))
    bus.add(bytes.fromhex(SENSOR), alarm=True)
    bus.save()
    return bus


def formatted(server, *roms):
    for rom in roms:
        result = server.tool("format", rom)
        assert result.returncode == 0, result.stderr


def test_every_case_answers_as_documented(devices, serve, openapi):
    server = serve()
    formatted(server, NVRAM, SMALL, EPROM)
    problems = []
    for method, path, data, status, check in CASES:
        answer = server.request(method, path, data)
        problems += openapi.check(method, path, *answer)
        if answer[0] != status:
            problems.append(f"{method} {path}: {answer[0]}, not {status}: {answer[2][:300]!r}")
        elif check and not check(answer):
            problems.append(f"{method} {path}: unexpected answer {answer[2][:300]!r}")
    answer = server.request("DELETE", f"{PORT}/nothing")
    problems += openapi.check_failure("DELETE {PORT}/nothing", *answer[1:])
    assert answer[0] == 404
    assert not problems, "\n".join(problems)
    # The shell sees what the API wrote, and the API answers with the documents zumf --json prints.
    for path, args in [(dev(NVRAM, "/files/"), ["ls", NVRAM]), (dev(NVRAM, "/space"), ["df", NVRAM]),
                       (dev(EPROM), ["info", EPROM]), (f"{PORT}/devices?family=0B", ["search", "--family", "0B"])]:
        assert body(server.request("GET", path)) == json.loads(server.tool("--json", *args).stdout), path
    assert [e["path"] for e in json.loads(server.tool("--json", "ls", NVRAM).stdout)["entries"]] == ["NOTE.1"]
    assert server.tool("cat", EPROM, "LOG.3").stdout == "programmed once"


def test_token_read_only_and_busy_port(devices, serve, openapi):
    server = serve("--ro")
    formatted(server, NVRAM)
    answers = [
        ("GET", f"{PORT}/devices", None, None, 401),
        ("GET", f"{PORT}/devices", None, "wrong-token", 401),
        ("GET", f"{PORT}/devices", None, server.token, 200),
        ("PUT", dev(NVRAM, "/files/X.1"), b"x", server.token, 403),
        ("DELETE", dev(NVRAM, "/files/X.1"), None, server.token, 403),
        ("POST", dev(NVRAM, "/directories/D"), None, server.token, 403),
        ("POST", dev(NVRAM, "/files/X.1?rename=Y.1"), None, server.token, 403),
    ]
    problems = []
    for method, path, data, token, status in answers:
        answer = server.request(method, path, data, token=token or "")
        problems += openapi.check(method, path, *answer)
        if answer[0] != status:
            problems.append(f"{method} {path} (token {token!r}): {answer[0]}, not {status}")
    assert not problems, "\n".join(problems)
    assert json.loads(server.tool("--json", "ls", NVRAM).stdout)["entries"] == []


def test_writes_from_pages_of_other_sites_are_refused(devices, serve, openapi):
    server = serve(token="")  # loopback without a token: only the origin keeps other sites out
    formatted(server, NVRAM)
    own = server.url.split("//", 1)[1]
    path = dev(NVRAM, "/directories/D")
    for headers, status in [({"Origin": "http://evil.example"}, 403), ({"Sec-Fetch-Site": "cross-site"}, 403),
                            ({"Sec-Fetch-Site": "same-site", "Origin": "http://127.0.0.1:1"}, 403),
                            # another site's name resolving to this machine: same origin to the browser
                            ({"Host": "evil.example", "Origin": "http://evil.example", "Sec-Fetch-Site": "same-origin"}, 403),
                            ({"Origin": "http://" + own, "Sec-Fetch-Site": "same-origin"}, 201)]:
        answer = server.request("POST", path, b"", headers=headers)
        assert answer[0] == status, (headers, answer)
        assert not openapi.check("POST", path, *answer)
    assert [e["path"] for e in json.loads(server.tool("--json", "ls", NVRAM).stdout)["entries"]] == ["D/"]


def test_port_held_by_another_program_is_busy(devices, serve, openapi):
    zumf32 = pytest.importorskip("zumf32")  # the binding holds the port (not in the sanitizer build)
    server = serve()
    with zumf32.Session():
        answer = server.request("GET", f"{PORT}/devices")
    assert answer[0] == 409 and body(answer)["error"]["call"] == "QXExtendedStartSession"
    assert not openapi.check("GET", f"{PORT}/devices", *answer)
    assert server.request("GET", f"{PORT}/devices")[0] == 200


def test_page_needs_no_token_and_allows_nothing_from_elsewhere(devices, serve):
    server = serve()
    for path in ("/", "/app.js", "/style.css"):
        status, headers, _ = server.request("GET", path, token="")
        assert status == 200, path
        policy = headers["Content-Security-Policy"]
        assert "default-src 'none'" in policy and "connect-src 'self'" in policy and "script-src 'self'" in policy
    assert server.request("GET", "/api/v1/ports", token="")[0] == 401
    assert server.request("GET", "/skein/v1/", token="")[0] == 401


def read_events(stream, wanted, within=15):
    """Events of the stream (each data object) until wanted(events) holds, within some seconds (a
    stream sends a comment line at least every 10 s, so the check runs)."""
    events, kind = [], None
    deadline = time.monotonic() + within
    while not wanted(events):
        assert time.monotonic() < deadline, f"not told within {within} s; the stream said {events}"
        line = stream.readline().decode()
        assert line, f"the stream ended after {events}"
        if line.startswith("event:"):
            kind = line[6:].strip()
        elif line.startswith("data:"):
            event = json.loads(line[5:])
            assert event["event"] == kind
            events.append(event)
    return events


def test_events_stream_arrivals_departures_and_alarms(devices, serve, openapi):
    server = serve()
    path = f"{PORT}/events"
    request = urllib.request.Request(server.url + path, headers={"Authorization": "Bearer " + server.token})
    with urllib.request.urlopen(request, timeout=20) as stream:
        assert not openapi.check("GET", path, stream.status, stream.headers, b"")
        media = openapi.document["paths"]["/api/v1/ports/{port}/events"]["get"]["responses"]["200"]["content"]
        validator = openapi.validator(media["text/event-stream"]["x-event-data"])
        # A new stream first tells what is there: every device arrived, the sensor in alarm.
        told_what_is_there = (lambda e: {x["rom"] for x in e if x["event"] == "arrived"} >= {NVRAM, SENSOR} and
                              any(x["event"] == "alarm" and x["rom"] == SENSOR for x in e))
        seen = read_events(stream, told_what_is_there)
        # So does a stream opened while another is running.
        with urllib.request.urlopen(request, timeout=20) as joined:
            seen += read_events(joined, told_what_is_there)
        added = make_rom(0x1A, 0x76).hex().upper()
        assert server.tool("sim", "add", "1A", "--serial", added[2:14]).returncode == 0
        seen += read_events(stream, lambda e: any(x["event"] == "arrived" and x["rom"] == added for x in e))
        assert server.tool("sim", "alarm", SENSOR, "off").returncode == 0
        seen += read_events(stream, lambda e: any(x["event"] == "alarm_cleared" and x["rom"] == SENSOR for x in e))
        assert server.tool("sim", "remove", added).returncode == 0
        seen += read_events(stream, lambda e: any(x["event"] == "left" and x["rom"] == added for x in e))
        # Meanwhile the API answers: the watch takes the port only for each search.
        assert server.request("GET", f"{PORT}/devices")[0] == 200
    problems = [f"{e}: {error.message}" for e in seen for error in validator.iter_errors(e)]
    assert not problems, "\n".join(problems)
    assert server.request("GET", "/api/v1/ports/1:5/events")[0] == 404


def test_every_documented_operation_is_tested(openapi):
    """Runs last (file order): each operation of the document has been answered at least once."""
    operations = {(m.upper(), t) for t, item in openapi.document["paths"].items() for m in item
                  if m in ("get", "put", "post", "delete")}
    answered = {(m, t) for m, t, _ in openapi.seen}
    assert operations <= answered, operations - answered
