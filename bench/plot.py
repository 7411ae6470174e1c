#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws bench/report.json as a PNG of cost against size: bus time and its lower bound per
workload group, and host CPU time as a share of the bus time; with a second file name also the
standard-against-overdrive figure (file read and write at both speeds, the whole tool) and the
simulator's search curve (host time per device found, 10 to 10,000 devices).

usage: plot.py REPORT.json OUT.png [SPEED.png]
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

DRIVER_STYLE = {"fallback": dict(marker="o", linestyle="-"), "native": dict(marker="s", linestyle="--")}


def pick(workloads, **want):
    rows = [w for w in workloads if w["ok"] and all(w.get(k) == v for k, v in want.items())]
    return sorted(rows, key=lambda w: w["size"])


def bus_panel(ax, workloads, title, xlabel, series, legend_at="best"):
    """series: (label, selector dict, colour); bus time per driver and the lower bound once."""
    for label, want, colour in series:
        bound_drawn = False
        for driver, style in DRIVER_STYLE.items():
            rows = pick(workloads, driver=driver, **want)
            if not rows:
                continue
            xs = [w["size"] for w in rows]
            face = colour if driver == "fallback" else "none"
            ax.plot(xs, [w["bus_us"] / 1000 for w in rows], color=colour, markerfacecolor=face, markeredgecolor=colour,
                    label=f"{label}, {driver}", **style)
            if not bound_drawn and any(w["lower_bound_us"] > 0 for w in rows):
                ax.plot(xs, [w["lower_bound_us"] / 1000 for w in rows], color=colour, linestyle=":", linewidth=2.5,
                        marker="_", markersize=14, alpha=0.6, label=f"{label}, lower bound")
                bound_drawn = True
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("modelled bus time (ms)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7 if legend_at == "best" else 6, loc=legend_at, ncol=1 if legend_at == "best" else 2)


def speed_figure(report, out):
    w = report["workloads"]
    fig, axes = plt.subplots(2, 2, figsize=(13, 10))
    bus_panel(axes[0][0], w, "Cold file read, 256-page NVRAM: standard speed and automatic overdrive",
              "file size (bytes)",
              [("standard", dict(group="read", speed="standard", cache="cold"), "tab:green"),
               ("overdrive", dict(group="read", speed="overdrive", cache="cold"), "tab:purple")])
    bus_panel(axes[0][1], w, "File write, and the whole zumf put / cat (7000 bytes)", "file size (bytes)",
              [("write, standard", dict(group="write", speed="standard"), "tab:red"),
               ("write, overdrive", dict(group="write", speed="overdrive"), "tab:pink"),
               ("zumf put, standard", dict(group="tool", speed="standard", name="tool/put/7000/standard"), "black"),
               ("zumf put, overdrive", dict(group="tool", speed="overdrive", name="tool/put/7000/overdrive"), "tab:gray"),
               ("zumf cat, standard", dict(group="tool", speed="standard", name="tool/cat/7000/standard"), "tab:olive"),
               ("zumf cat, overdrive", dict(group="tool", speed="overdrive", name="tool/cat/7000/overdrive"), "tab:cyan")],
              legend_at="lower right")

    ax = axes[1][0]
    for driver, style in DRIVER_STYLE.items():
        rows = [r for r in pick(w, group="search", driver=driver) if r["size"] >= 10 and r.get("host_cpu_us_per_device")]
        if rows:
            ax.plot([r["size"] for r in rows], [r["host_cpu_us_per_device"] for r in rows], color="tab:blue",
                    markerfacecolor="tab:blue" if driver == "fallback" else "none", label=f"host CPU per device, {driver}",
                    **style)
    ax.axhline(14960 / 300, color="black", linestyle="--", linewidth=1)
    ax.text(12, 14960 / 300 * 1.1, "300 x faster than the bus (14.96 ms per device)", fontsize=8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_ylim(1, 200)
    ax.set_title("Search: host CPU time (library + simulator) per device found")
    ax.set_xlabel("devices on the bus")
    ax.set_ylabel("host CPU time per device (us)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)

    ax = axes[1][1]
    rows = [r for r in w if r["ok"] and r["driver"] == "fallback" and r.get("library_instructions_per_slot") is not None
            and (r["group"] == "search" or (r["group"] == "read" and r["cache"] == "cold"))]
    labels = [r["name"] for r in rows]
    fb = {r["name"]: r["library_instructions_per_slot"] for r in rows}
    nat = {r["name"]: r["library_instructions_per_slot"] for r in w
           if r["ok"] and r["driver"] == "native" and r.get("library_instructions_per_slot") is not None}
    ys = range(len(labels))
    ax.barh([y - 0.2 for y in ys], [fb[n] for n in labels], height=0.4, color="tab:blue", label="fallback")
    ax.barh([y + 0.2 for y in ys], [nat.get(n, 0) for n in labels], height=0.4, color="tab:orange", label="native")
    ax.set_yticks(list(ys))
    ax.set_yticklabels(labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_title("Library instructions per bus slot (callgrind)\n(a slot: a bit slot, 8 per byte, or a reset)")
    ax.set_xlabel("instructions of libzumf32 per slot")
    ax.grid(True, axis="x", alpha=0.3)
    ax.legend(fontsize=7)

    fig.suptitle(f"Standard speed against overdrive, and the search curve; commit {report.get('commit', '?')[:12]}")
    fig.tight_layout()
    fig.savefig(out, dpi=90)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    report = json.load(open(sys.argv[1]))
    w = report["workloads"]
    fig, axes = plt.subplots(2, 2, figsize=(13, 10))

    bus_panel(axes[0][0], w, "Search", "devices on the bus", [("search", dict(group="search"), "tab:blue")])
    bus_panel(axes[0][1], w, "File read, cold cache (warm reads: nothing on the wire)", "file size (bytes)",
              [("standard speed", dict(group="read", speed="standard", cache="cold"), "tab:green"),
               ("automatic overdrive", dict(group="read", speed="overdrive", cache="cold"), "tab:purple")])
    bus_panel(axes[1][0], w, "File write, listing, EPROM program job", "size (bytes; entries for the listing)",
              [("write", dict(group="write", speed="standard"), "tab:red"),
               ("listing, cold", dict(group="list", cache="cold"), "tab:orange"),
               ("program job", dict(group="job"), "tab:brown")])

    ax = axes[1][1]
    colours = {"search": "tab:blue", "read": "tab:green", "write": "tab:red", "list": "tab:orange", "job": "tab:brown"}
    for group, colour in colours.items():
        for driver, style in DRIVER_STYLE.items():
            rows = [r for r in pick(w, group=group, driver=driver) if r.get("host_share_percent") is not None]
            if not rows:
                continue
            ax.scatter([r["size"] for r in rows], [r["host_share_percent"] for r in rows], color=colour,
                       marker=style["marker"], facecolors="none" if driver == "native" else colour,
                       label=f"{group}, {driver}")
            lib = [r for r in rows if r.get("library_host_share_percent_estimate") is not None]
            if lib:
                ax.scatter([r["size"] for r in lib], [max(r["library_host_share_percent_estimate"], 1e-5) for r in lib],
                           color=colour, marker="x" if driver == "fallback" else "+", alpha=0.7)
    ax.axhline(1.0, color="black", linestyle="--", linewidth=1)
    ax.text(1.1, 1.15, "1 % of the bus time", fontsize=8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_title("Host CPU time as a share of the bus time\n(filled/hollow: library + simulator; x/+: library alone, from callgrind)")
    ax.set_xlabel("size (devices, bytes or entries)")
    ax.set_ylabel("host CPU / modelled bus time (%)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)

    fig.suptitle(f"ZUMF32 on the simulated bus, commit {report.get('commit', '?')[:12]}, {report.get('date', '')}")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=90)
    if len(sys.argv) == 4:
        speed_figure(report, sys.argv[3])


if __name__ == "__main__":
    main()
