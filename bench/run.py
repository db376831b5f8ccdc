"""Runs every benchmark of the library and writes a Markdown report, the
raw figures (JSON) and a plot (PNG, with gnuplot) into OUT.

    python3 bench/run.py --build BUILD --out OUT [--quick | --full]
                         [--before-lib LIB --before-rev REV]

Every figure is a ratio against a baseline measured in the same run, the
median of several repetitions; the repetitions of the variants being
compared are interleaved, so that a slow moment of the machine falls on
all of them alike.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"  # Debian's, the one a host developer has


def parse(line):
    out = {}
    for field in line.split():
        k, _, v = field.partition("=")
        out[k] = float(v) if v.replace(".", "", 1).isdigit() else v
    return out


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.hxbench = os.path.join(self.build, "bench", "hxbench")
        self.writer = os.path.join(self.build, "bench", "hxbench-writer")
        self.true = os.path.join(self.build, "bench", "hxbench-true")
        self.tmp = tempfile.mkdtemp(prefix="hxbench-")
        self.count = 0

    def work(self):
        """A fresh work directory for one measurement."""
        self.count += 1
        d = os.path.join(self.tmp, "w%d" % self.count)
        os.mkdir(d)
        return d

    def run(self, argv, env=None):
        full_env = dict(os.environ)
        full_env.pop("HXBENCH_LIBRARY", None)
        if env:
            full_env.update(env)
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=full_env, timeout=1200)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(argv), r.stderr.strip()))
        return parse(r.stdout.strip().splitlines()[-1])

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- 1 and 2: relay throughput and memory ----

    def relay_once(self, how, cb, n, mode):
        w = self.work()
        try:
            if how == "python":
                # The same program and wrapper as the library runs.
                self.run([self.hxbench, "relay", "floor", cb, "1", mode,
                          self.writer, w])
                script = os.path.join(w, "usr/share/libhxnbdmig/dropsrc")
                with open(script, "w") as f:
                    f.write("#!/bin/sh\nexec '%s' %d %s\n" % (self.writer, n, mode))
                return self.run([PYTHON, os.path.join(HERE, "relay.py"), cb,
                                 str(n), script, w])
            env = None
            if how == "before":
                env = {"HXBENCH_LIBRARY": self.args.before_lib}
                how = "lib"
            return self.run([self.hxbench, "relay", how, cb, str(n), mode,
                             self.writer, w], env)
        finally:
            shutil.rmtree(w, ignore_errors=True)

    def relay(self):
        variants = ["floor", "ideal", "lib", "python"]
        if self.args.before_lib:
            variants.append("before")
        results = []
        for n in self.args.sizes:
            for mode in ("line", "block"):
                for cb in ("count", "file"):
                    runs = {v: [] for v in variants}
                    for _ in range(self.args.reps):
                        for v in variants:
                            if v == "floor" and cb == "file":
                                continue  # the floor has no callback
                            runs[v].append(self.relay_once(v, cb, n, mode))
                    if cb == "file":
                        runs["floor"] = [r for r in results
                                         if r["n"] == n and r["mode"] == mode
                                         and r["cb"] == "count"][0]["runs"]["floor"]
                    results.append({"n": n, "mode": mode, "cb": cb, "runs": runs})
                    self.progress("relay N=%d %s %s" % (n, mode, cb))
        return results

    def memory(self):
        out = []
        for n in self.args.memory_sizes:
            for mode in ("line", "block"):
                r = self.relay_once("lib", "count", n, mode)
                out.append({"n": n, "mode": mode, "peak_rss_kib": r["peak_rss_kib"],
                            "messages": r["messages"]})
            self.progress("memory N=%d" % n)
        return out

    # ---- 3: parallel scaling ----

    def parallel(self):
        out = []
        t = self.args.copy_seconds
        for k in range(5):
            runs = {"lib": [], "shell": []}
            for _ in range(self.args.reps):
                for how in ("lib", "shell"):
                    w = self.work()
                    try:
                        r = self.run([self.hxbench, "transfer", how, str(k),
                                      "%g" % t, w])
                    finally:
                        shutil.rmtree(w, ignore_errors=True)
                    runs[how].append(r["seconds"])
            out.append({"k": k, "runs": runs})
            self.progress("transfer with %d copies" % k)
        return out

    # ---- 4: per-run overhead ----

    def spawn(self):
        out = []
        for mib in (0, self.args.big_host_mib):
            runs = {"lib": [], "posix": []}
            rss = {}
            for _ in range(self.args.reps_spawn):
                for how in ("lib", "posix"):
                    w = self.work()
                    try:
                        r = self.run([self.hxbench, "spawn", how, self.true,
                                      str(mib), "%g" % self.args.spawn_seconds, w])
                    finally:
                        shutil.rmtree(w, ignore_errors=True)
                    runs[how].append(r["per_second"])
                    rss[how] = r["peak_rss_kib"]
            out.append({"touched_mib": mib, "runs": runs, "peak_rss_kib": rss})
            self.progress("runs with %d MiB touched" % mib)
        return out

    # ---- 5: a whole migration ----

    def migration(self):
        ref = os.path.join(SOURCE, "tools", "reference")
        script = os.path.join(HERE, "migration.sh")
        if not os.path.isdir(ref):
            return {"available": False,
                    "why": "tools/reference/ is not in this tree"}
        r = subprocess.run(["bash", script, "--build", self.build,
                            "--reps", str(self.args.reps_migration),
                            "--mib", str(self.args.migration_mib)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=3600)
        lines = r.stdout.strip().splitlines()
        if r.returncode == 3 or (lines and lines[-1].startswith("unavailable")):
            why = lines[-1].partition(" ")[2] if lines else r.stderr.strip()
            return {"available": False, "why": why}
        if r.returncode != 0:
            return {"available": False,
                    "why": "the run failed: " + (r.stderr.strip().splitlines() or ["?"])[-1]}
        runs = {"lib": [], "shell": []}
        for line in lines:
            d = parse(line)
            if "lib" in d and "shell" in d:
                runs["lib"].append(d["lib"])
                runs["shell"].append(d["shell"])
        self.progress("whole migration")
        return {"available": True, "runs": runs, "mib": self.args.migration_mib}

    def progress(self, what):
        print("bench: %s done (%.0f s)" % (what, time.monotonic() - START),
              file=sys.stderr, flush=True)


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def ratios(a, b):
    """Median of the ratios b[i]/a[i] of interleaved repetitions."""
    return med([y / x for x, y in zip(a, b)])


def fmt_rate(x):
    if x >= 1e6:
        return "%.2f M" % (x / 1e6)
    if x >= 1e3:
        return "%.1f k" % (x / 1e3)
    return "%.0f" % x


def slope(points):
    """Least-squares slope of y against x."""
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return sxy / sxx if sxx else 0.0


def secs(runs, v):
    return [r["seconds"] for r in runs[v]]


def report(args, res, out):
    L = []
    w = L.append
    w("# libhxnbdmig benchmarks")
    w("")
    w("Machine: %d cores, %s, Linux %s. Run: %s, %d repetitions (medians), "
      "line counts %s." % (os.cpu_count(), platform.machine(), platform.release(),
                           args.profile, args.reps,
                           ", ".join("%g" % n for n in args.sizes)))
    w("Every ratio is the median of the ratios of interleaved repetitions "
      "in this run.")
    w("")
    w("![benchmarks](report.png)")
    w("")

    # ---- relay ----
    w("## 1. Relay throughput")
    w("")
    w("A program writes N lines of 80 bytes; the library relays them through "
      "the container removal (progress on) to the host's log callback. "
      "Baselines: the same program with its output sent to `/dev/null` "
      "(floor), an ideal relay in C++ (64 KiB reads, line split, the same "
      "`nbdmig[ID] ` message in a stack buffer, the same callback), and a "
      "Python `subprocess` relay reading lines (Debian's python3). `count` is "
      "the trivial callback, `file` writes each message to a file with "
      "write(2). `line`: the program writes each line with its own write(2); "
      "`block`: it writes 64 KiB blocks.")
    w("")
    has_before = any("before" in r["runs"] for r in res["relay"])
    if has_before:
        w("`before` is the library built from revision %s, the relay before "
          "the improvements recorded below, measured in the same run." %
          res["before_rev"])
        w("")
    hdr = ("| N | writes | callback | library lines/s | ideal lines/s | "
           "Python lines/s | floor lines/s | library / ideal | "
           "library / Python | messages = lines |")
    sep = "|---|---|---|---|---|---|---|---|---|---|"
    if has_before:
        hdr += " before / ideal | library / before |"
        sep += "---|---|"
    w(hdr)
    w(sep)
    for r in res["relay"]:
        n = r["n"]
        runs = r["runs"]
        rate = {v: n / med(secs(runs, v)) for v in runs if runs[v]}
        msgs_ok = all(x["messages"] == n for v in runs if v != "floor"
                      for x in runs[v])
        row = "| %g | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %s |" % (
            n, r["mode"], r["cb"], fmt_rate(rate["lib"]), fmt_rate(rate["ideal"]),
            fmt_rate(rate["python"]), fmt_rate(rate["floor"]),
            ratios(secs(runs, "lib"), secs(runs, "ideal")),
            ratios(secs(runs, "lib"), secs(runs, "python")),
            "yes" if msgs_ok else "**no**")
        if has_before:
            row += " %.2f | %.2f |" % (
                ratios(secs(runs, "before"), secs(runs, "ideal")),
                ratios(secs(runs, "lib"), secs(runs, "before")))
        w(row)
    w("")
    top = [r for r in res["relay"] if r["n"] == max(args.sizes) and r["cb"] == "count"]
    for r in top:
        runs = r["runs"]
        a = ratios(secs(runs, "lib"), secs(runs, "ideal"))
        b = ratios(secs(runs, "lib"), secs(runs, "python"))
        w("- Target, N=%g, %s writes, trivial callback: library / ideal %.2f "
          "(target 0.8: %s), library / Python %.2f (target 3: %s)." % (
              r["n"], r["mode"], a, "met" if a >= 0.8 else "**missed**",
              b, "met" if b >= 3 else "**missed**"))
    w("")
    w(LIMITS_RELAY)
    w("")

    # ---- memory ----
    w("## 2. Memory")
    w("")
    w("Peak RSS of the host process (the library's relay, trivial callback) "
      "against N.")
    w("")
    w("| N | line writes: peak RSS KiB | block writes: peak RSS KiB |")
    w("|---|---|---|")
    for n in args.memory_sizes:
        row = {m["mode"]: m["peak_rss_kib"] for m in res["memory"] if m["n"] == n}
        w("| %g | %d | %d |" % (n, row["line"], row["block"]))
    w("")
    for mode in ("line", "block"):
        pts = [(m["n"] / 1e6, m["peak_rss_kib"]) for m in res["memory"]
               if m["mode"] == mode]
        # Flat: what the slope adds over the whole range stays within the
        # page-level noise of a peak RSS reading.
        lo, hi = min(args.memory_sizes), max(args.memory_sizes)
        growth = slope(pts) * (hi - lo) / 1e6
        w("- %s writes: slope %.2f KiB per million lines over N = %g to %g, "
          "%+.0f KiB over the range (flat, within 256 KiB: %s)." % (
              mode, slope(pts), lo, hi, growth,
              "yes" if abs(growth) < 256 else "**no**"))
    w("")
    w(LIMITS_MEMORY)
    w("")

    # ---- parallel ----
    t = args.copy_seconds
    w("## 3. Parallel scaling")
    w("")
    w("A transfer with K additional disks; every copy and the root "
      "conversion take T = %g s (`sleep`). Wall time of `hxNbdMigTransfer` "
      "divided by T, against the same programs (snapshot, copies with `&`, "
      "conversion, `wait`, snapshot removal) run by a shell script." % t)
    w("")
    w("| K | library / T | shell / T | library / shell | library overhead "
      "over K=0 (ms) |")
    w("|---|---|---|---|---|")
    base = med(res["parallel"][0]["runs"]["lib"])
    worst = 0.0
    for p in res["parallel"]:
        lib = med(p["runs"]["lib"])
        sh = med(p["runs"]["shell"])
        worst = max(worst, (lib - base) / t)
        w("| %d | %.3f | %.3f | %.3f | %+.1f |" % (
            p["k"], lib / t, sh / t, ratios(p["runs"]["shell"], p["runs"]["lib"]),
            (lib - base) * 1000))
    w("")
    w("- Fixed overhead (K=0, library): %.1f ms. Target: every K within 1.05 × T "
      "plus that overhead: largest extra %.1f%% of T (%s)." % (
          (base - t) * 1000, worst * 100, "met" if worst <= 0.05 else "**missed**"))
    w("")
    w(LIMITS_PARALLEL)
    w("")

    # ---- spawn ----
    w("## 4. Per-run overhead")
    w("")
    w("Runs per second of an empty program through the runner (`hxNbdMigInit` "
      "and `hxNbdMigRelease` with the removal: one run each), against "
      "`posix_spawn` and `waitpid` of the same program from C++.")
    w("")
    w("| host | library runs/s | posix_spawn runs/s | library / posix_spawn | "
      "library µs per run | host peak RSS MiB |")
    w("|---|---|---|---|---|---|")
    for s in res["spawn"]:
        lib = med(s["runs"]["lib"])
        px = med(s["runs"]["posix"])
        name = ("small" if s["touched_mib"] == 0
                else "%d MiB touched" % s["touched_mib"])
        w("| %s | %.0f | %.0f | %.2f | %.0f | %.0f |" % (
            name, lib, px, ratios(s["runs"]["posix"], s["runs"]["lib"]),
            1e6 / lib, s["peak_rss_kib"]["lib"] / 1024))
    w("")
    w(LIMITS_SPAWN)
    w("")

    # ---- migration ----
    w("## 5. Whole migration")
    w("")
    m = res["migration"]
    if not m["available"]:
        w("Not available: %s." % m["why"])
        w("")
        w(NEEDS_MIGRATION)
    else:
        lib = med(m["runs"]["lib"])
        sh = med(m["runs"]["shell"])
        r = ratios(m["runs"]["shell"], m["runs"]["lib"])
        w("The sample container with about %d MiB of data, migrated through "
          "the library (query, transfer, complete, release) and by a shell "
          "script running the same reference tools in the same order and "
          "parallelism." % m["mib"])
        w("")
        w("| library s | shell s | library / shell | overhead |")
        w("|---|---|---|---|")
        w("| %.2f | %.2f | %.3f | %+.1f%% (target at most 2%%: %s) |" % (
            lib, sh, r, (r - 1) * 100, "met" if r <= 1.02 else "**missed**"))
    w("")

    # ---- history ----
    hist = os.path.join(HERE, "HISTORY.md")
    if os.path.exists(hist):
        with open(hist) as f:
            w(f.read().rstrip())
        w("")
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(L) + "\n")


LIMITS_RELAY = """What limits it: with one write per line the writer's write(2) and the \
wake-up it causes set the pace: a relay that keeps up is woken for every \
line (two context switches per line), while a relay that is slower per line \
(Python, the old library) finds many lines in the pipe at each read and so \
finishes sooner; the library and the ideal relay are alike there, and no \
relay that keeps up can reach Python's figure without holding lines back. \
With 64 KiB writes the relay is bound by its work per line: the \
library gives every line its own heap message buffer (allocated and freed \
per line, which the host contract asks for), looks for the marker text on \
every line of a run with progress on, and keeps the line state for the \
disk query's summary; the ideal relay only splits and copies. With the \
`file` callback the host's write(2) per message dominates every relay."""

LIMITS_MEMORY = """What limits it: nothing grows with N. A run holds one read block (on \
the stack), the line state of both streams and one message buffer at a \
time; the peak is the process's code and start-up heap."""

LIMITS_PARALLEL = """What limits it: the copies run at the same time, so the wall time is \
T plus the fixed cost of the runs around them (two snapshot runs, the \
fork of one parallel copy per disk, the UUID read); each extra copy adds a \
fork of the host and a run, a few milliseconds, which stays far below 5% \
of any real copy time."""

LIMITS_SPAWN = """What limits it: every run forks the host, creates two pipes, changes \
three signal actions and relays until both pipes end; `posix_spawn` uses a \
vfork-like clone that copies no page tables, so the library's cost grows \
with the host's memory and posix_spawn's does not. Whether a change is \
worth it: a migration makes six to ten runs, so even the large host's cost \
per run is a fraction of a second per migration against minutes of \
copying; a change to a vfork-style start would only pay for hosts that \
run thousands of migrations back to back, and it would have to keep the \
child's signal resets and failure messages, which run between fork and \
exec."""

NEEDS_MIGRATION = """What it needs: the reference tools in `tools/reference/` \
(`disksizer`, `xfer_snapshot`, `xfer`, `xfer_multidisk`, `dropsrc`), root \
(a private mount namespace puts them at the library's fixed paths and a \
private container store under `/var/lib/hxnbdmig`), `nbdkit` for the NBD \
servers on 127.0.0.1, `nbdcopy`, `mke2fs`; `bench/migration.sh` makes a \
sample container of the size asked for, serves its disks, migrates it once \
through the library (`hxbench migrate`) and once by a shell script running \
the same tools in the same order and parallelism, and repeats."""


def plot(args, res, out):
    gp = shutil.which("gnuplot")
    if gp is None:
        return False
    d = os.path.join(out, "data")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "relay.dat"), "w") as f:
        f.write("# N floor ideal lib python (lines/s, block writes, count)\n")
        for r in res["relay"]:
            if r["mode"] == "block" and r["cb"] == "count":
                runs = r["runs"]
                f.write("%d %g %g %g %g\n" % (r["n"], *[
                    r["n"] / med(secs(runs, v)) for v in
                    ("floor", "ideal", "lib", "python")]))
    with open(os.path.join(d, "relay_line.dat"), "w") as f:
        f.write("# N floor ideal lib python (lines/s, line writes, count)\n")
        for r in res["relay"]:
            if r["mode"] == "line" and r["cb"] == "count":
                runs = r["runs"]
                f.write("%d %g %g %g %g\n" % (r["n"], *[
                    r["n"] / med(secs(runs, v)) for v in
                    ("floor", "ideal", "lib", "python")]))
    with open(os.path.join(d, "memory.dat"), "w") as f:
        f.write("# N line_rss_mib block_rss_mib\n")
        for n in args.memory_sizes:
            row = {m["mode"]: m["peak_rss_kib"] for m in res["memory"] if m["n"] == n}
            f.write("%d %g %g\n" % (n, row["line"] / 1024, row["block"] / 1024))
    with open(os.path.join(d, "parallel.dat"), "w") as f:
        f.write("# K lib/T shell/T\n")
        for p in res["parallel"]:
            f.write("%d %g %g\n" % (p["k"], med(p["runs"]["lib"]) / args.copy_seconds,
                                    med(p["runs"]["shell"]) / args.copy_seconds))
    with open(os.path.join(d, "spawn.dat"), "w") as f:
        f.write("# host lib posix (runs/s)\n")
        for i, s in enumerate(res["spawn"]):
            name = "small" if s["touched_mib"] == 0 else "%dMiB" % s["touched_mib"]
            f.write("%d %s %g %g\n" % (i, name, med(s["runs"]["lib"]),
                                       med(s["runs"]["posix"])))
    script = """set terminal pngcairo size 1400,1000 font ",10" noenhanced
set output '%(out)s/report.png'
set multiplot layout 2,2 title "libhxnbdmig benchmarks (medians)"
set logscale xy
set key left top
set grid
set title "Relay throughput, trivial callback"
set xlabel "lines N"
set ylabel "lines per second"
plot '%(d)s/relay.dat' u 1:3 w lp t 'ideal (64 KiB writes)', \\
     '' u 1:4 w lp t 'library (64 KiB writes)', \\
     '' u 1:5 w lp t 'Python (64 KiB writes)', \\
     '%(d)s/relay_line.dat' u 1:3 w lp dt 2 t 'ideal (line writes)', \\
     '' u 1:4 w lp dt 2 t 'library (line writes)', \\
     '' u 1:5 w lp dt 2 t 'Python (line writes)'
set title "Peak RSS of the host"
set logscale x
unset logscale y
set yrange [0:*]
set ylabel "MiB"
plot '%(d)s/memory.dat' u 1:2 w lp t 'line writes', '' u 1:3 w lp t 'block writes'
unset logscale
set title "Transfer wall time / T (T = %(t)g s)"
set xlabel "additional disks K"
set ylabel "wall / T"
set yrange [0.9:*]
set xtics 1
plot '%(d)s/parallel.dat' u 1:2 w lp t 'library', '' u 1:3 w lp t 'shell & and wait'
set title "Runs per second of an empty program"
set xlabel ""
set ylabel "runs per second (log)"
set logscale y
set yrange [10:*]
set style data histograms
set style fill solid 0.6
set boxwidth 0.8
set xtics ()
plot '%(d)s/spawn.dat' u 3:xtic(2) t 'library', '' u 4 t 'posix_spawn'
unset multiplot
""" % {"out": out, "d": d, "t": args.copy_seconds}
    with open(os.path.join(d, "plot.gp"), "w") as f:
        f.write(script)
    subprocess.run([gp, os.path.join(d, "plot.gp")], check=True)
    return True


START = time.monotonic()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--before-lib")
    ap.add_argument("--before-rev")
    args = ap.parse_args()
    if args.quick:
        args.profile = "quick"
        args.sizes = [10**4, 10**5]
        args.memory_sizes = [10**4, 10**5, 10**6]
        args.reps = 3
        args.copy_seconds = 0.2
        args.reps_spawn = 3
        args.spawn_seconds = 0.3
        args.big_host_mib = 2048
        args.reps_migration = 1
        args.migration_mib = 256
    else:
        args.profile = "full" if args.full else "default"
        args.sizes = [10**4, 10**5, 10**6] + ([10**7] if args.full else [])
        args.memory_sizes = [10**4, 10**5, 10**6, 10**7]
        args.reps = 5
        args.copy_seconds = 0.5
        args.reps_spawn = 3
        args.spawn_seconds = 1.0
        args.big_host_mib = 2048
        args.reps_migration = 3
        args.migration_mib = 1024
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    b = Bench(args)
    try:
        res = {"relay": b.relay(), "memory": b.memory(),
               "parallel": b.parallel(), "spawn": b.spawn(),
               "migration": b.migration(),
               "before_rev": args.before_rev if args.before_lib else None}
    finally:
        b.cleanup()
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    report(args, res, out)
    if not plot(args, res, out):
        print("bench: gnuplot is missing: no plot", file=sys.stderr)
    print("bench: report in %s/report.md (%.0f s)" % (out, time.monotonic() - START),
          file=sys.stderr)


main()
