# Shell helpers of the benchmarks, sourced by scripts/bench and
# bench/migration.sh after they set "self" to their own name.

# die MESSAGE...: the one line that says why, then exit status 1.
die() {
  echo "$self: $*" >&2
  exit 1
}
