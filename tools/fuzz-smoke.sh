#!/usr/bin/env bash
# A short, reproducible fuzz run: a fixed number of runs from a fixed seed,
# starting from a bundled corpus (copied, so the repository is never written).
#   tools/fuzz-smoke.sh FUZZ_BINARY [RUNS] [CORPUS] [DICT]
# The corpus and dictionary are those of the archive reader unless given.
set -euo pipefail
binary=$1
runs=${2:-20000}
here=$(cd "$(dirname "$0")" && pwd)
seeds=${3:-$here/fuzz/corpus}
dict=${4-$here/fuzz/archive.dict}
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$seeds"/* "$corpus"/
log="$corpus.log"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
  "$binary" -seed=1 -runs="$runs" -max_len=4096 ${dict:+-dict="$dict"} \
  -print_final_stats=1 "$corpus" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 80 "$log"
  echo "fuzz run failed (exit $status)" >&2
else
  grep -E '^(stat::number_of_executed_units|Done)' "$log" || tail -n 3 "$log"
  grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1 || true
  echo "fuzz smoke: $runs runs, no failure"
fi
rm -f "$log"
exit "$status"
