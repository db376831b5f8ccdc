# shellcheck shell=bash
# Shared helpers of the tree copier's tests, sourced by each case:
#
#   . "$(dirname "$0")/lib.sh"
#   tc_setup TREECOPY
#
# Each case gets a scratch ext4 file system of its own, loop-mounted with
# noatime (so that reading a tree leaves its access times as they were),
# which has what the copy must keep: extended attributes, ACLs, inode
# flags and holes. Exit status: 0 passed, 1 failed, 77 skipped.
# Functions here are called indirectly (on_exit).
# shellcheck disable=SC2317
set -euo pipefail
export LC_ALL=C

TC_NAME=${TC_NAME:-${0##*/}}
TC_NAME=${TC_NAME%.sh}

say() { echo "$TC_NAME: $*"; }
die() {
    echo "$TC_NAME: $*" >&2
    exit 1
}
skip() {
    echo "$TC_NAME: skipped: $*"
    exit 77
}

TC_CLEANUPS=()
on_exit() { TC_CLEANUPS+=("$(printf '%q ' "$@")"); }
tc_cleanup() {
    local rc=$? i
    trap - EXIT
    for ((i = ${#TC_CLEANUPS[@]} - 1; i >= 0; i--)); do
        eval "${TC_CLEANUPS[i]}" >/dev/null 2>&1 || true
    done
    exit $rc
}
trap tc_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# tc_setup TREECOPY: sets treecopy, tmp and scratch (the mounted file
# system), or skips.
tc_setup() {
    treecopy=${1:?$TC_NAME: no treecopy given}
    [[ -x $treecopy ]] || die "no treecopy at $treecopy"
    [[ $(id -u) == 0 ]] || skip "needs root (owners, devices, a loop mount)"
    local c
    for c in mke2fs mount getfattr setfattr setfacl lsattr chattr setcap sha256sum perl; do
        command -v "$c" >/dev/null 2>&1 ||
            skip "$c is not installed (packages: e2fsprogs attr acl libcap2-bin coreutils perl)"
    done
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/treecopy-test.XXXXXX")
    on_exit rm -rf -- "$tmp"
    truncate -s 16G "$tmp/fs.img"
    mke2fs -q -t ext4 -N 600000 -E lazy_itable_init=1,lazy_journal_init=1 \
        "$tmp/fs.img" || die "mke2fs of the scratch file system failed"
    scratch=$tmp/fs
    mkdir "$scratch"
    mount -o loop,noatime "$tmp/fs.img" "$scratch" 2>"$tmp/mount.err" ||
        skip "cannot loop-mount a scratch file system: $(tail -n 1 "$tmp/mount.err")"
    on_exit umount -l "$scratch"
}

# ---- the manifest of a tree: everything a copy must keep ----

# Paths of 3000 bytes and more are beyond what getfattr, lsattr and
# sha256sum take; each is reached one directory at a time.
LONG='^.{3000}'

# in_parent PATH COMMAND...: runs COMMAND ./BASE in the directory of PATH
# (relative to the current directory), entered one component at a time.
in_parent() {
    local p=$1 dir c
    shift
    (
        dir=${p%/*}
        local -a parts
        IFS=/ read -r -a parts <<<"$dir"
        for c in "${parts[@]}"; do
            [[ -z $c || $c == . ]] || cd -P -- "$c"
        done
        "$@" "./${p##*/}"
    )
}

# paths KIND...: NUL-terminated, sorted, short or long, of the find tests
# given (for example -type f).
paths() {
    local which=$1
    shift
    if [[ $which == short ]]; then
        find . "$@" -print0 | { grep -zvE "$LONG" || true; } | sort -z
    else
        find . "$@" -print0 | { grep -zE "$LONG" || true; } | sort -z
    fi
}

# manifest ROOT: prints the manifest of the tree at ROOT: type, mode,
# owner, times in nanoseconds, link count, size and blocks (for files,
# so that a hole filled in shows), link targets, device numbers, extended
# attributes (ACLs and capabilities among them) in hex, inode flags, the
# SHA256 of every file and the groups of hard links.
manifest() (
    cd "$1"
    local p ino
    echo "== entries"
    find . \( -type d -printf 'd %m %U:%G a%A@ m%T@ %n %p\0' \) -o \
        \( -type l -printf 'l %U:%G a%A@ m%T@ %n %s %p -> %l\0' \) -o \
        \( -type f -printf 'f %m %U:%G a%A@ m%T@ %n %s %b %p\0' \) -o \
        -printf '%y %m %U:%G a%A@ m%T@ %n %p\0' | sort -z | tr '\0' '\n'
    echo "== devices"
    paths short \( -type b -o -type c \) | xargs -0r stat -c '%t:%T %n'
    echo "== attributes"
    {
        paths short | xargs -0r getfattr -h -d -m - -e hex --
        while IFS= read -r -d '' p; do
            in_parent "$p" getfattr -h -d -m - -e hex -- |
                sed "s|^# file: .*|# file: $p|"
        done < <(paths long)
    } 2>&1 | awk '/^# file: / { f = substr($0, 9); next } NF { print f "\t" $0 }' | sort
    echo "== flags"
    {
        paths short \( -type f -o -type d \) | xargs -0r lsattr -d --
        while IFS= read -r -d '' p; do
            in_parent "$p" lsattr -d -- | awk -v p="$p" '{ print $1, p }'
        done < <(paths long \( -type f -o -type d \))
    } 2>&1 | sort
    echo "== data"
    {
        paths short -type f | xargs -0r sha256sum --
        while IFS= read -r -d '' p; do
            printf '%s %s\n' "$(in_parent "$p" sha256sum -- | cut -d' ' -f1)" "$p"
        done < <(paths long -type f)
    } 2>&1 | sort
    echo "== hard links"
    local -A group=()
    while IFS=$'\t' read -r -d '' ino p; do
        group[$ino]+="$p|"
    done < <(find . ! -type d -links +1 -printf '%i\t%p\0' | sort -z -t$'\t' -k2)
    for ino in "${!group[@]}"; do printf '%s\n' "${group[$ino]}"; done | sort
)

# same_tree A B: the manifests of the trees A and B are the same, or the
# first differences are shown.
same_tree() {
    manifest "$1" >"$tmp/manifest.a"
    manifest "$2" >"$tmp/manifest.b"
    diff "$tmp/manifest.a" "$tmp/manifest.b" >"$tmp/manifest.diff" && return 0
    echo "$TC_NAME: the trees $1 and $2 differ:" >&2
    head -n 20 "$tmp/manifest.diff" >&2
    return 1
}
