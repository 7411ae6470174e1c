# SPDX-License-Identifier: MIT
"""`zumf watch` on a simulated bus that `zumf sim` changes while the watch runs: arrivals,
departures and alarms as JSON Lines that follow the schema, the flap filter, a port that another
program holds, a failing port, and the ends: SIGINT, SIGTERM and a reader that goes away."""
import contextlib
import ctypes
import fcntl
import json
import os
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


PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)
CHILDREN = []


def _die_with_the_tests():
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(args, **options):
    """A child process that cannot outlive the tests: killed at the end of its test whatever the
    test came to, and by the kernel once the test run itself ends."""
    process = subprocess.Popen(args, preexec_fn=_die_with_the_tests, **options)
    CHILDREN.append(process)
    return process


def end(process, sig=signal.SIGTERM, within=WAIT):
    """Sends sig and waits for the end; a process still there after `within` seconds is killed
    and the test fails. The exit code."""
    if process.poll() is None:
        process.send_signal(sig)
    try:
        return process.wait(timeout=within)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        pytest.fail(f"{process.args[0]} did not end within {within} s of {signal.Signals(sig).name} (killed)")


@pytest.fixture(autouse=True)
def no_process_outlives_its_test():
    yield
    while CHILDREN:
        process = CHILDREN.pop()
        if process.poll() is None:
            process.kill()
        process.wait()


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

    def __init__(self, sim, *args, global_options=("--json",), command=("watch", "--interval", INTERVAL)):
        self.process = spawn([tool_path(), *global_options, *command, *args], env=tool_env(sim),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.seen, self.errors = queue.Queue(), [], []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.reader.start()
        self.error_reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line)

    def stderr(self):
        return "".join(self.errors)

    def said(self, text):
        """Waits for a line on stderr that holds text."""
        deadline = time.monotonic() + WAIT
        while not any(text in line for line in self.errors):
            if time.monotonic() > deadline or self.process.poll() is not None:
                pytest.fail(f"nothing said {text!r} within {WAIT} s; stderr: {self.stderr()}")
            time.sleep(0.02)

    def next(self):
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            self.process.kill()
            self.process.wait()
            self.error_reader.join(timeout=WAIT)
            pytest.fail(f"no line within {WAIT} s; so far: {self.seen}; stderr: {self.stderr()}")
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
        code = end(self.process, sig)
        self.reader.join(timeout=WAIT)
        self.error_reader.join(timeout=WAIT)
        rest = []
        while not self.lines.empty():
            rest.append(self.lines.get())
        return code, rest, self.stderr()


@contextlib.contextmanager
def watching(sim, *args, **options):
    """A watch that is killed at the end of the block, however the block ends."""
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
    # A group of its own: a watch that does not end is killed with the shell.
    pipeline = spawn(["bash", "-o", "pipefail", "-c", f'"{tool_path()}" watch --interval {INTERVAL} | head -1'],
                     env=tool_env(sim), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                     start_new_session=True)
    try:
        out, err = pipeline.communicate(timeout=WAIT)
    finally:
        if pipeline.poll() is None:
            os.killpg(pipeline.pid, signal.SIGKILL)
            pipeline.wait()
    assert (pipeline.returncode, err) == (0, "")
    assert len(out.splitlines()) == 1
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
