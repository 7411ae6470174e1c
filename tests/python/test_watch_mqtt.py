# SPDX-License-Identifier: MIT
"""`zumf watch --mqtt` against a real mosquitto broker that the test starts on a free loopback port,
with mosquitto_sub as the subscriber: topics, retained device records and the order of the events;
a broker stopped and started again mid-run (nothing lost within the queue's bound, the records
put right beyond it); TLS with a client certificate and a password; a wrong password."""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

from test_watch import (INTERVAL, KEY, NVRAM, SENSOR, WAIT, Watch, end, no_process_outlives_its_test,  # noqa: F401
                        sim, sim_tool, spawn)
from conftest import make_rom, validate

PREFIX = "test/zumf"


def need(program):
    path = shutil.which(program) or (f"/usr/sbin/{program}" if os.path.exists(f"/usr/sbin/{program}") else None)
    if not path:
        pytest.skip(f"no {program} (Debian's mosquitto and mosquitto-clients; scripts/install-deps installs them)")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1, kept in a folder of its own, with its sessions saved across a restart."""

    def __init__(self, folder, extra=""):
        self.folder, self.port = folder, free_port()
        folder.mkdir(exist_ok=True)
        self.config = folder / "mosquitto.conf"
        # As root mosquitto would drop to its own user, who cannot read the test folders.
        self.config.write_text(f"listener {self.port} 127.0.0.1\nuser root\npersistence true\n"
                               f"persistence_location {folder}/\n" + (extra or "allow_anonymous true\n"))
        self.process = None
        self.start()

    def start(self):
        with open(self.folder / "broker.log", "a") as log:
            self.process = spawn([need("mosquitto"), "-c", str(self.config)], stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        pytest.fail("mosquitto did not start: " + (self.folder / "broker.log").read_text())

    def pause(self):
        """The broker stops reading: connections stay open, nothing is acknowledged."""
        self.process.send_signal(signal.SIGSTOP)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            end(self.process)  # SIGTERM: it saves its sessions and their queued messages


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path / "broker")
    yield b
    b.stop()


def publish(broker, topic, payload, *options):
    subprocess.run([need("mosquitto_pub"), "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", topic,
                    "-m", payload, *options], check=True, capture_output=True, timeout=WAIT)


def probe_until(broker, probe, done, *options):
    """Publishes to the probe topic until done() (the probe came through)."""
    deadline = time.monotonic() + WAIT
    while not done():
        assert time.monotonic() < deadline, "the subscriber never got a probe"
        publish(broker, probe, "probe", *options)
        time.sleep(0.05)


class Subscriber:
    """mosquitto_sub on the topics, with a session the broker keeps (QoS 1), printing topic and payload.
    Made once it has subscribed (a probe on a topic of its own came through)."""

    def __init__(self, broker, topic, *options):
        self.out = broker.folder / f"sub-{time.monotonic_ns()}.txt"
        self.probe = f"probe/{self.out.stem}"
        with open(self.out, "w") as out:
            self.process = spawn([need("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                                  "-c", "-i", f"checker-{broker.port}", "-t", topic, "-t", self.probe, "-v", *options],
                                 stdout=out, stderr=subprocess.STDOUT)
        probe_until(broker, self.probe, lambda: self.probe in self.out.read_text())

    def lines(self):
        return [line.split(" ", 1) for line in self.out.read_text().splitlines()
                if " " in line and not line.startswith(self.probe + " ")]

    def wait_for(self, count, topic_end="/events", parse=json.loads):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            got = [parse(p) for t, p in self.lines() if t.endswith(topic_end)]
            if len(deduplicated(got)) >= count:
                return deduplicated(got)
            time.sleep(0.02)
        pytest.fail(f"the subscriber got {self.out.read_text()!r}")

    def stop(self):
        end(self.process)


def deduplicated(events):
    """QoS 1 is at least once: a message resent after a lost connection may come twice in a row."""
    out = []
    for e in events:
        if not out or out[-1] != e:
            out.append(e)
    return out


def retained(broker, *options):
    """{topic: payload} of the records the broker keeps under the prefix: all a new subscriber gets
    before the first message that is not retained (a probe published until it comes), which ends
    mosquitto_sub --retained-only."""
    probe = f"probe/retained-{time.monotonic_ns()}"
    reader = spawn([need("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", f"{PREFIX}/#",
                    "-t", probe, "-v", "--retained-only", *options], stdout=subprocess.PIPE, text=True)
    probe_until(broker, probe, lambda: reader.poll() is not None, *options)
    return dict(line.split(" ", 1) for line in reader.stdout.read().splitlines() if line.startswith(PREFIX + "/"))


def mqtt_watch(sim, broker, *options, scheme="mqtt"):
    return Watch(sim, "--mqtt", f"{scheme}://127.0.0.1:{broker.port}", "--mqtt-prefix", PREFIX, *options)


def mqtt_serve(sim, url, *options):
    """`zumf serve --mqtt URL` on the simulated bus (its stdout says where it listens)."""
    return Watch(sim, "--listen", "127.0.0.1:0", "--mqtt", url, "--mqtt-prefix", PREFIX, "--mqtt-interval", INTERVAL,
                 *options, global_options=(), command=("serve",))


# The two commands with an outlet, given the broker's URL.
OUTLETS = {
    "watch": lambda sim, url, *options: Watch(sim, "--mqtt", url, "--mqtt-prefix", PREFIX, *options),
    "serve": mqtt_serve,
}


def stop_watch(watch):
    code, rest, err = watch.stop()
    assert code == 0, err
    return rest, err


def test_topics_records_and_order(sim, broker, schema):
    sub = Subscriber(broker, f"{PREFIX}/#")
    watch = mqtt_watch(sim, broker, "--alarm")
    printed = watch.events(3)
    sim_tool(sim, "add", "01", "--serial", KEY[2:14])
    sim_tool(sim, "alarm", SENSOR, "off")
    sim_tool(sim, "remove", NVRAM)
    printed += watch.events(1) + watch.events(1) + watch.events(1)
    got = sub.wait_for(6)
    assert [(e["event"], e["rom"]) for e in got] == printed   # the order the watch saw them in
    for event in got:
        validate(schema, event, "watch")
    rest, _ = stop_watch(watch)
    # The broker took "offline" before the watch ended; the subscriber may get it a little later.
    assert sub.wait_for(2, "/state", parse=str) == ["online", "offline"]
    sub.stop()
    held = retained(broker)
    assert held.pop(f"{PREFIX}/state") == "offline"
    assert sorted(held) == [f"{PREFIX}/devices/{KEY}", f"{PREFIX}/devices/{SENSOR}"]   # NVRAM left: cleared
    sensor = json.loads(held[f"{PREFIX}/devices/{SENSOR}"])
    validate(schema, sensor, "watch_device")
    assert sensor["rom"] == SENSOR and sensor["alarm"] is False and sensor["family"]["family"] == "10"


def test_records_left_from_before_are_put_right(sim, broker):
    """A device that left while no watch ran has its record cleared once the first search is done;
    the record of one still present is replaced, never cleared on the way."""
    stale = make_rom(0x01, 0x999).hex().upper()
    for rom in (stale, NVRAM):
        publish(broker, f"{PREFIX}/devices/{rom}", "from an earlier run", "-r")
    sub = Subscriber(broker, f"{PREFIX}/devices/+")
    watch = mqtt_watch(sim, broker)
    watch.events(2)
    deadline = time.monotonic() + WAIT
    while f"{PREFIX}/devices/{stale}" in retained(broker):
        assert time.monotonic() < deadline, "the stale record stays"
    stop_watch(watch)
    sub.stop()
    held = retained(broker)
    assert sorted(held) == sorted(f"{PREFIX}/{t}" for t in ("state", f"devices/{NVRAM}", f"devices/{SENSOR}"))
    assert json.loads(held[f"{PREFIX}/devices/{NVRAM}"])["rom"] == NVRAM
    nvram_payloads = [p for t, p in sub.lines() if t.endswith(NVRAM)]
    assert all(p.startswith("{") or p == "from an earlier run" for p in nvram_payloads), nvram_payloads


def test_a_killed_watch_leaves_offline_as_its_last_will(sim, broker):
    watch = mqtt_watch(sim, broker)
    watch.events(2)
    deadline = time.monotonic() + WAIT
    while retained(broker).get(f"{PREFIX}/state") != "online":
        assert time.monotonic() < deadline
    watch.process.kill()
    watch.process.wait()
    deadline = time.monotonic() + WAIT
    while retained(broker).get(f"{PREFIX}/state") != "offline":
        assert time.monotonic() < deadline, "no last will"
        time.sleep(0.05)


@pytest.mark.parametrize("bound, changes", [(1000, 5), (2, 5)])
def test_a_broker_restart_loses_nothing_within_the_bound(sim, broker, bound, changes):
    sub = Subscriber(broker, f"{PREFIX}/events")
    watch = mqtt_watch(sim, broker, "--mqtt-queue", str(bound))
    printed = watch.events(2)
    sub.wait_for(2)
    broker.stop()
    watch.said("lost the broker")  # the changes below come while the watch knows the broker away
    added = [make_rom(0x01, 0x100 + i).hex().upper() for i in range(changes - 1)]
    for rom in added:
        sim_tool(sim, "add", "01", "--serial", rom[2:14])
    # Seen while the broker is away: the arrivals, then the departure (the removal waits for the
    # arrival, or the device could come and go between two rounds and never be reported).
    printed += watch.events(changes - 1)
    sim_tool(sim, "remove", added[0])
    printed += watch.events(1)
    broker.start()
    expected = printed if bound >= changes else printed[:2] + printed[-bound:]
    sub.wait_for(len(expected))
    time.sleep(0.3)  # nothing more comes
    got = deduplicated([json.loads(p) for t, p in sub.lines()])
    assert [(e["event"], e["rom"]) for e in got] == expected
    # Beyond the bound the oldest events are gone, but the records the broker keeps are right.
    deadline = time.monotonic() + WAIT
    want = {f"{PREFIX}/devices/{rom}" for rom in [NVRAM, SENSOR] + added[1:]}
    while {t for t in retained(broker) if "/devices/" in t} != want:
        assert time.monotonic() < deadline, retained(broker)
        time.sleep(0.05)
    rest, err = stop_watch(watch)
    sub.stop()
    assert "lost the broker" in err and "reconnecting with backoff" in err and "connected again" in err
    assert ("oldest are dropped" in err) == (bound < changes)


def make_tls(folder):
    """A CA, a server certificate for 127.0.0.1 and a client certificate, made with the openssl CLI."""
    openssl = shutil.which("openssl") or pytest.skip("no openssl")

    def run(*args):
        subprocess.run([openssl, *args], cwd=folder, check=True, capture_output=True)

    folder.mkdir(exist_ok=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
        "-out", "ca.crt", "-days", "2", "-subj", "/CN=zumf test CA")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name in ("server", "client"):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            f"{name}.crt", "-days", "2", *(["-extfile", "san.ext"] if name == "server" else []))
    return folder


@pytest.fixture
def tls_broker(tmp_path):
    certs = make_tls(tmp_path / "certs")
    subprocess.run([need("mosquitto_passwd"), "-b", "-c", str(certs / "passwd"), "watcher", "s3cret-pass"], check=True,
                   capture_output=True)
    os.chmod(certs / "passwd", 0o644)
    b = Broker(tmp_path / "broker", f"allow_anonymous false\npassword_file {certs}/passwd\ncafile {certs}/ca.crt\n"
                                    f"certfile {certs}/server.crt\nkeyfile {certs}/server.key\nrequire_certificate true\n")
    b.certs = certs
    yield b
    b.stop()


def tls_options(broker, password):
    password_file = broker.certs / "password"
    password_file.write_text(password + "\n")
    password_file.chmod(0o600)
    return ["--mqtt-user", "watcher", "--mqtt-password-file", str(password_file), "--mqtt-ca", str(broker.certs / "ca.crt"),
            "--mqtt-cert", str(broker.certs / "client.crt"), "--mqtt-key", str(broker.certs / "client.key")]


def test_tls_with_a_client_certificate_and_a_password(sim, tls_broker):
    """Half of the settings from the options, half from the registry's MQTT key."""
    options = tls_options(tls_broker, "s3cret-pass")
    given = dict(zip(options[::2], options[1::2]))

    def reg(path):
        return str(path).replace("\\", "\\\\")

    with open(sim.registry, "a") as registry:
        registry.write("\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\MQTT]\n"
                       f'"User"="watcher"\n"PasswordFile"="{reg(given["--mqtt-password-file"])}"\n'
                       f'"CertFile"="{reg(given["--mqtt-cert"])}"\n')
    watch = mqtt_watch(sim, tls_broker, "--mqtt-ca", given["--mqtt-ca"], "--mqtt-key", given["--mqtt-key"],
                       scheme="mqtts")
    watch.events(2)
    c = tls_broker.certs
    login = ["--cafile", str(c / "ca.crt"), "--cert", str(c / "client.crt"), "--key", str(c / "client.key"),
             "-u", "watcher", "-P", "s3cret-pass"]
    deadline = time.monotonic() + WAIT
    while len([t for t in retained(tls_broker, *login) if "/devices/" in t]) != 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    rest, err = stop_watch(watch)
    assert "s3cret" not in err


@pytest.mark.parametrize("command", sorted(OUTLETS))
def test_a_wrong_password_is_a_clear_error(sim, tls_broker, command):
    run = OUTLETS[command](sim, f"mqtts://127.0.0.1:{tls_broker.port}", *tls_options(tls_broker, "wrong-guess"))
    try:
        run.process.wait(timeout=WAIT)   # it ends by itself
    finally:
        code, _, err = run.stop()
    assert code == 1, err
    assert "refused the connection" in err and "--mqtt-password-file" in err, err
    assert "wrong-guess" not in err


@pytest.mark.parametrize("args, says", [
    (["--mqtt", "http://127.0.0.1:1"], "is not mqtt://"),
    (["--mqtt", "mqtt://user:pw@127.0.0.1"], "not in the URL"),
    (["--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", "/nowhere"], "needs --mqtt-user"),
    (["--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password-file", "/nowhere"], "/nowhere"),
    (["--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/nowhere"], "need an mqtts://"),
    (["--mqtt", "mqtts://127.0.0.1", "--mqtt-cert", "/nowhere"], "go together"),
    (["--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "a/#"], "wildcard"),
])
def test_bad_broker_options_are_usage_errors(sim, args, says):
    from conftest import run_tool
    result = run_tool(sim, "watch", *args)
    assert result.returncode == 2 and says in result.stderr, result.stderr


def test_serve_publishes_its_ports_the_same_way(sim, broker):
    sub = Subscriber(broker, f"{PREFIX}/#")
    serve = mqtt_serve(sim, f"mqtt://127.0.0.1:{broker.port}", "--mqtt-alarm")
    assert sorted((e["event"], e["rom"]) for e in sub.wait_for(3)) == [
        ("alarm", SENSOR), ("arrived", NVRAM), ("arrived", SENSOR)]
    sim_tool(sim, "remove", NVRAM)
    assert [(e["event"], e["rom"]) for e in sub.wait_for(4)][-1] == ("left", NVRAM)
    code, _, err = serve.stop()
    sub.stop()
    assert code == 0, err
    held = retained(broker)
    assert held.pop(f"{PREFIX}/state") == "offline"
    assert list(held) == [f"{PREFIX}/devices/{SENSOR}"] and json.loads(held[f"{PREFIX}/devices/{SENSOR}"])["alarm"]


def cpu_seconds(process):
    """User and system time the process has used so far."""
    fields = pathlib.Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


OUTLET_STATES = ["no broker, the queue overflowing", "connecting", "broker gone, backing off",
                 "waiting for an acknowledgement"]
CPU_SAMPLE = 0.5   # s


@pytest.mark.parametrize("state", OUTLET_STATES)
@pytest.mark.parametrize("command", sorted(OUTLETS))
def test_sigterm_ends_it_whatever_the_broker_does(sim, tmp_path, command, state):
    """In each state the broker connection can be in, the process idles (no spinning while it
    waits for the broker) and ends with 0 on SIGTERM, the bounded waits for the broker included."""
    broker = listener = None
    try:
        if state == "no broker, the queue overflowing":
            run = OUTLETS[command](sim, f"mqtt://127.0.0.1:{free_port()}", "--mqtt-queue", "1")
            run.said("oldest are dropped")
        elif state == "connecting":
            # Takes the connection and never answers it.
            listener = socket.create_server(("127.0.0.1", 0))
            listener.settimeout(WAIT)
            run = OUTLETS[command](sim, f"mqtt://127.0.0.1:{listener.getsockname()[1]}")
            connection, _ = listener.accept()
        else:
            broker = Broker(tmp_path / "broker")
            run = OUTLETS[command](sim, f"mqtt://127.0.0.1:{broker.port}")
            run.said(": connected")
            if state == "broker gone, backing off":
                broker.stop()
                run.said("lost the broker")
            else:
                broker.pause()
                sim_tool(sim, "add", "01", "--serial", KEY[2:14])   # its event waits for the broker
                time.sleep(CPU_SAMPLE)
        used = cpu_seconds(run.process)
        time.sleep(CPU_SAMPLE)
        used = cpu_seconds(run.process) - used
        assert used < CPU_SAMPLE / 2, f"{used} s of CPU in {CPU_SAMPLE} s"
        started = time.monotonic()
        code, _, err = run.stop()
        print(f"{command}, {state}: ended {time.monotonic() - started:.2f} s after SIGTERM")
        assert code == 0, err
    finally:
        if broker:
            broker.stop()
        if listener:
            listener.close()
