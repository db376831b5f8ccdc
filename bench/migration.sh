#!/usr/bin/env bash
# The whole-migration benchmark: a sample container with about MIB MiB of
# data, migrated onto NBD servers on 127.0.0.1, once through the library
# (hxbench migrate: query, transfer, complete, release) and once by a shell
# script that runs the same reference tools in the same order and with the
# same parallelism; REPS times each, interleaved, after one warm-up of each.
# With --baseline-lib LIB, a third migration of each repetition goes
# through that build of the library.
#
#   bench/migration.sh --build BUILD [--reps REPS] [--mib MIB]
#                      [--reference DIR] [--baseline-lib LIB]
#
# Prints one "lib=SECONDS shell=SECONDS [base=SECONDS]" line per
# repetition.  When it cannot run here it prints "unavailable REASON" and
# exits with status 3.
#
# Runs as root in a private mount namespace: overlays put the reference
# tools at the library's fixed paths and give the container store under
# /var/lib/hxnbdmig its own empty directory, so nothing outside the
# namespace changes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC2034 # read by common.sh
self=bench/migration.sh
. "$here/common.sh"
build='' reps=3 mib=1024 reference=$here/../reference baseline=
while (($#)); do
  case $1 in
  --build) build=$2; shift ;;
  --reps) reps=$2; shift ;;
  --mib) mib=$2; shift ;;
  --reference) reference=$2; shift ;;
  --baseline-lib) baseline=$2; shift ;;
  --inside) inside=1 ;;
  *) die "usage: bench/migration.sh --build BUILD [--reps N] [--mib MIB] [--reference DIR] [--baseline-lib LIB]" ;;
  esac
  shift
done
build=$(cd "$build" && pwd)

unavailable() {
  echo "unavailable $*"
  exit 3
}

if [[ -z ${inside:-} ]]; then
  [[ -d $reference ]] || unavailable "reference/ is not in this tree"
  for t in disksizer xfer_snapshot xfer xfer_multidisk dropsrc; do
    [[ -x $reference/$t ]] || unavailable "reference/$t is missing"
  done
  # The reference conversion makes a bootable disk: it refuses a tree that
  # is no Debian system and installs a kernel and a boot loader into the
  # guest, which would make the package installation, not the library or
  # the copies, the figure measured here. The benchmark's container of
  # plain files therefore cannot be migrated by these tools any more.
  [[ -f $reference/common.sh ]] && grep -q 'xfermig: Installing packages' "$reference/xfer" &&
    unavailable "the reference conversion now installs a kernel and a boot loader into a Debian guest; its cost is measured by the boot test and docs/conversion.md, not here"
  [[ $(id -u) == 0 ]] || unavailable "it needs root for its private mount namespace"
  for c in nbdkit nbdcopy nbdinfo mke2fs debugfs unshare; do
    command -v "$c" >/dev/null 2>&1 || unavailable "$c is not installed"
  done
  exec unshare --mount --propagation private -- "$0" --inside --build "$build" \
    --reps "$reps" --mib "$mib" --reference "$(cd "$reference" && pwd)" \
    ${baseline:+--baseline-lib "$baseline"}
fi

# ---- inside the namespace ----

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hxbench-migration-XXXXXX")
servers=()
cleanup() {
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf -- "$tmp"
}
trap cleanup EXIT

overlay() { # DIR: an overlay of DIR whose changes live in $tmp
  local name=${1//\//_}
  mkdir -p "$tmp/ov/$name/upper" "$tmp/ov/$name/work"
  mount -t overlay overlay \
    -o "lowerdir=$1,upperdir=$tmp/ov/$name/upper,workdir=$tmp/ov/$name/work" "$1"
}
overlay /usr/bin
overlay /usr/share
overlay /var/lib
install -m 0755 "$reference/disksizer" /usr/bin/disksizer
mkdir -p /usr/share/libhxnbdmig
for t in xfer_snapshot xfer xfer_multidisk dropsrc; do
  install -m 0755 "$reference/$t" /usr/share/libhxnbdmig/$t
done

# The sample container: a root tree of many files (random data, so that
# nothing compresses) and two additional disk images; a third of the data
# each.
ctid=4242
store=/var/lib/hxnbdmig/containers/$ctid
mkdir -p "$store/root/etc" "$store/root/srv" "$store/disks"
echo "sample" >"$store/root/etc/hostname"
third=$((mib / 3))
for i in $(seq 1 "$third"); do
  head -c 1048576 /dev/urandom >"$store/root/srv/file$i"
done
disks=("{0000aaaa-0000-4000-8000-000000000001}" "{0000aaaa-0000-4000-8000-000000000002}")
for u in "${disks[@]}"; do
  head -c $((third * 1048576)) /dev/urandom >"$store/disks/$u"
done
root_kib=$((mib * 2 * 1024 + 65536))
echo "$root_kib" >"$store/disksize"

# One memory-backed NBD server per disk, root disk first.
port=$((20000 + RANDOM % 20000))
sizes=("$((root_kib * 1024))")
for u in "${disks[@]}"; do sizes+=("$((third * 1048576))"); done
for i in "${!sizes[@]}"; do
  nbdkit --foreground --exit-with-parent -i 127.0.0.1 -p $((port + i)) \
    memory "size=${sizes[$i]}" >"$tmp/nbdkit$i.log" 2>&1 &
  servers+=($!)
done
for i in "${!sizes[@]}"; do
  for _ in $(seq 1 100); do
    nbdinfo --size "nbd://127.0.0.1:$((port + i))" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

# The same tools in the same order and parallelism as the library.
cat >"$tmp/by-shell.sh" <<EOF
#!/bin/sh
set -e
ctid=$ctid
port=$port
summary=\$(/usr/bin/disksizer \$ctid --disk)
listing=\$(/usr/bin/disksizer \$ctid --multidisk)
needed=\$(echo "\$summary" | cut -d: -f3)
snap="{\$(cat /proc/sys/kernel/random/uuid)}"
/usr/share/libhxnbdmig/xfer_snapshot "\$snap" \$ctid
pids=
i=1
for entry in \$(echo "\$listing" | tr -d ' '); do
  uuid=\${entry%%:*}
  kib=\${entry#*:}
  /usr/share/libhxnbdmig/xfer_multidisk -d 1 --size "\$kib" --uuid "\$uuid" \\
    --snapuuid "\$snap" \$ctid 127.0.0.1:\$((port + i)) &
  pids="\$pids \$!"
  i=\$((i + 1))
done
status=0
/usr/share/libhxnbdmig/xfer -d 1 --size "\$needed" --snapuuid "\$snap" \$ctid 127.0.0.1:\$port || status=1
for p in \$pids; do wait \$p || status=1; done
/usr/share/libhxnbdmig/xfer_snapshot -r "\$snap" \$ctid
exit \$status
EOF
chmod +x "$tmp/by-shell.sh"

by_library() { # [LIB]: the library built with hxbench, or LIB
  HXBENCH_LIBRARY=${1:-} "$build/bench/hxbench" migrate lib "$ctid" "$port" |
    sed -n 's/^seconds=\([^ ]*\).*/\1/p'
}
by_shell() {
  local t0 t1
  t0=$(date +%s.%N)
  "$tmp/by-shell.sh" >"$tmp/shell.log" 2>&1 ||
    die "the shell migration failed: $(tail -1 "$tmp/shell.log")"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

by_library >/dev/null
by_shell >/dev/null
[[ -z $baseline ]] || by_library "$baseline" >/dev/null
for _ in $(seq 1 "$reps"); do
  lib=$(by_library)
  [[ -n $lib ]] || die "the library migration failed"
  sh=$(by_shell)
  line="lib=$lib shell=$sh"
  if [[ -n $baseline ]]; then
    base=$(by_library "$baseline")
    [[ -n $base ]] || die "the baseline library's migration failed"
    line+=" base=$base"
  fi
  echo "$line"
done
