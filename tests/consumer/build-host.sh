#!/bin/sh
# Builds examples/minimal-host.c against an installed libhxnbdmig, the way a
# host developer would.
#
#   build-host.sh pkg-config|find_package EXAMPLES_DIR OUT_DIR [PREFIX]
#
# Without PREFIX the library is taken from the system (an installed
# package); with it, from that install prefix only.  The program lands in
# OUT_DIR/minimal-host.
set -eu
how=$1 examples=$2 out=$3 prefix=${4:-}

rm -rf "$out"
mkdir -p "$out"
case $how in
pkg-config)
    if [ -n "$prefix" ]; then
        pc=$(find "$prefix" -name hxnbdmig.pc)
        PKG_CONFIG_PATH=$(dirname "$pc")
        export PKG_CONFIG_PATH
    fi
    flags=$(pkg-config --cflags --libs hxnbdmig)
    echo "pkg-config --cflags --libs hxnbdmig: $flags"
    # shellcheck disable=SC2086 # the flags are separate words
    cc -std=c11 -Wall -Wextra -Werror "$examples/minimal-host.c" $flags \
        -o "$out/minimal-host"
    ;;
find_package)
    set -- -S "$examples" -B "$out/build" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror"
    if [ -n "$prefix" ]; then
        set -- "$@" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    fi
    cmake "$@"
    cmake --build "$out/build"
    cp "$out/build/minimal-host" "$out/minimal-host"
    ;;
*)
    echo "usage: $0 pkg-config|find_package EXAMPLES_DIR OUT_DIR [PREFIX]" >&2
    exit 2
    ;;
esac
echo "PASS: built $out/minimal-host through $how"
