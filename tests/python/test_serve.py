# SPDX-License-Identifier: MIT
"""`zumf serve` and the network port driver with the tool and the Python binding: the same
commands on port type 4 (the network port driver, pointed at the server) give what they give on
the local port, busy ports are told as such, and `zumf --json serve` prints its document once
stopped."""
import json
import signal
import subprocess
import time

import pytest

from conftest import make_rom, ok, run_tool, tool_env, tool_path, validate

NVRAM = make_rom(0x0C, 0x71)
EPROM = make_rom(0x0B, 0x72)
NETWORK_TYPE = 4
START_WAIT = 10


def start_server(sim, *options, global_options=()):
    process = subprocess.Popen([tool_path(), *global_options, "serve", "--port", "1:0", "--listen", "127.0.0.1:0", *options],
                               env=tool_env(sim), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("listening on "):
        process.kill()
        out, err = process.communicate()
        if "unknown command" in err:
            pytest.skip("zumf is built without serve")
        pytest.fail(f"zumf serve did not start: {line}{out}{err}")
    url = line.split(" ", 2)[2].strip()
    with open(sim.registry, "a") as registry:
        registry.write('\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n'
                       f'"TYPE{NETWORK_TYPE}"="SKEINNET.DLL"\n\n'
                       '[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\Network]\n'
                       f'"Port0"="{url}/1:0"\n')
    return process, url


def stop_server(process):
    process.send_signal(signal.SIGTERM)
    out, err = process.communicate(timeout=START_WAIT)
    assert process.returncode == 0, err
    return out, err


@pytest.fixture
def sim(request, tmp_path, monkeypatch):
    from conftest import SimBus

    bus = SimBus(tmp_path, "fallback")
    for key, value in bus.env.items():
        monkeypatch.setenv(key, value)
    bus.add(NVRAM)
    bus.add(EPROM)
    bus.save()
    return bus


def test_tool_commands_through_the_server_match_the_local_port(sim):
    nvram = NVRAM.hex().upper()
    ok(run_tool(sim, "format", nvram))
    ok(run_tool(sim, "format", EPROM.hex().upper()))
    ok(run_tool(sim, "mkdir", nvram, "DOCS"))
    process, url = start_server(sim)
    try:
        remote = ("--port", f"{NETWORK_TYPE}:0")
        ok(run_tool(sim, *remote, "put", nvram, "DOCS/NOTE.1", stdin="over the network\n"))
        ok(run_tool(sim, *remote, "put", EPROM.hex().upper(), "E.1", stdin="programmed remotely"))
        remote_views = [ok(run_tool(sim, *remote, *args)).stdout
                        for args in (["search"], ["ls", nvram, "DOCS"], ["cat", nvram, "DOCS/NOTE.1"],
                                     ["cat", EPROM.hex().upper(), "E.1"], ["info", nvram])]
        config = ok(run_tool(sim, "config")).stdout
        assert f"network port 0  {url}/1:0" in config
    finally:
        out, err = stop_server(process)
    local_views = [ok(run_tool(sim, "--port", "1:0", *args)).stdout
                   for args in (["search"], ["ls", nvram, "DOCS"], ["cat", nvram, "DOCS/NOTE.1"],
                                ["cat", EPROM.hex().upper(), "E.1"], ["info", nvram])]
    assert remote_views == local_views
    assert remote_views[2] == "over the network\n"
    assert err.count("session ended by the client") >= 6


def test_binding_reaches_the_served_port_and_a_busy_port_is_told(sim):
    import zumf32

    process, _ = start_server(sim)
    try:
        with zumf32.Session(NETWORK_TYPE, 0) as session:
            assert sorted(session.search()) == sorted([NVRAM, EPROM])
            session.select(NVRAM)
            assert session.write_packet(2, b"remote") == 6
            assert session.read_packet(2) == b"remote"
            with pytest.raises(zumf32.PortBusyError):
                zumf32.Session(NETWORK_TYPE, 0)
            busy = run_tool(sim, "--wait", "0", "--port", "1:0", "search")  # the server holds the local port
            assert busy.returncode == 1 and "port busy" in busy.stderr
        with zumf32.Session(1, 0) as local:  # given back when the client ended
            local.select(NVRAM)
            assert local.read_packet(2) == b"remote"
    finally:
        stop_server(process)


def test_json_document_once_stopped(sim, schema):
    process, url = start_server(sim, "--ro", global_options=["--json"])
    try:
        ok(run_tool(sim, "--port", f"{NETWORK_TYPE}:0", "search"))
        refused = run_tool(sim, "--port", f"{NETWORK_TYPE}:0", "format", NVRAM.hex().upper())
        assert refused.returncode == 1 and "read-only" in refused.stderr
    finally:
        out, _ = stop_server(process)
    document = json.loads(out)
    validate(schema, document, "serve")
    assert document == {"schema": "zumf/1", "url": url, "ports": ["1:0"], "read_only": True, "sessions": 2}


def test_mount_of_the_served_port(sim):
    from test_mount import start_mount, stop_mount

    nvram = NVRAM.hex().upper()
    ok(run_tool(sim, "format", nvram))
    process, _ = start_server(sim)
    try:
        mountpoint = sim.folder / "mnt"
        mount = start_mount(sim, mountpoint, global_options=["--port", f"{NETWORK_TYPE}:0"])
        try:
            deadline = time.monotonic() + START_WAIT
            while not (mountpoint / nvram / "files").is_dir() and time.monotonic() < deadline:
                time.sleep(0.05)
            (mountpoint / nvram / "files" / "note.1").write_text("through the mount\n")
            assert (mountpoint / nvram / "files" / "note.1").read_text() == "through the mount\n"
        finally:
            stop_mount(mount, mountpoint)
    finally:
        stop_server(process)
    assert ok(run_tool(sim, "--port", "1:0", "cat", nvram, "NOTE.1")).stdout == "through the mount\n"
