"""Runs every benchmark of the library and writes a Markdown report, the
raw figures (JSON), a plot (PNG, with gnuplot) and a one-line summary of
the targets into OUT.

    python3 bench/run.py --build BUILD --out OUT [--quick | --full]
                         [--baseline-lib LIB --baseline-rev REV]

Every figure is a ratio against a baseline measured in the same run: the
ideal relay, Python's relay, the writer alone, posix_spawn, a shell
script, and the library built from the baseline revision. The variants
being compared are interleaved within each repetition, so that a slow
moment of the machine falls on all of them alike; a ratio is shown as the
median of the per-repetition ratios with their minimum and maximum.

Exits 0 whether or not the targets are met; non-zero only when a
benchmark could not run.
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
START = time.monotonic()

# The relay scenarios: the writer's mode, the host's callback, and the
# variants measured. "base" is the library at the baseline revision.
SCENARIOS = {
    "block": ("block", "count", ["floor", "ideal", "lib", "base", "python"]),
    "line": ("line", "count", ["floor", "ideal", "lib", "base", "python"]),
    "xblock": ("xblock", "count", ["ideal", "lib", "base", "python"]),
    "block-file": ("block", "file", ["ideal", "lib", "base", "python"]),
    "line-file": ("line", "file", ["ideal", "lib", "base", "python"]),
}
TITLES = {
    "block": "64 KiB writes, 80-byte lines",
    "line": "one write per line",
    "xblock": "64 KiB writes, lines full of 'x'",
    "block-file": "64 KiB writes, file callback",
    "line-file": "one write per line, file callback",
}
NAMES = {
    "floor": "writer alone",
    "ideal": "ideal relay",
    "lib": "library",
    "base": "baseline library",
    "python": "Python relay",
}


def parse(line):
    out = {}
    for field in line.split():
        k, _, v = field.partition("=")
        try:
            out[k] = float(v)
        except ValueError:
            out[k] = v
    return out


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        bench = os.path.join(self.build, "bench")
        self.hxbench = os.path.join(bench, "hxbench")
        self.writer = os.path.join(bench, "hxbench-writer")
        self.true = os.path.join(bench, "hxbench-true")
        self.reads = os.path.join(bench, "libhxbenchreads.so")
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
        full_env.pop("LD_PRELOAD", None)
        if env:
            full_env.update(env)
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=full_env, timeout=1200)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(argv),
                                                  r.stderr.strip()))
        return parse(r.stdout.strip().splitlines()[-1])

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def progress(self, what):
        print("bench: %s done (%.0f s)" % (what, time.monotonic() - START),
              file=sys.stderr, flush=True)

    # ---- relay: throughput, CPU time, reads, marker delay ----

    def relay_once(self, how, cb, n, mode):
        w = self.work()
        try:
            if how == "python":
                # The same program and wrapper as the library runs.
                script = os.path.join(w, "dropsrc")
                with open(script, "w") as f:
                    f.write("#!/bin/sh\nexec '%s' %d %s\n" % (self.writer, n, mode))
                os.chmod(script, 0o755)
                return self.run([PYTHON, os.path.join(HERE, "relay.py"), cb,
                                 str(n), script, w])
            env = {"LD_PRELOAD": self.reads}
            if how == "base":
                env["HXBENCH_LIBRARY"] = self.args.baseline_lib
                how = "lib"
            return self.run([self.hxbench, "relay", how, cb, str(n), mode,
                             self.writer, w], env)
        finally:
            shutil.rmtree(w, ignore_errors=True)

    def variants(self, names):
        return [v for v in names if v != "base" or self.args.baseline_lib]

    def relay(self):
        """Every scenario once per repetition, the variants interleaved.
        Each repetition starts one place further along the list of
        scenarios and of variants, so that no variant always runs first
        or right after the same one (the order alone moves a run's time
        by more than 10% here)."""
        a = self.args
        top = max(a.sizes)
        cases = [(s, n) for n in a.sizes for s in ("block", "line")]
        cases += [(s, top) for s in ("xblock", "block-file", "line-file")]
        cases += [("marker", a.marker_lines), ("idle", a.idle_markers)]
        runs = {c: {} for c in cases}
        for rep in range(a.reps):
            for c in rotated(cases, rep):
                s, n = c
                if s in SCENARIOS:
                    mode, cb, vs = SCENARIOS[s]
                else:
                    mode, cb, vs = s, "count", ["ideal", "lib", "base"]
                for v in rotated(self.variants(vs), rep):
                    runs[c].setdefault(v, []).append(
                        self.relay_once(v, cb, n, mode))
            self.progress("relay repetition %d of %d" % (rep + 1, a.reps))
        return [{"scenario": s, "n": n, "runs": runs[(s, n)]} for s, n in cases]

    def memory(self):
        out = []
        for n in self.args.memory_sizes:
            for mode in ("line", "block"):
                r = self.relay_once("lib", "count", n, mode)
                out.append({"n": n, "mode": mode,
                            "peak_rss_kib": r["peak_rss_kib"],
                            "messages": r["messages"]})
        self.progress("memory")
        return out

    # ---- parallel scaling ----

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
        self.progress("transfers with 0 to 4 copies")
        return out

    # ---- per-run overhead ----

    def spawn(self):
        out = []
        hows = ["lib", "posix"] + (["base"] if self.args.baseline_lib else [])
        for mib in (0, self.args.big_host_mib):
            runs = {h: [] for h in hows}
            rss = {}
            for _ in range(self.args.reps_spawn):
                for how in hows:
                    w = self.work()
                    env = None
                    if how == "base":
                        env = {"HXBENCH_LIBRARY": self.args.baseline_lib}
                    try:
                        r = self.run([self.hxbench, "spawn",
                                      "posix" if how == "posix" else "lib",
                                      self.true, str(mib),
                                      "%g" % self.args.spawn_seconds, w], env)
                    finally:
                        shutil.rmtree(w, ignore_errors=True)
                    runs[how].append(r["per_second"])
                    rss[how] = r["peak_rss_kib"]
            out.append({"touched_mib": mib, "runs": runs, "peak_rss_kib": rss})
        self.progress("runs of an empty program")
        return out

    # ---- instructions per line ----

    def instructions(self):
        """Instructions the relaying process executes per line, counted by
        callgrind (the programs it starts are not counted): the count at
        N2 lines less the count at N1, over N2 - N1, so that start-up
        cancels out. Unlike a time, it does not depend on the machine's
        load."""
        vg = shutil.which("valgrind")
        if vg is None:
            return {"available": False, "why": "valgrind is not installed"}
        n1, n2 = self.args.instr_lines
        out = {"available": True, "lines": [n1, n2], "per_line": {}}
        for mode in ("block", "xblock"):
            for v in self.variants(["ideal", "lib", "base"]):
                counts = []
                for n in (n1, n2):
                    w = self.work()
                    try:
                        cg = os.path.join(w, "callgrind.out")
                        env = {}
                        how = v
                        if v == "base":
                            env["HXBENCH_LIBRARY"] = self.args.baseline_lib
                            how = "lib"
                        self.run([vg, "--tool=callgrind", "--callgrind-out-file=" + cg,
                                  self.hxbench, "relay", how, "count", str(n),
                                  mode, self.writer, w], env)
                        counts.append(callgrind_total(cg))
                    finally:
                        shutil.rmtree(w, ignore_errors=True)
                out["per_line"].setdefault(mode, {})[v] = \
                    (counts[1] - counts[0]) / (n2 - n1)
        self.progress("instructions per line")
        return out

    # ---- a whole migration ----

    def migration(self):
        ref = os.path.join(SOURCE, "tools", "reference")
        script = os.path.join(HERE, "migration.sh")
        if not os.path.isdir(ref):
            return {"available": False,
                    "why": "reference/ is not in this tree"}
        argv = ["bash", script, "--build", self.build,
                "--reps", str(self.args.reps_migration),
                "--mib", str(self.args.migration_mib)]
        if self.args.baseline_lib:
            argv += ["--baseline-lib", self.args.baseline_lib]
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=3600)
        lines = r.stdout.strip().splitlines()
        if r.returncode == 3 or (lines and lines[-1].startswith("unavailable")):
            why = lines[-1].partition(" ")[2] if lines else r.stderr.strip()
            return {"available": False, "why": why}
        if r.returncode != 0:
            last = (r.stderr.strip().splitlines() or ["?"])[-1]
            raise RuntimeError("bench/migration.sh failed: " + last)
        runs = {}
        for line in lines:
            for k, v in parse(line).items():
                runs.setdefault(k, []).append(v)
        self.progress("whole migration")
        return {"available": True, "runs": runs, "mib": self.args.migration_mib}


def rotated(xs, k):
    k %= len(xs)
    return xs[k:] + xs[:k]


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no instruction total in " + path)


# ---- figures ----

def med(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs):
    """(min, median, max)."""
    return (min(xs), med(xs), max(xs)) if xs else (float("nan"),) * 3


def per_rep(a, b, f):
    """f(a[i], b[i]) for the interleaved repetitions i."""
    return [f(x, y) for x, y in zip(a, b)]


def fmt_spread(t, digits=2):
    lo, m, hi = t
    f = "%%.%df" % digits
    return (f + " (" + f + "–" + f + ")") % (m, lo, hi)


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


def field(runs, v, key="seconds"):
    return [r[key] for r in runs.get(v, [])]


def find(res, scenario, n=None):
    for r in res["relay"]:
        if r["scenario"] == scenario and (n is None or r["n"] == n):
            return r["runs"]
    return {}


def speed(runs, v, ref):
    """Per repetition: v's lines per second over ref's (ref's time over v's)."""
    return per_rep(field(runs, v), field(runs, ref), lambda a, b: b / a)


class Target:
    def __init__(self, name, short, values, bound, higher_is_better, unit="",
                 digits=2):
        self.name = name
        self.short = short
        self.values = values
        self.bound = bound
        self.higher = higher_is_better
        self.unit = unit
        self.digits = digits
        self.t = spread(values)
        m = self.t[1]
        self.met = m >= bound if higher_is_better else m <= bound
        # How far the median is from the bound, as a share of the bound.
        self.off = abs(m - bound) / bound if bound else 0.0
        # Set by targets(): the same figure of the baseline library and
        # of the ideal relay.
        self.base = []
        self.ideal = []

    def measured(self):
        return fmt_spread(self.t, self.digits) + self.unit

    def wanted(self):
        return ("at least " if self.higher else "at most ") + \
            "%g" % self.bound + self.unit

    def verdict(self):
        if self.met:
            return "met"
        return "**MISSED** by %.*f%%" % (1 if self.off < 0.1 else 0,
                                          self.off * 100)


def targets(args, res):
    """The targets, each with the library's values and, for comparison,
    the same figure of the baseline library and of the ideal relay where
    it has one."""
    top = max(args.sizes)
    b = find(res, "block", top)
    x = find(res, "xblock", top)
    ln = find(res, "line", top)

    def ratio(runs_a, runs_b, va, vb, key="seconds"):
        return per_rep(field(runs_a, va, key), field(runs_b, vb, key),
                       lambda p, q: q / p)

    def whole(v):
        return [w / r for w, r in zip(field(b, v, "whole_reads"),
                                      field(b, v, "reads"))]

    figures = [
        ("64 KiB writes of 80-byte lines: library / ideal relay (lines per "
         "second)", "64 KiB writes / ideal",
         lambda v: speed(b, v, "ideal"), 0.8, True, "", 2),
        ("lines full of 'x' / plain lines: library time (64 KiB writes)",
         "'x' lines / plain", lambda v: ratio(b, x, v, v), 1.10, False, "", 2),
        ("one write per line: library wall time / Python's",
         "line writes wall / Python",
         lambda v: ratio(ln, ln, "python", v), 1.0, False, "", 2),
        ("one write per line: library CPU time / Python's",
         "line writes CPU / Python",
         lambda v: ratio(ln, ln, "python", v, "cpu_seconds"), 0.25, False,
         "", 2),
    ]
    for s, what, short in (("marker", "among one-write-per-line chatter",
                            "chatter"), ("idle", "after a pause", "pause")):
        r = find(res, s)
        figures.append(("marker line %s: p99 delay to its progress report" % what,
                      "marker p99 (%s)" % short,
                      lambda v, r=r: field(r, v, "delay_p99_us"), 1000, False,
                      " µs", 0))
    figures.append(("64 KiB writes: share of the library's reads that return a "
                  "whole 64 KiB block", "whole-block reads", whole, 0.9, True,
                  "", 2))
    out = []
    for name, short, f, bound, higher, unit, digits in figures:
        t = Target(name, short, f("lib"), bound, higher, unit, digits)
        t.base = f("base") if args.baseline_lib else []
        # The ideal relay's own figure, where it is not the reference: how
        # far the machine alone moves it.
        t.ideal = f("ideal") if "/ ideal" not in short else []
        out.append(t)
    return out


def summary_line(ts):
    missed = [t for t in ts if not t.met]
    if not missed:
        return "all %d targets met" % len(ts)
    return "%d of %d targets MISSED: %s" % (
        len(missed), len(ts), "; ".join(
            "%s %s, wanted %s" % (t.short, ("%%.%df" % t.digits) % t.t[1] +
                                  t.unit, t.wanted()) for t in missed))


def report(args, res, ts, out):
    L = []
    w = L.append
    top = max(args.sizes)
    has_base = bool(args.baseline_lib)
    w("# libhxnbdmig benchmarks")
    w("")
    w("Machine: %d cores, %s, Linux %s. Run: %s, %d repetitions, line counts "
      "%s." % (os.cpu_count(), platform.machine(), platform.release(),
               args.profile, args.reps, ", ".join("%g" % n for n in args.sizes)))
    if has_base:
        w("Baseline library: built from revision %s in the same run." %
          args.baseline_rev)
    else:
        w("No baseline library in this run.")
    w("")
    w("Every ratio is the median of the ratios of the interleaved "
      "repetitions of this run, with their minimum and maximum in brackets: "
      "median (min–max).")
    w("")
    w("## Targets")
    w("")
    w("| target | library | wanted | verdict |" +
      (" baseline library |" if has_base else "") + " ideal relay |")
    w("|---|---|---|---|" + ("---|" if has_base else "") + "---|")
    for t in ts:
        row = "| %s | %s | %s | %s |" % (t.name, t.measured(), t.wanted(),
                                         t.verdict())
        if has_base:
            row += " %s |" % (fmt_spread(spread(t.base), t.digits) + t.unit)
        row += " %s |" % ((fmt_spread(spread(t.ideal), t.digits) + t.unit)
                          if t.ideal else "–")
        w(row)
    w("")
    w("Judged on the median. The baseline library's figures are the same "
      "measurement of the library at the baseline revision; the ideal "
      "relay's, where it has one, show what this machine allows in the "
      "same run (a delay that the ideal relay shares comes from the "
      "machine, not from the library). Load average at the start and end "
      "of the run: %s." % res.get("load", "?"))
    w("")
    w("Summary: " + summary_line(ts) + ".")
    w("")
    w("![benchmarks](report.png)")
    w("")

    # ---- relay ----
    w("## 1. Relay throughput")
    w("")
    w("A program writes N lines of 80 bytes; the library relays them through "
      "the container removal (progress on) to the host's log callback. "
      "Baselines: the same program with its output sent to `/dev/null` "
      "(writer alone), an ideal relay in C++ (64 KiB reads, line split, the "
      "same `nbdmig[ID] ` message in a stack buffer, the same callback, no "
      "marker check), a Python `subprocess` relay reading lines (Debian's "
      "python3)%s. `count` is the trivial callback, `file` writes each "
      "message to a file with write(2)." % (
          ", and the library built from the baseline revision" if has_base
          else ""))
    w("")
    vs = ["lib", "ideal", "python", "floor"] + (["base"] if has_base else [])
    hdr = "| scenario | N | " + " | ".join(NAMES[v] + " lines/s" for v in vs)
    hdr += " | library / ideal | library / Python |"
    sep = "|---|---|" + "---|" * len(vs) + "---|---|"
    if has_base:
        hdr += " baseline / ideal | library / baseline |"
        sep += "---|---|"
    hdr += " messages = lines |"
    sep += "---|"
    w(hdr)
    w(sep)
    for r in res["relay"]:
        s, n, runs = r["scenario"], r["n"], r["runs"]
        if s not in SCENARIOS:
            continue
        cells = []
        for v in vs:
            cells.append(fmt_rate(n / med(field(runs, v))) if runs.get(v)
                         else "–")
        row = "| %s | %g | %s | %s | %s |" % (
            TITLES[s], n, " | ".join(cells),
            fmt_spread(spread(speed(runs, "lib", "ideal"))),
            fmt_spread(spread(speed(runs, "lib", "python"))))
        if has_base:
            row += " %s | %s |" % (
                fmt_spread(spread(speed(runs, "base", "ideal"))),
                fmt_spread(spread(speed(runs, "lib", "base"))))
        ok = all(x["messages"] == n for v in runs if v != "floor"
                 for x in runs[v])
        row += " %s |" % ("yes" if ok else "**no**")
        w(row)
    w("")
    w(LIMITS_RELAY)
    w("")

    # ---- CPU ----
    w("## 2. CPU time of the relay")
    w("")
    w("User and system time of the relaying process alone (not the writer's), "
      "N = %g lines, per line, and against Python's relay in the same "
      "repetition." % top)
    w("")
    w("| scenario | " + " | ".join(NAMES[v] + " ns/line" for v in vs
                                   if v != "floor") +
      " | library / Python | library / ideal |" +
      (" library / baseline |" if has_base else "") +
      " library lines per read |" +
      (" baseline lines per read |" if has_base else ""))
    w("|---|" + "---|" * (len(vs) - 1) + "---|---|" +
      ("---|---|" if has_base else "") + "---|")
    for s in ("block", "line", "xblock"):
        runs = find(res, s, top)
        cells = [("%.0f" % (med(field(runs, v, "cpu_seconds")) / top * 1e9))
                 for v in vs if v != "floor"]
        cpu = lambda v: field(runs, v, "cpu_seconds")  # noqa: E731
        row = "| %s | %s | %s | %s |" % (
            TITLES[s], " | ".join(cells),
            fmt_spread(spread(per_rep(cpu("python"), cpu("lib"),
                                      lambda p, q: q / p))),
            fmt_spread(spread(per_rep(cpu("ideal"), cpu("lib"),
                                      lambda p, q: q / p))))
        if has_base:
            row += " %s |" % fmt_spread(spread(per_rep(
                cpu("base"), cpu("lib"), lambda p, q: q / p)))
        row += " %.1f |" % (top / med(field(runs, "lib", "reads")))
        if has_base:
            row += " %.1f |" % (top / med(field(runs, "base", "reads")))
        w(row)
    w("")
    w("With one write per line the relay that keeps up is woken for nearly "
      "every line, and each wake-up costs a poll(2), a read(2) and two "
      "context switches whatever the relay does with the line; Python's "
      "relay, slower per line, finds more lines in the pipe at each read.")
    w("")

    # ---- instructions ----
    w("## 3. Instructions per line")
    w("")
    ins = res.get("instructions", {"available": False, "why": "not measured"})
    if not ins["available"]:
        w("Not measured: %s." % ins["why"])
    else:
        n1, n2 = ins["lines"]
        w("Instructions the relaying process executes per line, counted by "
          "callgrind: (count at %g lines − count at %g) / %g, so start-up "
          "cancels out. The writer is not counted. One run each: the count "
          "hardly varies, and it does not depend on the machine's load." %
          (n2, n1, n2 - n1))
        w("")
        cols = [v for v in ("lib", "base", "ideal")
                if v in ins["per_line"]["block"]]
        w("| scenario | " + " | ".join(NAMES[v] for v in cols) +
          " | library / ideal |" +
          (" library / baseline |" if "base" in cols else ""))
        w("|---|" + "---|" * len(cols) + "---|" +
          ("---|" if "base" in cols else ""))
        for mode in ("block", "xblock"):
            pl = ins["per_line"][mode]
            row = "| %s | %s | %.2f |" % (
                TITLES[mode], " | ".join("%.0f" % pl[v] for v in cols),
                pl["lib"] / pl["ideal"])
            if "base" in cols:
                row += " %.2f |" % (pl["lib"] / pl["base"])
            w(row)
        w("")
        x, b = ins["per_line"]["xblock"], ins["per_line"]["block"]
        w("Lines full of 'x' against plain lines, instructions: " +
          ", ".join("%s %.2f" % (NAMES[v], x[v] / b[v]) for v in cols) + ".")
    w("")

    # ---- marker delay ----
    w("## 4. Marker delay")
    w("")
    w("The time from the writer's write(2) of a marker line "
      "(\"xfermig: Copying data, take a while...\" after a timestamp) to the "
      "host's progress callback for it, on the same monotonic clock. "
      "`chatter`: %d lines, one write each, every 100th a marker; `pause`: "
      "%d markers only, 0.5 ms apart, so the relay waits in poll for each. "
      "The ideal relay here also checks each line for the markers. Per "
      "repetition the p50, p99 and largest delay; shown: median (min–max) "
      "over the repetitions, in µs." % (args.marker_lines, args.idle_markers))
    w("")
    w("| writes | relay | p50 µs | p99 µs | largest µs |")
    w("|---|---|---|---|---|")
    for s, name in (("marker", "chatter"), ("idle", "pause")):
        runs = find(res, s)
        for v in ("lib", "base", "ideal"):
            if not runs.get(v):
                continue
            w("| %s | %s | %s | %s | %s |" % (
                name, NAMES[v],
                fmt_spread(spread(field(runs, v, "delay_p50_us")), 1),
                fmt_spread(spread(field(runs, v, "delay_p99_us")), 1),
                fmt_spread(spread(field(runs, v, "delay_max_us")), 0)))
    w("")

    # ---- reads ----
    w("## 5. Reads")
    w("")
    w("The relay's reads with 64 KiB writes (N = %g, %d bytes), counted by a "
      "preloaded wrapper of read(2): a relay that reads whole blocks empties "
      "the pipe each time, so the writer's next 64 KiB write finds room "
      "for all of it." % (top, top * 80))
    w("")
    w("| relay | reads | bytes per read | reads of a whole 64 KiB | "
      "largest read |")
    w("|---|---|---|---|---|")
    b = find(res, "block", top)
    for v in ("lib", "base", "ideal"):
        if not b.get(v):
            continue
        reads = field(b, v, "reads")
        w("| %s | %.0f | %.0f | %s | %.0f |" % (
            NAMES[v], med(reads), top * 80 / med(reads),
            fmt_spread(spread([x / y for x, y in zip(
                field(b, v, "whole_reads"), reads)])),
            max(field(b, v, "largest_read"))))
    w("")

    # ---- memory ----
    w("## 6. Memory")
    w("")
    w("Peak RSS of the host process (the library's relay, trivial callback) "
      "against N.")
    w("")
    w("| N | line writes: peak RSS KiB | block writes: peak RSS KiB |")
    w("|---|---|---|")
    for n in args.memory_sizes:
        row = {m["mode"]: m["peak_rss_kib"] for m in res["memory"]
               if m["n"] == n}
        w("| %g | %d | %d |" % (n, row["line"], row["block"]))
    w("")
    lo, hi = min(args.memory_sizes), max(args.memory_sizes)
    for mode in ("line", "block"):
        pts = [(m["n"] / 1e6, m["peak_rss_kib"]) for m in res["memory"]
               if m["mode"] == mode]
        growth = slope(pts) * (hi - lo) / 1e6
        w("- %s writes: %+.0f KiB over N = %g to %g (flat, within 256 KiB: "
          "%s)." % (mode, growth, lo, hi,
                    "yes" if abs(growth) < 256 else "**no**"))
    w("")

    # ---- parallel ----
    t = args.copy_seconds
    w("## 7. Parallel scaling")
    w("")
    w("A transfer with K additional disks; every copy and the root "
      "conversion take T = %g s (`sleep`). Wall time of `hxNbdMigTransfer` "
      "divided by T, against the same programs run by a shell script with "
      "`&` and `wait`." % t)
    w("")
    w("| K | library / T | shell / T | library / shell |")
    w("|---|---|---|---|")
    for p in res["parallel"]:
        lib, sh = p["runs"]["lib"], p["runs"]["shell"]
        w("| %d | %s | %s | %s |" % (
            p["k"], fmt_spread(spread([x / t for x in lib]), 3),
            fmt_spread(spread([x / t for x in sh]), 3),
            fmt_spread(spread(per_rep(sh, lib, lambda a, b: b / a)), 3)))
    w("")

    # ---- spawn ----
    w("## 8. Per-run overhead")
    w("")
    w("Runs per second of an empty program through the runner "
      "(`hxNbdMigInit` and `hxNbdMigRelease` with the removal: one run "
      "each), against `posix_spawn` and `waitpid` of the same program.")
    w("")
    w("| host | library runs/s | posix_spawn runs/s | library / posix_spawn |"
      + (" library / baseline |" if has_base else ""))
    w("|---|---|---|---|" + ("---|" if has_base else ""))
    for s in res["spawn"]:
        r = s["runs"]
        name = ("small" if s["touched_mib"] == 0
                else "%d MiB touched" % s["touched_mib"])
        row = "| %s | %.0f | %.0f | %s |" % (
            name, med(r["lib"]), med(r["posix"]),
            fmt_spread(spread(per_rep(r["posix"], r["lib"],
                                      lambda a, b: b / a))))
        if has_base:
            row += " %s |" % fmt_spread(spread(per_rep(
                r["base"], r["lib"], lambda a, b: b / a)))
        w(row)
    w("")

    # ---- migration ----
    w("## 9. Whole migration")
    w("")
    m = res["migration"]
    if not m["available"]:
        w("Not available: %s." % m["why"])
        w("")
        w(NEEDS_MIGRATION)
    else:
        r = m["runs"]
        w("The sample container with about %d MiB of data, migrated through "
          "the library (query, transfer, complete, release) and by a shell "
          "script running the same reference tools in the same order and "
          "parallelism%s; %d repetitions." % (
              m["mib"], ", and through the baseline library" if "base" in r
              else "", len(r["lib"])))
        w("")
        w("| library s | shell s | library / shell |" +
          (" baseline s | library / baseline |" if "base" in r else ""))
        w("|---|---|---|" + ("---|---|" if "base" in r else ""))
        row = "| %s | %s | %s |" % (
            fmt_spread(spread(r["lib"])), fmt_spread(spread(r["shell"])),
            fmt_spread(spread(per_rep(r["shell"], r["lib"],
                                      lambda a, b: b / a)), 3))
        if "base" in r:
            row += " %s | %s |" % (
                fmt_spread(spread(r["base"])),
                fmt_spread(spread(per_rep(r["base"], r["lib"],
                                          lambda a, b: b / a)), 3))
        w(row)
    w("")

    hist = os.path.join(HERE, "HISTORY.md")
    if os.path.exists(hist):
        with open(hist) as f:
            w(f.read().rstrip())
        w("")
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(L) + "\n")


LIMITS_RELAY = """What limits it: with one write per line the writer's \
write(2) and the wake-up it causes set the pace: a relay that keeps up is \
woken for every line (two context switches per line), while a relay that \
is slower per line finds many lines in the pipe at each read and so \
finishes sooner; that is why the CPU time (section 2) is the fairer \
measure of the relay's own cost there. With 64 KiB writes the relay is \
bound by its own work per line. With the `file` callback the host's \
write(2) per message dominates every relay."""

NEEDS_MIGRATION = """What it needs: the reference tools in `reference/` \
(`disksizer`, `xfer_snapshot`, `xfer`, `xfer_multidisk`, `dropsrc`), root \
(a private mount namespace puts them at the library's fixed paths and a \
private container store under `/var/lib/hxnbdmig`), `nbdkit` for the NBD \
servers on 127.0.0.1, `nbdcopy`, `mke2fs`; `bench/migration.sh` makes a \
sample container of the size asked for, serves its disks, migrates it \
through the library (`hxbench migrate`) and by a shell script running the \
same tools in the same order and parallelism, and repeats."""


# ---- plot ----

def plot(args, res, ts, out):
    gp = shutil.which("gnuplot")
    if gp is None:
        return False
    d = os.path.join(out, "data")
    os.makedirs(d, exist_ok=True)
    top = max(args.sizes)
    has_base = bool(args.baseline_lib)
    base_name = "baseline library (%s)" % args.baseline_rev if has_base else ""

    def dat(name, header, rows):
        with open(os.path.join(d, name), "w") as f:
            f.write("# " + header + "\n")
            for r in rows:
                f.write(" ".join(str(x) for x in r) + "\n")

    # Throughput against N: per variant min, median, max of lines/s.
    for s in ("block", "line"):
        rows = []
        for r in res["relay"]:
            if r["scenario"] != s:
                continue
            row = [r["n"]]
            for v in ("floor", "ideal", "lib", "base", "python"):
                xs = [r["n"] / x for x in field(r["runs"], v)] or [float("nan")]
                row += [min(xs), med(xs), max(xs)]
            rows.append(row)
        dat("relay_%s.dat" % s, "N then min med max lines/s of floor ideal "
            "lib base python", rows)

    # Before/after: each scenario's lines/s over the ideal relay's.
    rows = []
    for i, s in enumerate(("block", "xblock", "line", "block-file",
                           "line-file")):
        runs = find(res, s, top)
        row = [i, '"%s"' % TITLES[s].replace("64 KiB writes", "64 KiB")
               .replace(", ", "\\n").replace("one write per line", "line writes")]
        for v in ("lib", "base"):
            xs = speed(runs, v, "ideal") if runs.get(v) else [float("nan")]
            row += [min(xs), med(xs), max(xs)]
        rows.append(row)
    dat("before_after.dat", "i label lib(min med max) base(min med max), "
        "lines/s over the ideal relay's", rows)

    # Marker delay.
    rows = []
    i = 0
    for s, name in (("marker", "chatter"), ("idle", "pause")):
        runs = find(res, s)
        for v in ("lib", "base", "ideal"):
            if not runs.get(v):
                continue
            row = [i, '"%s\\n%s"' % (NAMES[v].replace(" library", ""), name)]
            for k in ("delay_p50_us", "delay_p99_us"):
                xs = field(runs, v, k)
                row += [min(xs), med(xs), max(xs)]
            rows.append(row)
            i += 1
    dat("delay.dat", "i label p50(min med max) p99(min med max) µs", rows)

    # Whole migration.
    m = res["migration"]
    rows = []
    if m["available"]:
        for i, (k, name, rgb) in enumerate((
                ("lib", "library (this tree)", 0x1f77b4),
                ("base", "baseline library", 0xff7f0e),
                ("shell", "shell script", 0x2ca02c))):
            if k in m["runs"]:
                xs = m["runs"][k]
                rows.append([i, '"%s"' % name, min(xs), med(xs), max(xs), rgb])
    dat("migration.dat", "i label min med max seconds", rows)

    # Parallel: wall / T.
    t = args.copy_seconds
    rows = []
    for p in res["parallel"]:
        row = [p["k"]]
        for how in ("lib", "shell"):
            xs = [x / t for x in p["runs"][how]]
            row += [min(xs), med(xs), max(xs)]
        rows.append(row)
    dat("parallel.dat", "K lib(min med max) shell(min med max), wall / T", rows)

    # Runs per second.
    rows = []
    for i, s in enumerate(res["spawn"]):
        name = "small host" if s["touched_mib"] == 0 else \
            "%d MiB host" % s["touched_mib"]
        row = [i, '"%s"' % name]
        for how in ("lib", "base", "posix"):
            xs = s["runs"].get(how) or [float("nan")]
            row += [min(xs), med(xs), max(xs)]
        rows.append(row)
    dat("spawn.dat", "i label lib base posix (min med max runs/s)", rows)

    # Instructions per line (the memory figures stay in the report).
    ins = res.get("instructions", {"available": False, "why": "not measured"})
    rows = []
    if ins["available"]:
        for i, mode in enumerate(("block", "xblock")):
            pl = ins["per_line"][mode]
            label = {"block": "plain lines", "xblock": "lines full of 'x'"}
            rows.append([i, '"%s"' % label[mode]] +
                        [pl.get(v, float("nan")) for v in ("lib", "base",
                                                            "ideal")])
    dat("instructions.dat", "i label lib base ideal", rows)

    missed = sum(1 for t in ts if not t.met)
    title = "libhxnbdmig benchmarks, %s run: %s" % (
        args.profile, "all targets met" if not missed else
        "%d of %d targets MISSED (see report.md)" % (missed, len(ts)))
    base_plot = (", \\\n     '' u 1:12:11:13 w yerrorlines lw 2 pt 6 lc rgb '#ff7f0e' "
                 "t '%s'" % base_name) if has_base else ""

    def relay_panel(s, what):
        f = "%s/relay_%s.dat" % (d, s)
        p = ("set title \"Relay throughput, %s (trivial callback)\"\n"
             "plot '%s' u 1:3:2:4 w yerrorlines lw 2 pt 7 lc rgb '#999999' "
             "t 'writer alone, no relay', \\\n"
             "     '' u 1:6:5:7 w yerrorlines lw 2 pt 5 lc rgb '#2ca02c' "
             "t 'ideal relay (C++)', \\\n"
             "     '' u 1:9:8:10 w yerrorlines lw 2 pt 7 lc rgb '#1f77b4' "
             "t 'library (this tree)'%s, \\\n"
             "     '' u 1:15:14:16 w yerrorlines lw 2 pt 9 lc rgb '#d62728' "
             "t 'Python relay'\n") % (what, f, base_plot)
        return p

    script = """set terminal pngcairo size 1800,1500 font ",11" noenhanced
set output '%(out)s/report.png'
set multiplot layout 3,3 title "%(title)s" font ",14"
set grid
set key top left box opaque reverse Left samplen 2 spacing 1.1 font ",9"
set bars 2
set offsets graph 0.06, graph 0.06, graph 0.12, graph 0.12

set logscale xy
set format x "%%.0s%%c"
set format y "%%.0s%%c"
set xlabel "lines N (log scale)"
set ylabel "lines per second (log scale)"
set key bottom right
%(relay_block)s
%(relay_line)s
unset logscale
set format x "%%g"
set format y "%%g"
set offsets 0, 0, graph 0.15, 0

set title "Before/after: lines per second / ideal relay's, N = %(top)s"
set style data histograms
set style histogram errorbars gap 1 lw 1.5
set style fill solid 0.7 border -1
set boxwidth 0.9
set xlabel ""
set ylabel "library / ideal relay (higher is better)"
set yrange [0:*]
set xtics font ",9"
set key top left
plot '%(d)s/before_after.dat' u 4:3:5:xtic(2) lc rgb '#1f77b4' t 'library (this tree)'%(base_hist)s, \\
     %(target)g w l dt 2 lw 2 lc rgb '#000000' t 'target for 64 KiB writes: %(target)g'

set title "Marker line to progress callback (min-max over repetitions)"
set ylabel "delay in µs (log scale)"
set logscale y
set yrange [*:*]
set key top left
plot '%(d)s/delay.dat' u 4:3:5:xtic(2) lc rgb '#9ecae1' t 'p50', \\
     '' u 7:6:8 lc rgb '#08519c' t 'p99', \\
     1000 w l dt 2 lw 2 lc rgb '#d62728' t 'p99 target: 1 ms'
unset logscale y

set title "Whole migration, %(mib)s MiB (min-max over repetitions)"
set ylabel "wall seconds"
set yrange [0:*]
%(migration)s

set title "Reads with 64 KiB writes: bytes per read"
set ylabel "bytes per read / 65536"
set yrange [0:1.15]
unset style data
set style data histograms
set style histogram clustered gap 1
set xtics ()
plot '%(d)s/reads.dat' u 3:xtic(2) lc rgb '#1f77b4' t 'mean bytes per read / 64 KiB', \\
     '' u 4 lc rgb '#ff7f0e' t 'share of reads that return 64 KiB'

set title "Transfer wall time / T (T = %(t)g s per copy)"
set style data linespoints
set xlabel "additional disks K"
set ylabel "wall time / T"
set yrange [0.95:*]
set xrange [-0.3:4.3]
set xtics 1
set key top left
plot '%(d)s/parallel.dat' u 1:3:2:4 w yerrorlines lw 2 pt 7 lc rgb '#1f77b4' t 'library', \\
     '' u 1:6:5:7 w yerrorlines lw 2 pt 5 lc rgb '#2ca02c' t 'shell, & and wait'
set xrange [*:*]

set title "Runs per second of an empty program"
set style data histograms
set style histogram errorbars gap 1 lw 1.5
set xlabel ""
set ylabel "runs per second (log scale)"
set logscale y
set yrange [1:*]
set key top right
set xtics ()
plot '%(d)s/spawn.dat' u 4:3:5:xtic(2) lc rgb '#1f77b4' t 'library (this tree)'%(base_spawn)s, \\
     '' u 10:9:11 lc rgb '#2ca02c' t 'posix_spawn'
unset logscale y

set title "Instructions per line, 64 KiB writes (callgrind)"
set style data histograms
set style histogram clustered gap 1
set ylabel "instructions per line"
set yrange [0:*]
set key top left
%(instructions)s
unset multiplot
"""
    # Reads: mean bytes per read and whole-block share, per relay.
    b = find(res, "block", top)
    rows = []
    for i, v in enumerate(("lib", "base", "ideal")):
        if b.get(v):
            reads = field(b, v, "reads")
            rows.append([i, '"%s"' % {"lib": "library", "base": "baseline",
                                      "ideal": "ideal relay"}[v],
                         top * 80 / med(reads) / 65536,
                         med([x / y for x, y in zip(field(b, v, "whole_reads"),
                                                    reads)])])
    dat("reads.dat", "i label bytes-per-read/65536 whole-share", rows)
    if m["available"]:
        migration = ("set style data boxerrorbars\nset xrange [-0.6:2.6]\n"
                     "set xtics ()\nunset key\n"
                     "plot '%s/migration.dat' u 1:4:3:5:(0.6):6:xtic(2) "
                     "lc rgb variable notitle\nset key\nset xrange [*:*]"
                     % d)
    else:
        migration = ("set label 1 'not measured: %s' at graph 0.5, graph 0.5 "
                     "center\nplot [0:1] [0:1] NaN notitle\nunset label 1"
                     % m["why"].replace("'", ""))
    if ins["available"]:
        instructions = (
            "plot '%s/instructions.dat' u 3:xtic(2) lc rgb '#1f77b4' "
            "t 'library (this tree)'%s, \\\n     '' u 5 lc rgb '#2ca02c' "
            "t 'ideal relay (C++)'" % (d, (", '' u 4 lc rgb '#ff7f0e' t '%s'"
                                           % base_name) if has_base else ""))
    else:
        instructions = ("set label 2 'not measured: %s' at graph 0.5, graph "
                        "0.5 center\nplot [0:1] [0:1] NaN notitle\n"
                        "unset label 2" % ins["why"].replace("'", ""))
    script = script % {
        "out": out, "d": d, "t": t, "top": "{:,}".format(top), "title": title,
        "target": 0.8, "mib": m.get("mib", "?"),
        "relay_block": relay_panel("block", "64 KiB writes"),
        "relay_line": relay_panel("line", "one write per line"),
        "base_hist": (", \\\n     '' u 7:6:8 lc rgb '#ff7f0e' t '%s'" % base_name)
        if has_base else "",
        "base_spawn": (", \\\n     '' u 7:6:8 lc rgb '#ff7f0e' t '%s'" % base_name)
        if has_base else "",
        "migration": migration,
        "instructions": instructions,
    }
    with open(os.path.join(d, "plot.gp"), "w") as f:
        f.write(script)
    subprocess.run([gp, os.path.join(d, "plot.gp")], check=True)
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--baseline-lib")
    ap.add_argument("--baseline-rev")
    ap.add_argument("--replot", action="store_true",
                    help="only remake report, plot and summary from "
                    "OUT/results.json")
    args = ap.parse_args()
    if args.quick:
        args.profile = "quick"
        args.sizes = [10**4, 10**5]
        args.memory_sizes = [10**4, 10**5, 10**6]
        args.reps = 3
        args.marker_lines = 20000
        args.idle_markers = 200
        args.copy_seconds = 0.2
        args.reps_spawn = 2
        args.spawn_seconds = 0.2
        args.big_host_mib = 512
        args.reps_migration = 1
        args.migration_mib = 192
        args.instr_lines = [5000, 15000]
    else:
        args.profile = "full" if args.full else "default"
        args.sizes = [10**4, 10**5, 10**6] + ([10**7] if args.full else [])
        args.memory_sizes = [10**4, 10**5, 10**6, 10**7]
        args.reps = 5
        args.marker_lines = 100000
        args.idle_markers = 1000
        args.copy_seconds = 0.5
        args.reps_spawn = 3
        args.spawn_seconds = 1.0
        args.big_host_mib = 2048
        args.reps_migration = 3
        args.migration_mib = 512
        args.instr_lines = [10**4, 10**5]
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    if args.replot:
        with open(os.path.join(out, "results.json")) as f:
            res = json.load(f)
        for k, v in res["settings"].items():
            setattr(args, k, v)
    else:
        b = Bench(args)
        load0 = os.getloadavg()[0]
        try:
            res = {"relay": b.relay(), "memory": b.memory(),
                   "parallel": b.parallel(), "spawn": b.spawn(),
                   "instructions": b.instructions(),
                   "migration": b.migration(), "settings": vars(args)}
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
            sys.exit("bench: %s" % e)
        finally:
            b.cleanup()
        res["load"] = "%.1f, %.1f" % (load0, os.getloadavg()[0])
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump(res, f, indent=1)
    ts = targets(args, res)
    report(args, res, ts, out)
    if not plot(args, res, ts, out):
        print("bench: gnuplot is missing: no plot", file=sys.stderr)
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(summary_line(ts) + "\n")
    print("bench: report in %s/report.md (%.0f s)" %
          (out, time.monotonic() - START), file=sys.stderr)


main()
