#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Long fuzzing run of one target, bounded by the CPU time it uses rather than by the clock.

    tests/fuzz/campaign.py BUILD_DIR TARGET CPU_SECONDS [OUT_DIR]

Runs BUILD_DIR/fuzz/TARGET (the fuzz build of scripts/fuzz) at the lowest priority, with the
options scripts/fuzz uses, on its seed corpus, its found-fault inputs and a working corpus in
OUT_DIR/corpus/TARGET. The target's own CPU time (user + system, from /proc) is watched; once it
reaches CPU_SECONDS the run is interrupted (libFuzzer then prints its final statistics). Writes
OUT_DIR/TARGET.log and OUT_DIR/TARGET.json: CPU and wall seconds, runs, the last cov:/ft: figures,
corpus size, the exit status and the found-fault inputs (OUT_DIR/artifacts/TARGET/).
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

# Largest input per target, as scripts/fuzz gives it.
MAX_LEN = {"fuzz_device_image": 9000, "fuzz_bus_answers": 2048, "fuzz_file_ops": 9000, "fuzz_mount_paths": 9000}
POLL_SECONDS = 5
TIMEOUT_SECONDS = 30


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def stop(proc):
    """Interrupts the run so that libFuzzer prints its final statistics. A target that runs the
    tool's own code (a program job) may take one SIGINT itself, as the job's stop, so the signal
    is sent again every few seconds; after a minute the run is killed."""
    deadline = time.time() + 60
    while time.time() < deadline:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=POLL_SECONDS)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.kill()


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    build, target, budget = sys.argv[1], sys.argv[2], float(sys.argv[3])
    out = sys.argv[4] if len(sys.argv) > 4 else os.path.join(build, "campaign")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    corpus = os.path.join(out, "corpus", target)
    artifacts = os.path.join(out, "artifacts", target)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    seeds = [os.path.join(root, "tests/fuzz", d, target) for d in ("corpus", "crashes")]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    command = ["nice", "-n", "19", os.path.join(build, "fuzz", target),
               # The clock bound only as a backstop: the CPU budget ends the run.
               # A stalled machine (here: memory short for a while) held inputs of a few ms for over
               # 10 s; a hang still shows at 30.
               f"-max_total_time={int(budget * 3)}", f"-timeout={TIMEOUT_SECONDS}", "-rss_limit_mb=2048",
               f"-max_len={MAX_LEN.get(target, 4096)}", "-print_final_stats=1",
               f"-artifact_prefix={artifacts}/", corpus] + [s for s in seeds if os.path.isdir(s)]
    log_path = os.path.join(out, target + ".log")
    start = time.time()
    with open(log_path, "w") as log:
        proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env)
        used = 0.0
        while proc.poll() is None:
            time.sleep(POLL_SECONDS)
            now = cpu_seconds(proc.pid)
            used = now if now is not None else used
            if used >= budget:
                stop(proc)
                break
        rc = proc.wait()
    wall = time.time() - start
    status, stats = [], {}
    with open(log_path, errors="replace") as f:
        for line in f:
            m = re.match(r"#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)/(\S+)", line)
            if m:
                status = [m.groups()]
            m = re.match(r"stat::(\w+):\s*(\d+)", line)
            if m:
                stats[m.group(1)] = m.group(2)
    summary = {
        "target": target,
        "cpu_seconds": round(used, 1),
        "wall_seconds": round(wall, 1),
        "exit": rc,
        "runs": int(stats.get("number_of_executed_units", status[-1][0] if status else 0)),
        "cov": int(status[-1][1]) if status else None,
        "ft": int(status[-1][2]) if status else None,
        "corpus_files": int(status[-1][3]) if status else None,
        "findings": sorted(os.listdir(artifacts)),
    }
    with open(os.path.join(out, target + ".json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
