#!/bin/sh
# Runs a built minimal host against fixture programs and checks what it did.
#
#   run-host.sh HOST [LIBDIR]
#
# The library runs its calculator and scripts from fixed paths, so the
# fixtures are put at exactly those paths inside a private mount namespace:
# a bind mount over a path that exists, or a read-only overlay of the
# parent directory for one that does not.  Nothing outside the namespace
# changes.  That needs root; without it the script exits 77 (skipped).
#
# LIBDIR, when given, is where the host must find libhxnbdmig.so.0 (it is
# put first on LD_LIBRARY_PATH and the resolved path is checked).
#
# The fixtures: disksizer prints "disksizer: 1:2:3" for --disk and nothing
# for --multidisk; the scripts exit 0, xfer after printing a marker line.
# Every program appends its command line to a call log, which must show
# the whole calling order.
set -eu

host=$1
libdir=${2:-}
ctid=4242

skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root for a private mount namespace"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed"
unshare --mount --propagation private true 2>/dev/null ||
    skip "no private mount namespace here"

if [ -n "$libdir" ]; then
    LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    export LD_LIBRARY_PATH
    found=$(ldd "$host" | awk '$1 == "libhxnbdmig.so.0" { print $3 }')
    if [ "$(dirname "$found")" != "$libdir" ]; then
        echo "FAIL: $host resolves libhxnbdmig.so.0 to '$found', not in $libdir"
        exit 1
    fi
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
calls=$tmp/calls
mkdir -p "$tmp/bin" "$tmp/share/libhxnbdmig"

cat >"$tmp/bin/disksizer" <<EOF
#!/bin/sh
echo "\$0 \$*" >>$calls
case "\$2" in
--disk) echo "disksizer: 1:2:3" ;;
esac
exit 0
EOF
for s in xfer_snapshot xfer_multidisk xfer dropsrc; do
    cat >"$tmp/share/libhxnbdmig/$s" <<EOF
#!/bin/sh
echo "\$0 \$*" >>$calls
[ "\${0##*/}" = xfer ] && echo "xfermig: Connecting to NBD"
exit 0
EOF
done
chmod 755 "$tmp/bin/disksizer" "$tmp/share/libhxnbdmig/"*

# Inside the namespace: put the fixtures in place, then run the host.
cat >"$tmp/enter" <<'EOF'
#!/bin/sh
set -eu
tmp=$1; shift
if [ -e /usr/bin/disksizer ]; then
    mount --bind "$tmp/bin/disksizer" /usr/bin/disksizer
else
    mount -t overlay overlay -o "lowerdir=$tmp/bin:/usr/bin" /usr/bin
fi
if [ -d /usr/share/libhxnbdmig ]; then
    mount --bind "$tmp/share/libhxnbdmig" /usr/share/libhxnbdmig
else
    mount -t overlay overlay -o "lowerdir=$tmp/share:/usr/share" /usr/share
fi
exec "$@"
EOF
chmod 755 "$tmp/enter"

# The fixtures must be in place; a failed mount is a skip, not a result.
if ! unshare --mount --propagation private "$tmp/enter" "$tmp" \
        test -x /usr/share/libhxnbdmig/xfer 2>"$tmp/mount.err"; then
    cat "$tmp/mount.err"
    skip "cannot mount the fixture programs"
fi

rc=0
unshare --mount --propagation private "$tmp/enter" "$tmp" \
    "$host" "$ctid" 127.0.0.1 10809 --remove >"$tmp/out" 2>&1 || rc=$?
cat "$tmp/out"

fail=0
check() { # check DESCRIPTION FIXED-STRING
    if ! grep -qF -- "$2" "$tmp/out"; then
        echo "FAIL: $1: no line with '$2'"
        fail=1
    fi
}
[ "$rc" = 0 ] || { echo "FAIL: host exit status $rc"; fail=1; }
check "first message" "info: nbdmig[$ctid] migration context created [hxNbdMigInit"
check "query stage" "stage: SrcQuery (1)"
check "root disk" "disk 1: size 3072 srcUsed 1024 dstUsed 2048 -> 127.0.0.1:10809"
check "transfer start" "info: nbdmig[$ctid] Migration started"
check "snapshot stage" "stage: Connect (2)"
check "marker line" "stage: DstMount (5)"
check "transfer end" "info: nbdmig[$ctid] Migration finished"
check "transfer result" "transfer: succeeded"
check "removal" "info: nbdmig[$ctid] Removing container..."
check "release" "info: nbdmig[$ctid] migration context released"
check "last stage" "stage: Disconnect (11)"
if grep -q '^error:' "$tmp/out"; then
    echo "FAIL: the library logged errors"
    fail=1
fi

# The snapshot UUID is new each time: compare it as a placeholder, but
# check that one UUID names the snapshot throughout.
uuids=$(grep -o '{[0-9a-f-]\{36\}}' "$calls" | sort -u | wc -l)
[ "$uuids" = 1 ] || { echo "FAIL: $uuids snapshot UUIDs in the call log"; fail=1; }
sed 's/{[0-9a-f-]\{36\}}/{SNAP}/g' "$calls" >"$tmp/calls.seen"
cat >"$tmp/calls.expected" <<EOF
/usr/bin/disksizer $ctid --disk
/usr/bin/disksizer $ctid --multidisk
/usr/share/libhxnbdmig/xfer_snapshot {SNAP} $ctid
/usr/share/libhxnbdmig/xfer -d 1 --size 2 --snapuuid {SNAP} $ctid 127.0.0.1:10809
/usr/share/libhxnbdmig/xfer_snapshot -r {SNAP} $ctid
/usr/share/libhxnbdmig/dropsrc $ctid
EOF
if ! diff -u "$tmp/calls.expected" "$tmp/calls.seen"; then
    echo "FAIL: the programs were not run in the expected order"
    fail=1
fi

[ "$fail" = 0 ] && echo "PASS: $host"
exit "$fail"
