#!/usr/bin/env python3
"""Turns the rig's raw.csv into medians, a table with ratios and goals, results.json and a PNG.

Usage: report.py RESULTS_DIR   (reads RESULTS_DIR/raw.csv; writes table.md, results.json,
results.csv, plot.dat, plot.gp and plot.png next to it)
"""
import csv
import json
import os
import statistics
import subprocess
import sys

SUBJECTS = ["web-proxy", "engine", "squid", "mitmproxy", "nginx-reverse", "direct"]

# figure, label, unit, higher is better
FIGURES = [
    ("keepalive_rps", "keep-alive 1 KiB GETs, 50 conns", "req/s", True),
    ("keepalive_per_cpu_s", "keep-alive per subject CPU-second", "req/CPU-s", True),
    ("latency_p50_ms", f"p50 latency at a fixed rate", "ms", False),
    ("latency_p99_ms", f"p99 latency at a fixed rate", "ms", False),
    ("tunnels_per_s", "new tunnels, 1 request each, 20 conns", "tunnels/s", True),
    ("tunnels_per_cpu_s", "new tunnels per subject CPU-second", "tunnels/CPU-s", True),
    ("resumed_tunnels_per_s", "new tunnels, clients offering their last session", "tunnels/s", True),
    ("resumed_tunnels_per_cpu_s", "new tunnels (resuming clients) per subject CPU-second", "tunnels/CPU-s", True),
    ("resumed_share", "share of browser-side handshakes resumed", "", None),
    ("bulk_mb_per_s", "10 MiB bulk, 4 conns", "MB/s", True),
    ("bulk_mb_per_cpu_s", "bulk per subject CPU-second", "MB/CPU-s", True),
    ("login_rps", "login POST with placeholder substitution, 50 conns", "req/s", True),
    ("login_per_cpu_s", "login per subject CPU-second", "req/CPU-s", True),
    ("login_resolutions_per_request", "credential resolutions per login request", "", None),
    ("idle_kib_per_tunnel", "RSS per idle intercepted tunnel", "KiB", False),
    ("idle_still_alive", "idle tunnels still served after the hold", "", None),
    ("signings_per_1000_tunnels", "forged-certificate signings per 1000 tunnels, one origin", "", None),
]


def load(path):
    data = {}
    with open(path) as f:
        for row in csv.DictReader(f):
            if row["value"] == "":
                continue
            try:
                v = float(row["value"])
            except ValueError:
                continue
            data.setdefault((row["subject"], row["figure"]), []).append(v)
    return data


def median(data, subject, figure):
    vals = data.get((subject, figure))
    return statistics.median(vals) if vals else None


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}".replace(",", " ")
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def goals(m, subject="web-proxy"):
    """(goal text, measured text, met) for web-proxy, or for the engine alone (fewer goals)."""
    wp = lambda f: m.get((subject, f))
    out = []

    def add(text, value, limit, higher=True, unit=""):
        if value is None:
            out.append((text, "not measured", None))
            return
        met = value >= limit if higher else value <= limit
        out.append((text, f"{fmt(value)}{unit}", met))

    if subject == "engine":
        add("engine: keep-alive >= 14 000 req per CPU-second", wp("keepalive_per_cpu_s"), 14000)
        add("engine: new tunnels >= 1 200 per CPU-second", wp("tunnels_per_cpu_s"), 1200)
        add("engine: bulk >= 400 MB per CPU-second", wp("bulk_mb_per_cpu_s"), 400)
        add("engine: <= 40 KiB per idle intercepted tunnel", wp("idle_kib_per_tunnel"), 40, higher=False, unit=" KiB")
        return out
    add("keep-alive >= 14 000 req per proxy CPU-second", wp("keepalive_per_cpu_s"), 14000)
    add("keep-alive >= 0.9x nginx", ratio(wp("keepalive_rps"), m.get(("nginx-reverse", "keepalive_rps"))), 0.9, unit="x")
    add("new tunnels >= 1 200 per proxy CPU-second", wp("tunnels_per_cpu_s"), 1200)
    add("new tunnels >= 0.9x direct", ratio(wp("tunnels_per_s"), m.get(("direct", "tunnels_per_s"))), 0.9, unit="x")
    add("bulk >= 400 MB per proxy CPU-second", wp("bulk_mb_per_cpu_s"), 400)
    add("bulk >= 0.9x nginx", ratio(wp("bulk_mb_per_s"), m.get(("nginx-reverse", "bulk_mb_per_s"))), 0.9, unit="x")
    add("<= 40 KiB per idle intercepted tunnel", wp("idle_kib_per_tunnel"), 40, higher=False, unit=" KiB")
    ka, lg = wp("keepalive_per_cpu_s"), wp("login_per_cpu_s")
    extra = None if not ka or not lg else (ka / lg - 1) * 100  # CPU per login vs CPU per plain request
    add("login with substitution <= 10 % more CPU than keep-alive", extra, 10, higher=False, unit=" %")
    s = wp("signings_per_1000_tunnels")
    out.append(("1 signing per 1000 tunnels to one origin", fmt(s) if s is not None else "not measured",
                None if s is None else round(s) == 1))
    return out


def main():
    outdir = sys.argv[1]
    data = load(os.path.join(outdir, "raw.csv"))
    m = {}
    for s in SUBJECTS:
        for f, *_ in FIGURES:
            v = median(data, s, f)
            if v is not None:
                m[(s, f)] = v

    lines = ["| figure | unit | " + " | ".join(SUBJECTS) + " | wp/nginx | wp/direct | wp/squid | wp/mitmproxy |",
             "|---|---|" + "---:|" * (len(SUBJECTS) + 4)]
    for f, label, unit, higher in FIGURES:
        row = [m.get((s, f)) for s in SUBJECTS]
        if all(v is None for v in row):
            continue
        wp = m.get(("web-proxy", f))
        ratios = [ratio(wp, m.get((s, f))) if higher is not None else None
                  for s in ("nginx-reverse", "direct", "squid", "mitmproxy")]
        lines.append(f"| {label} | {unit} | " + " | ".join(fmt(v) for v in row) + " | " +
                     " | ".join("-" if r is None else f"{r:.2f}x" for r in ratios) + " |")
    lines += ["", "| goal (web-proxy) | measured | met |", "|---|---:|---|"]
    for text, measured, met in goals(m) + goals(m, "engine"):
        lines.append(f"| {text} | {measured} | {'-' if met is None else ('yes' if met else 'NO')} |")
    table = "\n".join(lines)
    with open(os.path.join(outdir, "table.md"), "w") as f:
        f.write(table + "\n")
    print(table)

    results = {"medians": {f"{s}/{f}": v for (s, f), v in sorted(m.items())},
               "runs": {f"{s}/{f}": v for (s, f), v in sorted(data.items())},
               "goals": [{"goal": g, "measured": v, "met": ok} for g, v, ok in goals(m) + goals(m, "engine")]}
    cond = os.path.join(outdir, "conditions.txt")
    if os.path.exists(cond):
        results["conditions"] = open(cond).read().splitlines()
    with open(os.path.join(outdir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(outdir, "results.csv"), "w") as f:
        f.write("figure," + ",".join(SUBJECTS) + "\n")
        for fig, *_ in FIGURES:
            f.write(fig + "," + ",".join("" if m.get((s, fig)) is None else str(m[(s, fig)]) for s in SUBJECTS) + "\n")
    plot(outdir, m)


def plot(outdir, m):
    """Throughput and efficiency figures relative to nginx (= 1), one bar per subject."""
    panels = [("keepalive_rps", "keep-alive req/s"), ("keepalive_per_cpu_s", "keep-alive req/CPU-s"),
              ("tunnels_per_s", "new tunnels/s"), ("tunnels_per_cpu_s", "tunnels/CPU-s"),
              ("bulk_mb_per_s", "bulk MB/s"), ("bulk_mb_per_cpu_s", "bulk MB/CPU-s")]
    subjects = [s for s in SUBJECTS if s != "direct" and any(m.get((s, f)) is not None for f, _ in panels)]
    if not subjects or not m.get(("nginx-reverse", "keepalive_rps")):
        print("report: no plot without the nginx figures", file=sys.stderr)
        return
    with open(os.path.join(outdir, "plot.dat"), "w") as f:
        f.write("figure " + " ".join(subjects) + "\n")
        for fig, label in panels:
            base = m.get(("nginx-reverse", fig))
            vals = [ratio(m.get((s, fig)), base) for s in subjects]
            f.write('"' + label + '" ' + " ".join("NaN" if v is None else f"{v:.4f}" for v in vals) + "\n")
    idle = [(s, m.get((s, "idle_kib_per_tunnel"))) for s in subjects]
    with open(os.path.join(outdir, "idle.dat"), "w") as f:
        for s, v in idle:
            f.write(f'"{s}" {"NaN" if v is None else v}\n')
    gp = f"""set terminal pngcairo size 1100,480 font ",10"
set output "{os.path.join(outdir, 'plot.png')}"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key top center horizontal
set grid ytics
set yrange [0:1.3]
set title "relative to nginx reverse proxy (= 1)"
set xtics rotate by -20
plot for [i=2:{len(subjects) + 1}] "{os.path.join(outdir, 'plot.dat')}" using i:xtic(1) title columnheader(i)
set title "RSS per idle TLS connection (KiB, lower is better)"
set yrange [0:*]
unset key
plot "{os.path.join(outdir, 'idle.dat')}" using 2:xtic(1) lc rgb "#4477aa"
unset multiplot
"""
    with open(os.path.join(outdir, "plot.gp"), "w") as f:
        f.write(gp)
    try:
        subprocess.run(["gnuplot", os.path.join(outdir, "plot.gp")], check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"report: no plot ({e})", file=sys.stderr)


if __name__ == "__main__":
    main()
