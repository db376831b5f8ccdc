# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # STORE, level and others are for the programs, usage is theirs
# Shared helpers of the reference programs, installed beside the scripts
# as /usr/share/libhxnbdmig/common.sh and read by each program with
#
#   PROG=name
#   . /usr/share/libhxnbdmig/common.sh
#
# PROG is the program's name, the first word of every line it prints.
# The programs are bash scripts with `set -euo pipefail`, run with PATH as
# the only variable.

# The programs read nothing from standard input, which they share with
# the host process: a program started from a terminal (a host in the
# background, or an apt or dpkg prompt in a guest) must never stop on it
# or wait for it.
exec </dev/null

# The container store: one directory per container id.
STORE=/var/lib/hxnbdmig/containers

# Detail of the output; a program's -d option sets it.
level=1

# one_line TEXT...: TEXT as one line of output that no reader takes for
# more than it is, whatever a tenant put into it (a name in its tree, a
# link's target, a field of its os-release): every byte that is no
# printable ASCII (a newline too) shown as \xHH, and the blank of the
# progress markers' head "xfermig: " as \x20, so that the text can neither
# start a line of its own nor carry a marker of the conversion's.
one_line() {
    local s=$*
    if [[ $s == *[![:print:]]* ]]; then
        local LC_ALL=C out='' c i
        for ((i = 0; i < ${#s}; i++)); do
            c=${s:i:1}
            case $c in
            [[:print:]]) out+=$c ;;
            *)
                printf -v c '\\x%02x' "'$c"
                out+=$c
                ;;
            esac
        done
        s=$out
    fi
    printf '%s\n' "${s//xfermig: /xfermig:\\x20}"
}

# The tree copier, which also removes trees: a copy keeps the immutable and
# append-only flags that rm cannot get past.
TREECOPY=/usr/libexec/libhxnbdmig/treecopy

# remove_tree DIR: removes DIR and everything in it, those flags cleared
# where they stop the removal; the reason of a failure on standard output.
remove_tree() {
    [ -x "$TREECOPY" ] || { echo "cannot run $TREECOPY, which the reference tools install"; return 1; }
    { "$TREECOPY" --remove "$1" >/dev/null; } 2>&1
}

# fail MESSAGE...: one line on standard error, exit status 1. A program
# that goes through stages names the current one in $stage, which then
# follows the program's name.
stage=
fail() {
    if [ -n "$stage" ]; then
        one_line "$PROG: $stage: $*" >&2
    else
        one_line "$PROG: $*" >&2
    fi
    exit 1
}

# say MESSAGE...: a line on standard output at detail level 1 and above.
say() {
    [ "$level" -lt 1 ] || one_line "$PROG: $*"
}

# valid_ctid TEXT: a container id, 1 to 4294967295, no leading zero.
valid_ctid() {
    case $1 in
    '' | *[!0-9]* | 0*) return 1 ;;
    esac
    ((${#1} <= 10 && $1 <= 4294967295))
}

# valid_uuid TEXT: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, hexadecimal
# digits of either case.
valid_uuid() {
    [[ $1 =~ ^\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}$ ]]
}

# valid_kib TEXT: a size in KiB, a positive decimal number.
valid_kib() {
    case $1 in
    '' | *[!0-9]* | 0*) return 1 ;;
    esac
    [ ${#1} -le 15 ]
}

# valid_level TEXT: a detail level, a decimal number.
valid_level() {
    case $1 in
    '' | *[!0-9]*) return 1 ;;
    esac
    [ ${#1} -le 3 ]
}

# copy_options ARG...: the options of the copy programs, -d LEVEL,
# --size KIB, --snapuuid SNAP and, for a program that sets takes_uuid=1
# first, --uuid UUID. Sets level, kib, snap and uuid, and nopts to the
# number of words taken; the caller shifts them off. A bad value or an
# unknown option fails with $usage.
takes_uuid=0
copy_options() {
    nopts=0
    while [ $# -gt 0 ]; do
        case $1 in
        -d | --size | --snapuuid) ;;
        --uuid) [ "$takes_uuid" = 1 ] || fail "unknown option '$1'; $usage" ;;
        -*) fail "unknown option '$1'; $usage" ;;
        *) return 0 ;;
        esac
        [ $# -ge 2 ] || fail "$usage"
        case $1 in
        -d)
            valid_level "$2" || fail "bad detail level '$2'"
            level=$2
            ;;
        --size)
            valid_kib "$2" || fail "bad size '$2' (KiB)"
            kib=$2
            ;;
        --uuid)
            valid_uuid "$2" || fail "bad disk UUID '$2'"
            uuid=$2
            ;;
        --snapuuid)
            valid_uuid "$2" || fail "bad snapshot UUID '$2'"
            snap=$2
            ;;
        esac
        shift 2
        nopts=$((nopts + 2))
    done
}

# The form parse_endpoint accepts, for messages.
ENDPOINT_FORM="HOST:PORT, HOST a name, an IPv4 address or an IPv6 address in brackets, PORT 1 to 65535"

# parse_endpoint HOST:PORT sets endpoint (the argument as given), host
# (as given, brackets included), port and uri (nbd://HOST:PORT). HOST is a
# name or an IPv4 address, or an IPv6 address in brackets; a colon outside
# brackets, or a host that begins with "-", is refused.
parse_endpoint() {
    endpoint=$1
    host=${1%:*}
    port=${1##*:}
    [ "$host" != "$1" ] && [ -n "$host" ] || return 1
    case $port in
    '' | *[!0-9]* | 0*) return 1 ;;
    esac
    [ ${#port} -le 5 ] && [ "$port" -le 65535 ] || return 1
    [ ${#host} -le 255 ] || return 1
    case $host in
    -*) return 1 ;;
    \[*\])
        inner=${host#?}
        inner=${inner%?}
        case $inner in
        '' | *[!0-9A-Fa-f:.]* | *:*:*:*:*:*:*:*:*:*) return 1 ;;
        *:*) ;;
        *) return 1 ;;
        esac
        ;;
    *[!0-9A-Za-z._-]*) return 1 ;;
    esac
    uri=nbd://$host:$port
}

# require_endpoint HOST:PORT: parse_endpoint, or fail with the form.
require_endpoint() {
    parse_endpoint "$1" || fail "bad NBD endpoint '$1' (expected $ENDPOINT_FORM)"
}

# nbd_size: the size in bytes of the disk at $uri, or a failure line.
nbd_size() {
    local dest
    dest=$(nbdinfo --size "$uri") || fail "cannot reach the NBD server at $endpoint"
    case $dest in
    '' | *[!0-9]*) fail "the NBD server at $endpoint reports no size" ;;
    esac
    echo "$dest"
}

# Copy progress, at detail level 1 and above, in the one form the host
# command reads:
#
#   PROG: copied DONE of TOTAL bytes (PCT%) to ENDPOINT
#
# A line when the copy starts, then one whenever at least a second has
# passed since the last and DONE has changed, and a last one with
# DONE = TOTAL when the copy has succeeded.

# now_ns: the time in nanoseconds, from bash's own clock (no process).
now_ns() {
    local t=${EPOCHREALTIME/[^0-9]/}
    echo "${t}000"
}

# progress_line DONE TOTAL
progress_line() {
    local pct
    if [ "$2" -eq 0 ]; then
        pct=100
    else
        pct=$(($1 * 100 / $2))
    fi
    echo "$PROG: copied $1 of $2 bytes ($pct%) to $endpoint"
}

# progress_filter TOTAL reads how far a copy has come, one report a line:
# a byte count, or qemu-img's "(P.PP/100%)"; then a last line "exit
# STATUS" with the copy's exit status. Prints the progress lines and
# returns STATUS; a copy that ends without its status has failed.
progress_filter() {
    local total=$1 shown=0 last now status=1 line h done_
    progress_line 0 "$total"
    last=$(now_ns)
    while read -r line; do
        case $line in
        exit\ *)
            status=${line#exit }
            continue
            ;;
        \(*.*/100%\))
            # Hundredths of a percent, without leading zeros.
            h=${line#(}
            h=${h%%/*}
            h=${h%.*}${h#*.}
            while [ "${h#0}" != "$h" ]; do h=${h#0}; done
            case $h in '' | *[!0-9]*) h=0 ;; esac
            if ((${#h} > 5 || h > 10000)); then continue; fi
            # TOTAL * h / 10000 rounded down, without overflowing.
            # shellcheck disable=SC2017
            done_=$((total / 10000 * h + total % 10000 * h / 10000))
            ;;
        '' | *[!0-9]*) continue ;;
        *)
            while [ "${line#0}" != "$line" ] && [ ${#line} -gt 1 ]; do line=${line#0}; done
            [ ${#line} -le 18 ] || continue
            done_=$line
            [ "$done_" -le "$total" ] || done_=$total
            ;;
        esac
        [ "$done_" -ne "$shown" ] || continue
        now=$(now_ns)
        [ $((now - last)) -ge 1000000000 ] || continue
        progress_line "$done_" "$total"
        shown=$done_
        last=$now
    done
    case $status in '' | *[!0-9]*) status=1 ;; esac
    # With TOTAL 0 the first line already said 100%.
    if [ "$status" -eq 0 ] && [ "$shown" -ne "$total" ]; then
        progress_line "$total" "$total"
    fi
    return "$status"
}

# copy_to_nbd IMAGE TOTAL: writes the raw IMAGE (TOTAL bytes) to the start
# of the disk at $uri and flushes it, with progress lines at detail level
# 1 and above. qemu-img reports the share of the image written, in
# hundredths of a percent, on a pipe: a copy whose output nobody reads any
# more ends at its next report instead of running on unseen.
copy_to_nbd() {
    if [ "$level" -lt 1 ]; then
        qemu-img convert -n -W -t writeback -f raw -O raw -- "$1" "$uri"
        return
    fi
    {
        local rc=0
        qemu-img convert -p -n -W -t writeback -f raw -O raw -- "$1" "$uri" || rc=$?
        echo "exit $rc"
    } | stdbuf -o0 tr '\r' '\n' | progress_filter "$2"
}

# ---- the size of a bootable root disk (disksizer and xfer) ----

# What the conversion adds to a container's tree, in KiB: the kernel and
# its modules, the initramfs, udev and GRUB's files for both firmwares
# (about 600 MiB for Debian 12), with room to spare.
BOOT_KIB=716800
# And in paths: Debian 12's boot packages add about 16,000.
BOOT_INODES=24000
# The space outside the root partition: before it the partition table,
# the BIOS boot partition and the EFI system partition (lib/bootdisk.sh),
# after it the backup GPT.
GAP_KIB=67584
TAIL_KIB=1024
# The bytes of an ext4 inode.
INODE_BYTES=256

# inode_budget PATHS: the inodes that the root file system is made with
# for a tree of PATHS paths: the tree and the boot packages, a quarter
# more and 4096 for what the guest makes later.
inode_budget() {
    echo $((($1 + BOOT_INODES) * 5 / 4 + 4096))
}

# needed_kib USED PATHS: the least root disk, in whole MiB given in KiB,
# for a tree that uses USED KiB in PATHS paths: the tree and the boot
# packages, the inode tables of the inode budget, a quarter more for the
# file system's other structures (journal, reserved blocks, directories)
# and 16 MiB, and the space outside the root partition.
needed_kib() {
    local grown=$(($1 + BOOT_KIB)) kib
    kib=$((grown + grown / 4 + 16384 + $(inode_budget "$2") * INODE_BYTES / 1024 + GAP_KIB + TAIL_KIB))
    echo $(((kib + 1023) / 1024 * 1024))
}

# tree_inodes DIR: the paths of the tree at DIR on its own file system,
# each inode once, as du counts them, or a failure line.
tree_inodes() {
    local out n
    out=$(du -sx --inodes -- "$1" 2>&1) || fail "cannot count the paths of the tree at $1: $(printf '%s\n' "$out" | grep -v '^[0-9]' | tail -n 1)"
    n=${out%%[!0-9]*}
    [ -n "$n" ] || fail "cannot count the paths of the tree at $1: du printed '$out'"
    echo "$n"
}

# tree_kib DIR: the KiB that the tree at DIR uses, as du counts them on
# its own file system, or a failure line: a size check must never pass
# on a count that was not made.
tree_kib() {
    local out kib
    out=$(du -skx -- "$1" 2>&1) || fail "cannot measure the tree at $1: $(printf '%s\n' "$out" | grep -v '^[0-9]' | tail -n 1)"
    kib=${out%%[!0-9]*}
    [ -n "$kib" ] || fail "cannot measure the tree at $1: du printed '$out'"
    echo "$kib"
}
