#!/usr/bin/env python3
"""The whole migration's figures (bench/whole-migration.sh's DIR):

    bench/migration-report.py DIR

reads DIR/migration.tsv and the host command's logs beside it, writes
DIR/migration.md (the migrations cold and warm, before and after, against
the raw copy of the container's bytes; the stages and the boot stage's
parts) and DIR/migration-summary.txt (the targets, met or MISSED), and
prints the summary."""

import csv
import re
import statistics
import sys
from pathlib import Path

STAMP = re.compile(r"^\[ *([0-9.]+)s\] (?:INFO|ERROR) +nbdmig\[\d+\] (.*)$")

# The stages, each from the line that starts it to the line that starts
# the next.
STAGES = [
    ("snapshot", "Migration started", "xfermig: Checking packages availability"),
    ("checking packages", "xfermig: Checking packages availability", "xfermig: Connecting to NBD"),
    ("connecting to NBD", "xfermig: Connecting to NBD", "xfermig: Writing GRUB to NBD"),
    ("partition table and GRUB", "xfermig: Writing GRUB to NBD", "xfermig: Copying data"),
    ("copying data", "xfermig: Copying data", "xfermig: Installing packages"),
    ("installing packages, configuring the guest", "xfermig: Installing packages", "xfermig: Unmounting NBD"),
    ("unmounting, flushing", "xfermig: Unmounting NBD", "Migration finished"),
]


def lines_of(log):
    out = []
    for line in log.read_text(errors="replace").splitlines():
        m = STAMP.match(line)
        if m:
            out.append((float(m.group(1)), m.group(2)))
    return out


def at(lines, text):
    for t, msg in lines:
        if msg.startswith(text):
            return t
    return None


def parts(log, initramfs):
    """The stages' seconds, and the boot stage's parts: the first
    packages, the kernel package without its initramfs, the initramfs,
    and the rest of the stage (the guest's configuration, GRUB's files)."""
    lines = lines_of(log)
    got = {}
    for name, a, b in STAGES:
        ta, tb = at(lines, a), at(lines, b)
        if ta is not None and tb is not None:
            got[name] = tb - ta
    first = kernel = end = None
    from_set = None
    for i, (t, msg) in enumerate(lines):
        if msg.startswith("xfer: installing linux-image"):
            kernel = t
            end = next((u for u, _ in lines[i + 1:]), None)
        elif msg.startswith("xfer: installing ") and first is None:
            first = t
        elif msg.startswith("xfer: initramfs of kernel ") and " from boot set " in msg and i > 0:
            # The boot set's initrd put into the guest, after the line
            # before it (the packages added, or the set's build ended).
            from_set = t - lines[i - 1][0]
    stage_end = at(lines, "xfermig: Unmounting NBD")
    if first is not None and kernel is not None:
        got["boot: first packages (initramfs-tools, udev, GRUB's, ...)"] = kernel - first
    if kernel is not None and end is not None:
        if from_set is not None:
            got["boot: kernel package, without its initramfs"] = end - kernel
            got["boot: initramfs"] = from_set
        else:
            ini = initramfs if initramfs is not None else 0.0
            got["boot: kernel package, without its initramfs"] = end - kernel - ini
            if initramfs is not None:
                got["boot: initramfs"] = initramfs
        if stage_end is not None:
            got["boot: configuring the guest, GRUB's files"] = stage_end - end
    return got


def bootset_build(log):
    """Seconds from the start of a boot set's build to its end, when the
    migration built one."""
    lines = lines_of(log)
    a = at(lines, "xfer: preparing the boot set")
    b = next((t for t, msg in lines if msg.startswith("xfer: boot set ") and msg.endswith(" prepared")), None)
    return b - a if a is not None and b is not None else None


def fmt(values, digits=1):
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def main():
    d = Path(sys.argv[1])
    rows = list(csv.DictReader((d / "migration.tsv").open(), delimiter="\t"))
    rows = [r for r in rows if r["rep"] != "warmup"]
    variants = ["raw", "base-cold", "base-warm", "new-cold", "new-warm"]
    secs = {v: [float(r["seconds"]) for r in rows if r["variant"] == v] for v in variants}
    byts = {v: [int(r["bytes"]) for r in rows if r["variant"] == v] for v in variants}
    stage = {}
    initrd = {}
    builds = {}
    for r in rows:
        v = r["variant"]
        if v == "raw":
            continue
        ini = float(r["initramfs"]) if r["initramfs"] else None
        for k, s in parts(d / f"{v}-{r['rep']}.log", ini).items():
            stage.setdefault(k, {}).setdefault(v, []).append(s)
        if r["initrd"]:
            initrd.setdefault(v, []).append(int(r["initrd"]) / 1048576)
        b = bootset_build(d / f"{v}-{r['rep']}.log")
        if b is not None:
            builds.setdefault(v, []).append(b)

    raw = statistics.median(secs["raw"])
    warm = statistics.median(secs["new-warm"])
    limit = 2 * raw + 5
    out = ["", "## A whole migration of the demo's container", ""]
    out.append(
        f"The sample container of `tests/e2e/debian-container` ({statistics.median(byts['raw']) / 1e6:.0f} MB: "
        "its tree's used blocks and its two disk images) migrated by `hxnbdmig migrate` as `e2e.migrate` "
        "runs it, from \"Migration started\" to \"Migration finished\"; cold with an empty package cache "
        "(the boot packages fetched from the container's sources), warm with the cache full; before "
        "(the baseline tree) and after (this tree); the raw copy is `nbdcopy --flush` of the container's "
        f"bytes to the same kind of server. Seconds, median (min–max) of {len(secs['raw'])} repetitions in "
        "rotated order."
    )
    out += ["", "| variant | before | after |", "|---|---|---|"]
    out.append(f"| raw copy of the container's bytes | {fmt(secs['raw'], 2)} | |")
    out.append(f"| cold | {fmt(secs['base-cold'])} | {fmt(secs['new-cold'])} |")
    out.append(f"| warm | {fmt(secs['base-warm'])} | {fmt(secs['new-warm'])} |")
    out.append(f"| initrd, MiB | {fmt(initrd.get('base-warm', []))} | {fmt(initrd.get('new-warm', []))} |")
    out += ["", "The stages (warm, and the boot stage's parts):", "", "| stage | before | after |", "|---|---|---|"]
    for k, per in stage.items():
        out.append(f"| {k} | {fmt(per.get('base-warm', []))} | {fmt(per.get('new-warm', []))} |")
    if builds.get("new-cold"):
        out += [
            "",
            f"The cold migrations built the boot set in {fmt(builds['new-cold'])} s, in the background "
            "while the disk was written; the warm ones took it from the cache.",
        ]
    summary = []
    if warm <= limit:
        summary.append(f"whole migration warm: {warm:.1f} s, at most 2 x raw ({raw:.2f} s) + 5 s = {limit:.1f} s: met")
    else:
        # Why: the stages that take the most of the warm migration.
        warm_parts = {
            k: statistics.median(per["new-warm"])
            for k, per in stage.items()
            if per.get("new-warm") and not k.startswith("boot: ")
        }
        top = sorted(warm_parts.items(), key=lambda kv: -kv[1])[:2]
        why = " and ".join(f"{k} ({v:.1f} s)" for k, v in top)
        summary.append(
            f"whole migration warm: {warm:.1f} s against 2 x raw ({raw:.2f} s) + 5 s = {limit:.1f} s: "
            f"MISSED by {warm - limit:.1f} s, most of it {why}"
        )
    cold, base_cold = statistics.median(secs["new-cold"]), statistics.median(secs["base-cold"])
    summary.append(
        f"whole migration cold: {cold:.1f} s against {base_cold:.1f} s before: "
        + ("met" if cold <= base_cold else f"MISSED by {cold - base_cold:.1f} s")
    )
    out += ["", *[f"- {s}" for s in summary], ""]
    (d / "migration.md").write_text("\n".join(out) + "\n")
    (d / "migration-summary.txt").write_text("; ".join(summary) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
