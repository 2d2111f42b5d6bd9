#!/usr/bin/env bash
# The whole test suite, as `make check` runs it: one line per step with its
# time, each step's full output in build/check/STEP.log. The first step that
# fails ends the run: its log's last lines are shown and its path named.
#   tools/check.sh [JOBS]
# Builds that are current are not redone (each preset has a folder of its
# own). Nothing is written outside build/ and the system's temp folder, and
# each step's temp files go to a folder of its own there that must be empty
# when the step ends: a test that leaves a file behind fails its step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${1:-$(nproc)}
logs=$top/build/check
rm -rf "$logs"
mkdir -p "$logs"
export CTEST_OUTPUT_ON_FAILURE=1
started=$SECONDS

# What the work tree holds outside build/, to show at the end that no step
# wrote there (a source tree without git is not checked).
tree_state() {
  git status --porcelain --ignored=matching --untracked-files=all 2>/dev/null | grep -v '^!! build/' || true
}
tree_before=$(tree_state)
untouched() {
  local now
  now=$(tree_state)
  [ "$now" = "$tree_before" ] && return 0
  echo "the work tree changed outside build/ during the run:"
  diff <(echo "$tree_before") <(echo "$now") || true
  return 1
}

# The steps' temp folders, one each, under one that is removed when the
# run passes or is interrupted, and kept for a look when a step fails. Kept
# short: chromium puts sockets there, whose paths have a short limit.
temp_root=$(mktemp -d "${TMPDIR:-/tmp}/imgunpack-check-XXXXXX")
# Open to all, as the system's is: tests that drop to another user work
# beneath it.
chmod 0755 "$temp_root"
trap 'rm -rf "$temp_root"; exit 130' INT TERM HUP

# What a step left in its temp folder, a line each; nothing when it is empty.
# Wine's own folder (wine-XXXXXX, where a prefix's server keeps its socket;
# wine leaves it when the server ends) is not a test's and goes with the rest
# at the end.
leftovers() {
  (cd "$1" && find . -mindepth 1 -maxdepth 2 -not -path './wine-*' | sort | head -n 20)
}

# step NAME COMMAND...: runs the command with its output in NAME's log.
step() {
  local name=$1 log="$logs/$1.log" begun=$SECONDS status=0 temp left
  shift
  printf '%-42s' "$name"
  temp=$temp_root/$name
  mkdir "$temp"
  TMPDIR=$temp "$@" >"$log" 2>&1 </dev/null || status=$?
  left=$(leftovers "$temp")
  if [ "$status" -eq 0 ] && [ -n "$left" ]; then
    printf 'the step left files in its temp folder (%s):\n%s\n' "$temp" "$left" >>"$log"
    status=1
  fi
  local took=$((SECONDS - begun))
  if [ "$status" -ne 0 ]; then
    echo "FAILED (${took} s, exit $status)"
    echo "--- the end of $log:"
    tail -n 40 "$log" | sed 's/^/  /'
    echo "make check: failed at step '$name'; its whole output: $log; its temp files: $temp"
    exit 1
  fi
  echo "ok ${took} s"
}

build() {  # PRESET [TARGET...]: configure and build one preset
  local preset=$1
  shift
  cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" ${1:+--target "$@"}
}

# The e2e binary of the debug build, run against another build's programs.
e2e_on() {  # FOLDER [RUNNER] [GTEST_FILTER]
  IMGUNPACK_TEST_BINARY=$top/build/$1/imgunpack IMGPACK_TEST_BINARY=$top/build/$1/imgpack \
    IMGUNPACK_TEST_RUNNER=${2:-} IMGUNPACK_TEST_WITHOUT_OPENAT2=1 \
    build/debug/tests/imgunpack_e2e_tests ${3:+--gtest_filter="$3"}
}

# A unit binary run whole, in one process: no test may lean on state
# another left (ctest runs each test in a process of its own).
whole() {  # BINARY [GTEST_FLAGS...]
  local binary=$1 dir status=0
  shift
  dir=$(mktemp -d)
  (cd "$dir" && "$top/$binary" "$@") || status=$?
  rm -rf "$dir"
  return "$status"
}

echo "make check: $jobs jobs; each step's output in build/check/STEP.log"
step test-deps tools/install-test-deps.sh
# Warnings as errors at -O2, in a folder of its own: the demo's release
# build keeps its settings and is not rebuilt.
step build-release-strict build release-strict
if command -v x86_64-w64-mingw32-g++-posix >/dev/null || [ "${CI:-}" = true ]; then
  # The Windows build comes before the debug one: its tests run the .exe.
  step build-windows build windows
  step test-windows ctest --preset windows -j "$jobs"
else
  echo "warning: no mingw-w64: the Windows build and its tests are skipped" >&2
fi
step build-debug build debug
step test-debug ctest --preset debug -j "$jobs"
for binary in imgunpack_unit_tests imgunpack_platform_rules_tests; do
  step "$binary-whole" whole "build/debug/tests/$binary"
  step "$binary-shuffled" whole "build/debug/tests/$binary" --gtest_shuffle --gtest_random_seed=2026
done
step build-clang build clang
step build-asan build asan
step test-asan ctest --preset asan -j "$jobs"
# imgpack's workers, with ThreadSanitizer: the unit and end-to-end tests.
step build-tsan build tsan
step test-tsan ctest --preset tsan -j "$jobs"
step build-portable build portable
step e2e-portable e2e_on portable
step build-arm64 build arm64 imgunpack imgpack
step e2e-arm64-qemu e2e_on arm64 "$(command -v qemu-aarch64-static)" '-Strace.*'
for target in archive names windows_names bmp png png_header png_write; do
  step "fuzz-$target" tools/fuzz-smoke.sh "$target" build/asan/tools
done
step release-artefacts tools/test-dist.sh
step work-tree-untouched untouched
rm -rf "$temp_root"
echo "make check: all passed in $((SECONDS - started)) s (logs: $logs)"
