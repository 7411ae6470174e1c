#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the network port driver costs: a simulated bus in real time (`zumf sim time --real`)
served by `zumf serve` on loopback, reached through a small TCP proxy that holds every request
back by 0, 1 and 10 ms (one added delay per round trip) and counts the round trips.

Round trips per page read, page write and device found are counted around library calls made
here (ctypes on libzumf32, the network driver loaded by its loader); per 7000-byte `zumf cat` and
`zumf put` for the whole command. Wall times of the same two commands through the network driver
and on the local port, at normal speed (--no-overdrive) and at overdrive, as a ratio at each delay.
    python3 bench/network_speed.py BUILD_DIR [RUNS]
Each time is the median of RUNS runs (default 3) of the whole command, timed around the process;
undoing a put (rm) is not timed. Prints a Markdown table and writes JSON to stdout's last line.
NET_BENCH_DELAYS ("0 1 10") and NET_BENCH_SPEEDS ("normal overdrive") choose a part of the table."""
import ctypes
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

DELAYS_MS = tuple(int(d) for d in os.environ.get("NET_BENCH_DELAYS", "0 1 10").split())
SPEEDS = tuple((name, flags) for name, flags in (("normal", ["--no-overdrive"]), ("overdrive", []))
               if name in os.environ.get("NET_BENCH_SPEEDS", "normal overdrive").split())
FILE_SIZE = 7000
FILE_PAYLOAD = 28  # file bytes per page
SEARCH_DEVICES = 20  # besides the NVRAM device
PAGE_OPS = 40
SERVED = "1:0"
NET_PORT = "3:0"
STATE_BUFFER_SIZE = 11531


class DelayProxy:
    """Forwards loopback TCP to the server, holding each request back by `delay` seconds, and
    counts round trips: a request is data from the client after the server last spoke."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.delay = 0.0
        self.round_trips = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.upstream))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            turn = {"client": False}
            threading.Thread(target=self._pipe, args=(client, server, turn, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, turn, False), daemon=True).start()

    def _pipe(self, source, target, turn, from_client):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if from_client:
                    with self.lock:
                        if not turn["client"]:
                            self.round_trips += 1
                        turn["client"] = True
                    if self.delay:
                        time.sleep(self.delay)
                else:
                    with self.lock:
                        turn["client"] = False
                target.sendall(data)
        except OSError:
            pass
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def count(self):
        with self.lock:
            return self.round_trips


class Bench:
    def __init__(self, build):
        self.build = build
        self.zumf = os.path.join(build, "bin", "zumf")
        self.dir = tempfile.mkdtemp(prefix="zumf-net-bench-")
        self.env = dict(os.environ, SKEINSIM_DIR=os.path.join(self.dir, "sim"),
                        ZUMF32_REGISTRY=os.path.join(self.dir, "registry.reg"))
        os.environ.update(SKEINSIM_DIR=self.env["SKEINSIM_DIR"], ZUMF32_REGISTRY=self.env["ZUMF32_REGISTRY"])
        self.write_registry(0)
        self.run("sim", "create")
        self.run("sim", "add", "0C")
        self.run("sim", "add", "10", "--count", str(SEARCH_DEVICES))
        self.rom = next(line.split()[0] for line in self.run("search").splitlines() if line.startswith("0C"))
        self.run("format", self.rom)
        self.run("sim", "time", "--real")
        self.payload = os.path.join(self.dir, "payload.bin")
        with open(self.payload, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(FILE_SIZE)))
        self.server = subprocess.Popen([self.zumf, "serve", "--port", SERVED, "--listen", "127.0.0.1:0"], env=self.env,
                                       stdout=subprocess.PIPE, stderr=open(os.path.join(self.dir, "serve.log"), "w"),
                                       text=True)
        url = self.server.stdout.readline().split()[-1].rstrip("/")
        self.proxy = DelayProxy(int(url.rsplit(":", 1)[1]))
        self.write_registry(self.proxy.port)

    def write_registry(self, proxy_port):
        with open(self.env["ZUMF32_REGISTRY"], "w") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"
                    f"\"TYPE1\"=\"{self.build}/lib/libskeinsim.so\"\n"
                    f"\"TYPE3\"=\"{self.build}/lib/libskeinnet.so\"\n"
                    "\"DefaultPortType\"=\"1\"\n\"DefaultPortNum\"=\"0\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\Network]\n"
                    f"\"Port0\"=\"http://127.0.0.1:{proxy_port}/{SERVED}\"\n")

    def run(self, *args, port=None, stdout=subprocess.PIPE):
        words = [self.zumf] + (["--port", port] if port else []) + list(args)
        done = subprocess.run(words, env=self.env, stdout=stdout, stderr=subprocess.PIPE, text=stdout == subprocess.PIPE,
                              check=False)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(words)}: exit {done.returncode}: {done.stderr}")
        return done.stdout

    def stop(self):
        self.server.terminate()
        self.server.wait()


def library_round_trips(bench):
    """Round trips per page read, page write and device found, counted around library calls."""
    lib = ctypes.CDLL(os.path.join(bench.build, "lib", "libzumf32.so"))
    lib.QXExtendedStartSession.restype = ctypes.c_int32
    lib.QXExtendedStartSession.argtypes = [ctypes.c_int16, ctypes.c_int16, ctypes.c_void_p]
    for name in ("QXReadPacket", "QXWritePacket", "QXRom", "QXFirst", "QXNext", "QXEndSession"):
        getattr(lib, name).restype = ctypes.c_int16
    state = ctypes.create_string_buffer(STATE_BUFFER_SIZE)
    handle = lib.QXExtendedStartSession(0, 3, None)
    if handle <= 0:
        raise RuntimeError(f"no session on the network port: {handle}")
    rom = (ctypes.c_int16 * 8)(*[int(bench.rom[i:i + 2], 16) for i in range(0, 16, 2)])
    lib.QXRom(handle, state, rom)
    figures = {}
    data = ctypes.create_string_buffer(bytes(range(20)), 20)
    start = bench.proxy.count()
    for page in range(PAGE_OPS):
        result = lib.QXWritePacket(handle, state, 200 + page, data, 20)
        if result < 0:
            raise RuntimeError(f"page write failed: {result}")
    figures["page_write"] = (bench.proxy.count() - start) / PAGE_OPS
    buffer = ctypes.create_string_buffer(32)
    start = bench.proxy.count()
    for page in range(PAGE_OPS):
        result = lib.QXReadPacket(handle, state, 200 + page, buffer, 32)
        if result != 20:
            raise RuntimeError(f"page read failed: {result}")
    figures["page_read"] = (bench.proxy.count() - start) / PAGE_OPS
    start = bench.proxy.count()
    found = 0
    result = lib.QXFirst(handle, state)
    while result == 1:
        found += 1
        result = lib.QXNext(handle, state)
    figures["search_devices"] = found
    figures["search_round_trips"] = bench.proxy.count() - start
    figures["search_per_device"] = figures["search_round_trips"] / found
    lib.QXEndSession(handle)
    return figures


def put_and_cat(bench, runs, flags, port):
    """Median wall times and the most round trips of `zumf put` and `zumf cat` of the file on one
    port; the device holds one such file, so each run puts it, reads it and removes it (untimed)."""
    figures = {"put": ([], []), "cat": ([], [])}
    for _ in range(runs):
        for name, args in (("put", ["put", bench.rom, "DATA.1", bench.payload]), ("cat", ["cat", bench.rom, "DATA.1"])):
            start_trips = bench.proxy.count()
            start = time.perf_counter()
            bench.run(*(flags + args), port=port, stdout=subprocess.DEVNULL)
            figures[name][0].append(time.perf_counter() - start)
            figures[name][1].append(bench.proxy.count() - start_trips)
        bench.run("rm", bench.rom, "DATA.1", port="1:0")
    return {name: (statistics.median(t), max(n)) for name, (t, n) in figures.items()}


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bench = Bench(build)
    report = {"file_bytes": FILE_SIZE, "file_pages": -(-FILE_SIZE // FILE_PAYLOAD), "runs": runs, "delays": []}
    try:
        report["library"] = library_round_trips(bench)
        for delay in DELAYS_MS:
            bench.proxy.delay = delay / 1000
            row = {"delay_ms": delay}
            for speed, flags in SPEEDS:
                local = put_and_cat(bench, runs, flags, "1:0")
                net = put_and_cat(bench, runs, flags, NET_PORT)
                row[speed] = {f"{c}_{k}": v for c in ("cat", "put") for k, v in
                              (("local_s", local[c][0]), ("net_s", net[c][0]), ("ratio", net[c][0] / local[c][0]),
                               ("round_trips", net[c][1]))}
            report["delays"].append(row)
        bench.run("put", bench.rom, "DATA.1", bench.payload, port="1:0")
        read_back = subprocess.run([bench.zumf, "--port", NET_PORT, "cat", bench.rom, "DATA.1"], env=bench.env,
                                   stdout=subprocess.PIPE, check=True).stdout
        with open(bench.payload, "rb") as f:
            report["cat_matches"] = read_back == f.read()
    finally:
        bench.stop()

    lib = report["library"]
    print(f"round trips: page read {lib['page_read']:.2f}, page write {lib['page_write']:.2f}, "
          f"search {lib['search_round_trips']} for {lib['search_devices']} devices "
          f"({lib['search_per_device']:.2f} per device); file of {FILE_SIZE} bytes = {report['file_pages']} pages")
    print("| delay per round trip | speed | `zumf cat` local / network (ratio) | round trips | "
          "`zumf put` local / network (ratio) | round trips |")
    print("|---|---|---|---|---|---|")
    for row in report["delays"]:
        for speed, _ in SPEEDS:
            r = row[speed]
            print(f"| {row['delay_ms']} ms | {speed} | {r['cat_local_s']:.2f} s / {r['cat_net_s']:.2f} s "
                  f"({r['cat_ratio']:.2f}x) | {r['cat_round_trips']} | {r['put_local_s']:.2f} s / "
                  f"{r['put_net_s']:.2f} s ({r['put_ratio']:.2f}x) | {r['put_round_trips']} |")
    print(f"the file read back through the network matches: {report['cat_matches']}")
    print(json.dumps(report))


if __name__ == "__main__":
    main()
