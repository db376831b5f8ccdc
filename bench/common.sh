# shellcheck shell=bash
# Shell helpers of the benchmarks, sourced by scripts/bench and
# bench/migration.sh after they set "self" to their own name.
# shellcheck disable=SC2154 # self is set by the script that sources this

# die MESSAGE...: the one line that says why, then exit status 1.
die() {
  echo "$self: $*" >&2
  exit 1
}
