#!/usr/bin/env python3
"""copy-report.py DIR: the copy benchmark's figures from DIR/copy.tsv
(bench/copy-stage.sh): DIR/copy.md (tables and verdicts), DIR/copy.dat
and DIR/copy.png (time against size, gnuplot) and DIR/copy-summary.txt
(one line). The target: the copy stage at the largest size takes at most
1/0.6 of the raw copy's time (raw / stage at least 0.6); every copy of
this tree checks clean and has the source's manifest."""
import collections
import os
import statistics
import subprocess
import sys

TARGET = 0.6
NAMES = {"raw": "nbdcopy (raw)", "main": "copy stage before (tar)",
         "single": "treecopy, 1 stream", "parallel": "treecopy, parallel"}


def main():
    d = sys.argv[1]
    rows = []
    with open(os.path.join(d, "copy.tsv")) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            rows.append(dict(zip(head, line.rstrip("\n").split("\t"))))
    t = collections.defaultdict(list)
    checks = collections.defaultdict(list)
    for r in rows:
        k = (int(r["mib"]), int(r["factor"]), r["variant"])
        t[k].append(float(r["seconds"]))
        if r["variant"] != "raw":
            checks[k].append((r["e2fsck"], r["manifest"]))
    sizes = sorted({k[0] for k in t})
    reps = {}
    for r in rows:
        reps.setdefault((int(r["mib"]), int(r["factor"]), r["rep"]), {})[r["variant"]] = float(r["seconds"])

    def fmt(v):
        v = sorted(v)
        return "%.2f (%.2f–%.2f)" % (statistics.median(v), v[0], v[-1])

    out = ["## The copy stage against the raw copy", "",
           "Seconds, median (min–max) of %d repetitions, variants in rotated order;"
           " each copy to a new nbdkit memory server." % max(len(v) for v in t.values()), ""]
    out.append("| MiB | files | " + " | ".join(NAMES[v] for v in NAMES) + " | raw / parallel | raw / before |")
    out.append("|---|---|" + "---|" * (len(NAMES) + 2))
    for m in sizes:
        for fac in (1, 10):
            if (m, fac, "raw") not in t:
                continue
            ratio = sorted(x["raw"] / x["parallel"] for (mm, ff, _), x in reps.items()
                           if mm == m and ff == fac and "parallel" in x)
            rbase = sorted(x["raw"] / x["main"] for (mm, ff, _), x in reps.items()
                           if mm == m and ff == fac and "main" in x)
            out.append("| %d | x%d | " % (m, fac) + " | ".join(
                fmt(t[(m, fac, v)]) if (m, fac, v) in t else "-" for v in NAMES) +
                " | %.2f (%.2f–%.2f) | %.2f |" % (statistics.median(ratio), ratio[0], ratio[-1],
                                                 statistics.median(rbase)))
    out += ["", "### Correctness of every copy (e2fsck -fn, manifest against the source)", ""]
    bad_new = []
    for v in ("main", "single", "parallel"):
        res = [c for k, cs in checks.items() if k[2] == v for c in cs]
        clean = sum(1 for e, _ in res if e == "clean")
        same = sum(1 for _, m in res if m == "same")
        diffs = sorted({m for _, m in res if m != "same"})
        out.append("- %s: e2fsck clean %d of %d, manifest identical %d of %d%s" % (
            NAMES[v], clean, len(res), same, len(res),
            ("; " + "; ".join(diffs[:3])) if diffs else ""))
        if v != "main" and (clean != len(res) or same != len(res)):
            bad_new.append(v)
    big = sizes[-1]
    ratios = sorted(x["raw"] / x["parallel"] for (mm, ff, _), x in reps.items()
                    if mm == big and ff == 1 and "parallel" in x)
    med = statistics.median(ratios)
    verdict = "met" if med >= TARGET else "MISSED by %.2f" % (TARGET - med)
    out += ["", "### Target", "",
            "raw copy / copy stage at %d MiB: %.2f (%.2f–%.2f), target at least %.1f: %s" % (
                big, med, ratios[0], ratios[-1], TARGET, verdict),
            "correctness of the new copy: %s" % ("every copy identical" if not bad_new else
                                                 "FAILED for " + ", ".join(bad_new))]
    with open(os.path.join(d, "copy.dat"), "w") as f:
        f.write("# MiB " + " ".join("%s_x%d" % (v, fac) for fac in (1, 10) for v in NAMES) + "\n")
        for m in sizes:
            f.write("%d " % m + " ".join(
                "%.3f" % statistics.median(t[(m, fac, v)]) if (m, fac, v) in t else "NaN"
                for fac in (1, 10) for v in NAMES) + "\n")
    plot = []
    col = 2
    for fac in (1, 10):
        for v in NAMES:
            plot.append("'%s' using 1:%d with linespoints title '%s%s'" % (
                os.path.join(d, "copy.dat"), col, NAMES[v], "" if fac == 1 else ", 10x files"))
            col += 1
    script = ("set terminal png size 900,600\nset output '%s'\n"
              "set xlabel 'MiB of file data'\nset ylabel 'seconds'\nset key left top\n"
              "set title 'Copy stage and raw copy: time against bytes and files'\n"
              "plot %s\n") % (os.path.join(d, "copy.png"), ", ".join(plot))
    try:
        subprocess.run(["gnuplot"], input=script.encode(), check=True)
        out += ["", "Plot: copy.png (time against MiB; solid series the mix, '10x files' the"
                " same bytes in ten times the files)."]
    except (OSError, subprocess.CalledProcessError) as e:
        out += ["", "No plot: gnuplot failed (%s)." % e]
    with open(os.path.join(d, "copy.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    with open(os.path.join(d, "copy-summary.txt"), "w") as f:
        f.write("copy stage: raw/stage %.2f at %d MiB (target 0.6: %s), new copy %s\n" % (
            med, big, verdict, "correct" if not bad_new else "WRONG"))
    print("\n".join(out))


main()
