#!/usr/bin/env bash
# A short fuzz run of one target that gives the same inputs on any machine.
#   tools/fuzz-smoke.sh TARGET [TOOLS_FOLDER]
# TARGET is archive, names, windows_names, bmp, png, png_header or png_write; TOOLS_FOLDER holds the
# built fuzz_TARGET (build/asan/tools unless given).
#
# The run replays inputs; it makes none. libFuzzer's mutation is not
# repeatable even from a fixed seed (three runs of the Windows name rules,
# pure code, kept three different corpora), and where a target resolves
# names through openat2 its coverage also moves with the kernel's retries
# under other processes' renames. So the inputs are the bundled corpus and
# the ones long runs kept (tools/fuzz/TARGET-found.hex, one input a line in
# hex; `make fuzz` then `make fuzz-keep` renews them), each run once.
#
# Everything the run writes (the corpus copy, the target's own files, a
# crash input) goes to one temp folder, removed when the run passes and kept,
# with its path printed, when it fails. The repository is never written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=${1:?usage: tools/fuzz-smoke.sh TARGET [TOOLS_FOLDER]}
# Absolute: the target runs in its temp folder.
binary=$(cd "${2:-$here/../build/asan/tools}" && pwd)/fuzz_$target

case "$target" in
  archive) seeds=$here/fuzz/corpus ;;
  names) seeds=$here/fuzz/names-corpus ;;
  windows_names) seeds=$here/fuzz/windows-names-corpus ;;
  bmp) seeds=$here/../tests/data/bmpsuite/g ;;
  png) seeds=$here/../tests/data/pngsuite ;;
  png_header) seeds=$here/fuzz/png-header-corpus ;;
  png_write) seeds=$here/fuzz/png-write-corpus ;;
  *) echo "fuzz-smoke: no target '$target'" >&2 && exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/imgunpack-fuzz-smoke-$target-XXXXXX")
mkdir "$work/corpus" "$work/tmp"
cp "$seeds"/* "$work/corpus/"
"$here/fuzz/unpack-found.py" "$here/fuzz/$target-found.hex" "$work/corpus"
inputs=$(find "$work/corpus" -type f | wc -l)
flags=(-runs=0 -max_len=65536 -artifact_prefix="$work/" -print_final_stats=1)
# The PNG headers' target claims images of gigabytes in files of kilobytes:
# what it takes must stay bounded by what the files hold. The RSS limit
# would count the memory AddressSanitizer holds back once freed (256 MB
# unless told), which fills as the found inputs grow: a small quarantine.
asan=detect_leaks=1:abort_on_error=1
if [ "$target" = png_header ]; then
  flags+=(-malloc_limit_mb=256 -rss_limit_mb=256)
  asan+=:quarantine_size_mb=16
fi
status=0
(cd "$work" && TMPDIR=$work/tmp ASAN_OPTIONS=$asan \
  UBSAN_OPTIONS=halt_on_error=1 "$binary" "${flags[@]}" "$work/corpus") >"$work/log" 2>&1 ||
  status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "fuzz-smoke $target: FAILED (exit $status); the log, the inputs and any crash input" \
    "are in $work" >&2
  exit "$status"
fi
grep -E '^#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
echo "fuzz-smoke $target: $inputs inputs replayed, no failure"
rm -rf "$work"
