#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times `cp` of a 7000-byte file into a `zumf mount` and back out against `zumf put` and
`zumf cat` of the same file on the same simulated 64K-bit NVRAM device.

Needs `zumf` on PATH, ZUMF32_REGISTRY mapping the default port's type to the simulator, and
/dev/fuse. The bus is made in a folder of its own (SKEINSIM_DIR is set to it).
    python3 bench/mount_vs_put.py [RUNS]
Each figure is the median (and the fastest) of RUNS runs (default 30) of the whole command,
timed with time.perf_counter around the process; undoing a write (rm) and the pause before each
cp out (so that the mount's one-second copy of the file has expired) are not timed."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROM = "0C0000000000015B"


def run(*args, stdout=subprocess.DEVNULL):
    subprocess.run(args, check=True, stdout=stdout)


def timed(runs, command, undo=None, output=None, pause=0):
    times = []
    for _ in range(runs):
        time.sleep(pause)
        start = time.perf_counter()
        if output:
            with open(output, "wb") as f:
                run(*command, stdout=f)
        else:
            run(*command)
        times.append(time.perf_counter() - start)
        if undo:
            run(*undo)
    return statistics.median(times) * 1000, min(times) * 1000


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    with tempfile.TemporaryDirectory() as folder:
        os.environ["SKEINSIM_DIR"] = folder
        os.chdir(folder)
        run("zumf", "sim", "create", "--force")
        run("zumf", "sim", "add", "0C", "--serial", "000000000001")
        run("zumf", "format", ROM)
        with open("f7000", "wb") as f:
            f.write(os.urandom(7000))
        os.mkdir("mnt")
        mount = subprocess.Popen(["zumf", "mount", "mnt"], stdout=subprocess.DEVNULL)
        try:
            while not os.path.ismount("mnt"):
                time.sleep(0.01)
            dest = f"mnt/{ROM}/files/T.1"
            rows = [("cp into the mount", timed(runs, ["cp", "f7000", dest], ["rm", dest]))]
            run("cp", "f7000", dest)
            # The mount keeps what it read for a second; the pause lets that expire, so each
            # cp out reads through the library again.
            rows.append(("cp out of the mount", timed(runs, ["cp", dest, "out"], pause=1.1)))
            rows.append(("cp out, again at once", timed(runs, ["cp", dest, "out"])))
            run("rm", dest)
        finally:
            mount.terminate()
            mount.wait()
        rows.append(("zumf put", timed(runs, ["zumf", "put", ROM, "T.1", "f7000"], ["zumf", "rm", ROM, "T.1"])))
        run("zumf", "put", ROM, "T.1", "f7000")
        rows.append(("zumf cat", timed(runs, ["zumf", "cat", ROM, "T.1"], output="out")))
        for what, (median, fastest) in rows:
            print(f"{what:22s} {median:6.1f} ms median, {fastest:6.1f} ms fastest of {runs}")


if __name__ == "__main__":
    main()
