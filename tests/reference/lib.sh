# shellcheck shell=bash
# shellcheck disable=SC2034 # REF and tmp are the cases'
# Shared by the cases of tests/reference, sourced by each with
#
#   . "$(dirname "$0")/lib.sh" "$@"      (the argument: the reference/ dir)
#
# Sets REF and tmp (removed at exit); check WHAT COMMAND... is one row of
# the case's table, finish ends the case with its status.
set -euo pipefail
REF=$(cd "${1:?usage: $0 REFERENCE_DIR}" && pwd)
NAME=${0##*/}
NAME=${NAME%.sh}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hxnbdmig-ref.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
passed=0 failed=0

# check WHAT COMMAND [ARG...]: a row; a failure prints what the command said.
check() {
    local what=$1 out
    shift
    if out=$("$@" 2>&1); then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what"
        [[ -z $out ]] || printf '    %s\n' "${out//$'\n'/$'\n'    }"
    fi
}

# refused COMMAND [ARG...]: the command fails.
refused() { ! "$@"; }

finish() {
    echo "reference.$NAME: $passed passed, $failed failed"
    ((failed == 0))
}

# same WANT GOT: the two texts are equal, or a diff.
same() {
    [[ $1 == "$2" ]] || { diff <(printf '%s\n' "$1") <(printf '%s\n' "$2"); false; }
}
