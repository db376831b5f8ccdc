#!/bin/sh
# The shared object exports exactly the six entry points, all in the one
# version node, and carries the soname hosts load it by.
set -eu
lib=$1
# Further libraries the build may add (the sanitizer runtimes), as a
# shell pattern such as "libasan.so.*|libubsan.so.*".
extra=${2:-}
expected='hxNbdMigComplete@@HXNBDMIG_0
hxNbdMigInit@@HXNBDMIG_0
hxNbdMigQueryDiskInfo@@HXNBDMIG_0
hxNbdMigRelease@@HXNBDMIG_0
hxNbdMigSupportFormatted@@HXNBDMIG_0
hxNbdMigTransfer@@HXNBDMIG_0'
# Every defined dynamic symbol but the version node's own.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ:" >&2
    printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$actual" >&2
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libhxnbdmig.so.0" ]; then
    echo "soname is '$soname', not libhxnbdmig.so.0" >&2
    exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort | tr '\n' ' ')
for n in $needed; do
    case $n in
    libc.so.6 | libstdc++.so.6 | libgcc_s.so.1 | libm.so.6) ;;
    *)
        if [ -n "$extra" ] && eval "case \$n in $extra) true ;; *) false ;; esac"; then
            continue
        fi
        echo "unexpected dependency: $n" >&2; exit 1 ;;
    esac
done
echo "exports, soname and dependencies as expected"
