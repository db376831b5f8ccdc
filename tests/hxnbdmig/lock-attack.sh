#!/usr/bin/env bash
# Another user of the machine cannot block a container's migrations or
# write to the operator's terminal through the lock: nobody creates and
# holds /run/lock/hxnbdmig-101.lock (the old place) filled with terminal
# escapes and cannot write in /run/hxnbdmig; the migration goes ahead.
# The lock directory is refused when it is not root's own with mode 0700,
# or a link; and a lock file's text is escaped when it is shown.
set -eu
needs="setpriv flock"
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
fixture ok 0
ep=(--endpoint "1=127.0.0.1:${lport[1]}")
esc=$'1\e]0;owned\a\e[2J\x9b31m'
# shellcheck disable=SC2016 # expanded by the namespace's shell
in_ns bash -c '
    printf %s "$2" >"$1/payload"
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
        cat $1/payload >/run/lock/hxnbdmig-101.lock
        cat $1/payload >/run/hxnbdmig/hxnbdmig-101.lock 2>/dev/null && touch $1/wrote
        mkdir -p /run/hxnbdmig 2>/dev/null && touch $1/wrote
        exec 9>>/run/lock/hxnbdmig-101.lock && flock 9 && exec sleep 30" \
        </dev/null >/dev/null 2>&1 &
    holder=$!
    for ((i = 0; i < 100; i++)); do
        [[ -s /run/lock/hxnbdmig-101.lock ]] && break
        sleep 0.1
    done
    rc=0; "$0" migrate 101 "${@:3}" >"$1/run.out" 2>"$1/run.err" || rc=$?
    echo $rc >"$1/run.rc"
    kill $holder' "$cmd" "$tmp" "$esc" "${ep[@]}"
[[ ! -e $tmp/wrote ]] || die "nobody wrote in /run/hxnbdmig"
[[ $(<"$tmp/run.rc") == 0 ]] || die "the migration was blocked: $(tail -n 1 "$tmp/run.err")"
for f in run.out run.err; do
    if LC_ALL=C grep -q $'[\x1b\x07\x80-\x9f]' "$tmp/$f"; then
        die "a control byte of the lock file reached $f"
    fi
done

# The directory of the locks as it must not be: each refused with a line.
for bad in "chmod 0755 /run/hxnbdmig" "chown 65534 /run/hxnbdmig" \
    "ln -s /tmp /run/hxnbdmig"; do
    rc=0
    # shellcheck disable=SC2016 # expanded by the namespace's shell
    in_ns sh -c 'rm -rf /run/hxnbdmig; mkdir -m 0700 /run/hxnbdmig
        [ "${1%% *}" != ln ] || rmdir /run/hxnbdmig
        $1 && exec "$0" query 101' "$cmd" "$bad" >/dev/null 2>"$tmp/err" || rc=$?
    [[ $rc == 1 ]] || die "$bad: exit $rc"
    has "$tmp/err" "/run/hxnbdmig" "$bad"
done

# A lock held by another run: its text is shown escaped.
# shellcheck disable=SC2016 # expanded by the namespace's shell
in_ns bash -c '
    rm -rf /run/hxnbdmig && mkdir -m 0700 /run/hxnbdmig
    printf %s "$2" >/run/hxnbdmig/hxnbdmig-101.lock
    sh -c "exec 9>>/run/hxnbdmig/hxnbdmig-101.lock && flock 9 && : >$1/held && exec sleep 30" \
        </dev/null >/dev/null 2>&1 &
    holder=$!
    for ((i = 0; i < 100; i++)); do
        [[ -e $1/held ]] && break
        sleep 0.1
    done
    rc=0; "$0" query 101 >/dev/null 2>"$1/busy.err" || rc=$?
    echo $rc >"$1/busy.rc"
    kill $holder' "$cmd" "$tmp" "$esc"
[[ $(<"$tmp/busy.rc") == 4 ]] || die "a held lock: exit $(<"$tmp/busy.rc"), not 4"
has "$tmp/busy.err" 'is in use by another hxnbdmig run (pid 1\x1b]0;owned\x07\x1b[2J\x9b31m, lock /run/hxnbdmig/hxnbdmig-101.lock)' "escaped lock text"
