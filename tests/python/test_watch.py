# SPDX-License-Identifier: MIT
"""`zumf watch` on a simulated bus that `zumf sim` changes while the watch runs: arrivals,
departures and alarms as JSON Lines that follow the schema, the flap filter, a port that another
program holds, a failing port, and the ends: SIGINT, SIGTERM and a reader that goes away."""
import contextlib
import fcntl
import json
import queue
import signal
import subprocess
import threading
import time

import pytest

from conftest import SimBus, make_rom, ok, run_tool, tool_env, tool_path, validate

NVRAM = make_rom(0x0C, 0x71).hex().upper()
SENSOR = make_rom(0x10, 0x72).hex().upper()
KEY = make_rom(0x01, 0x73).hex().upper()
INTERVAL = "20"   # ms: many rounds in little time
WAIT = 10         # s: the longest any expected line may take


@pytest.fixture
def sim(tmp_path, monkeypatch):
    bus = SimBus(tmp_path, "fallback")
    for key, value in bus.env.items():
        monkeypatch.setenv(key, value)
    bus.add(bytes.fromhex(NVRAM))
    bus.add(bytes.fromhex(SENSOR), alarm=True)
    bus.save()
    return bus


class Watch:
    """A running `zumf watch` whose output lines are read as they come."""

    def __init__(self, sim, *args, global_options=("--json",)):
        self.process = subprocess.Popen([tool_path(), *global_options, "watch", "--interval", INTERVAL, *args],
                                        env=tool_env(sim), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.seen = queue.Queue(), []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self):
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            self.process.kill()
            pytest.fail(f"no line within {WAIT} s; so far: {self.seen}; stderr: {self.process.stderr.read()}")
        self.seen.append(line)
        return line

    def events(self, count):
        """The next count events as (event, rom) pairs; the objects themselves are kept in .objects."""
        got = []
        for _ in range(count):
            got.append(json.loads(self.next()))
        self.objects = getattr(self, "objects", []) + got
        return [(e["event"], e["rom"]) for e in got]

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait(timeout=WAIT)
        self.reader.join(timeout=WAIT)
        rest = []
        while not self.lines.empty():
            rest.append(self.lines.get())
        return self.process.returncode, rest, self.process.stderr.read()


@contextlib.contextmanager
def watching(sim, *args, **options):
    watch = Watch(sim, *args, **options)
    try:
        yield watch
    finally:
        if watch.process.poll() is None:
            watch.process.kill()
            watch.process.wait()


def sim_tool(sim, *args):
    return ok(run_tool(sim, "sim", *args))


def test_arrivals_departures_and_alarms_as_they_happen(sim, schema):
    with watching(sim, "--alarm") as watch:
        # The first search: every device present has arrived, the sensor's alarm is raised.
        assert sorted(watch.events(3)) == [("alarm", SENSOR), ("arrived", NVRAM), ("arrived", SENSOR)]
        sim_tool(sim, "add", "01", "--serial", KEY[2:14])
        assert watch.events(1) == [("arrived", KEY)]
        sim_tool(sim, "alarm", SENSOR, "off")
        assert watch.events(1) == [("alarm_cleared", SENSOR)]
        sim_tool(sim, "alarm", NVRAM, "on")
        assert watch.events(1) == [("alarm", NVRAM)]
        sim_tool(sim, "remove", KEY)
        assert watch.events(1) == [("left", KEY)]
        sim_tool(sim, "remove", NVRAM)
        assert watch.events(1) == [("left", NVRAM)]   # no alarm_cleared: leaving says it all
        code, rest, err = watch.stop()
    assert (code, rest, err) == (0, [], "")
    for event in watch.objects:
        validate(schema, event, "watch")
        assert list(event)[0] == "schema"
    key = next(e for e in watch.objects if e["rom"] == KEY)
    assert key["family"]["family"] == "01" and key["family"]["part"]
    times = [e["time"] for e in watch.objects]
    assert times == sorted(times)


def test_family_and_text_lines(sim):
    with watching(sim, "--family", "10", global_options=()) as watch:
        line = watch.next()
        sim_tool(sim, "add", "0C")                    # another family: not reported
        sim_tool(sim, "add", "10", "--serial", "000000000099")
        second = watch.next()
        code, rest, err = watch.stop(signal.SIGINT)
    assert (code, rest, err) == (0, [], "")
    fields = line.split()
    assert fields[1:3] == ["arrived", SENSOR] and fields[0].endswith("Z") and "T" in fields[0]
    assert second.split()[1] == "arrived" and second.split()[2].startswith("10")


def test_a_bad_contact_does_not_flap(sim):
    """Two watches at once on the port (each search is a session of its own): the one that lets a
    device miss 1000 searches reports nothing while the one with the default two reports it left
    and back."""
    with watching(sim, "--misses", "1000") as patient, watching(sim) as strict:
        assert len(patient.events(2)) == 2 and len(strict.events(2)) == 2
        sim_tool(sim, "fault", NVRAM, "lose-presence", "always")
        assert strict.events(1) == [("left", NVRAM)]
        sim_tool(sim, "fault", NVRAM, "clear")
        assert strict.events(1) == [("arrived", NVRAM)]
        sim_tool(sim, "remove", SENSOR)   # something the patient one does report: it has arrived
        code, rest, _ = patient.stop()
    assert (code, rest) == (0, [])


def test_a_search_skipped_for_a_busy_port_is_not_a_miss(sim):
    with watching(sim, "--misses", "1") as watch:
        watch.events(2)
        with open(sim.folder / "bus0.lock", "a") as lock:   # what another program's session holds
            fcntl.flock(lock, fcntl.LOCK_EX)
            time.sleep(0.3)
            fcntl.flock(lock, fcntl.LOCK_UN)
        sim_tool(sim, "add", "01", "--serial", KEY[2:14])
        assert watch.events(1) == [("arrived", KEY)]   # and nothing before it


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signals_end_it_cleanly(sim, sig):
    with watching(sim) as watch:
        watch.events(2)
        assert watch.stop(sig) == (0, [], "")


def test_a_reader_that_goes_away_ends_it_quietly(sim):
    started = time.monotonic()
    result = subprocess.run(["bash", "-o", "pipefail", "-c", f'"{tool_path()}" watch --interval {INTERVAL} | head -1'],
                            env=tool_env(sim), capture_output=True, text=True, timeout=WAIT)
    assert (result.returncode, result.stderr) == (0, "")
    assert len(result.stdout.splitlines()) == 1
    assert time.monotonic() - started < WAIT / 2


def test_a_failing_port_ends_it_or_is_reported_once_each_way(sim):
    failed = run_tool(sim, "--port", "9:0", "watch")
    assert failed.returncode == 1 and failed.stdout == ""
    assert "watch stopped: port 9:0" in failed.stderr and "--keep-going" in failed.stderr
    good = sim.bus_file.read_text()
    with watching(sim, "--keep-going") as watch:
        watch.events(2)
        sim.bus_file.write_text('{"devices": [')
        time.sleep(0.3)   # many failing rounds
        sim.bus_file.write_text(good)
        sim_tool(sim, "remove", NVRAM)
        assert watch.events(1) == [("left", NVRAM)]   # the devices were kept while the port failed
        code, rest, err = watch.stop()
    assert (code, rest) == (0, [])
    lines = err.splitlines()
    assert len(lines) == 2, err
    assert "port 1:0 failed: " in lines[0] and "bus0.json:1" in lines[0] and "--keep-going" in lines[0]
    assert lines[1] == "zumf: watch: port 1:0 works again"


@pytest.mark.parametrize("args", [["--interval", "0"], ["--misses", "0"], ["--family", "ZZ"]])
def test_bad_options_are_usage_errors(sim, args):
    result = run_tool(sim, "watch", *args)
    assert result.returncode == 2 and result.stderr
