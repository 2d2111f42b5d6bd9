#!/usr/bin/env bash
# Tests the release artefacts as a user gets them. Builds them twice, from two
# fresh clones of HEAD in two different folders, and checks that the bytes
# are the same; then checks the Debian package with lintian, installs it,
# runs it, and removes it again; runs the tarball's binary from an unpacked
# folder and the zip's imgunpack.exe under wine. Needs root for dpkg -i.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

fail() {
  echo "test-dist: FAILED: $*" >&2
  exit 1
}
if [ "$(id -u)" != 0 ]; then
  [ "${CI:-}" = true ] && fail "installing the package needs root"
  echo "test-dist: not root, so the package cannot be installed: skipped" >&2
  exit 0
fi
for tool in lintian dpkg-shlibdeps man flock x86_64-w64-mingw32-g++-posix /usr/lib/wine/wine64 \
  aarch64-linux-gnu-g++ qemu-aarch64-static; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-test-deps.sh installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/imgunpack-dist-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The same commit in two folders of different depth: no path may reach the bytes.
git clone --quiet --no-local "$top" "$work/a"
git clone --quiet --no-local "$top" "$work/second/clone/b"
# The two builds side by side: each is mostly configure steps and links one
# after the other, which leave the other cores idle.
(cd "$work/a" && tools/make-dist.sh >"$work/a.log" 2>&1) &
first=$!
(cd "$work/second/clone/b" && tools/make-dist.sh >"$work/b.log" 2>&1) &
second=$!
for build in "$first:a" "$second:b"; do
  wait "${build%%:*}" || { cat "$work/${build#*:}.log" >&2; fail "make-dist failed in clone ${build#*:}"; }
done
a=$work/a/build/dist
b=$work/second/clone/b/build/dist
if ! cmp -s "$a/SHA256SUMS" "$b/SHA256SUMS"; then
  diff "$a/SHA256SUMS" "$b/SHA256SUMS" >&2 || true
  fail "two builds of one commit differ"
fi
echo "test-dist: reproducible, two clones give:"
sed 's/^/  /' "$a/SHA256SUMS"
(cd "$a" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
# The source tarball holds the commit's tree, under imgunpack-VERSION/.
source_version=$(sed -n 's/^project(imgunpack VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tar -tzf "$a/imgunpack-$source_version.tar.gz" | sed -n "s|^imgunpack-$source_version/||p" \
  | grep -v '/$' | grep . | sort >"$work/source-files"
git ls-files | sort | cmp -s - "$work/source-files" || fail "the source tarball is not the commit's tree"

version=$(sed -n 's/^project(imgunpack VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$a/imgunpack_${version}_amd64.deb
sample=$work/a/build/dist-linux/tools/make_sample

# The files a run on the sample archive writes, with their checksums.
unpack() {  # program folder
  rm -rf "$2" && mkdir -p "$2/frames"
  "$sample" "$2/image.dat"
  (cd "$2" && "${@:3}" "$1") >"$2.out"
  (cd "$2" && find . -name '*.bmp' -type f | sort | xargs sha256sum)
}

# lintian: no errors and no warnings, for both packages. Its temp files go
# to the work folder: lintian leaves some of them behind.
mkdir "$work/lintian-tmp"
for package in "$deb" "$a/imgunpack_${version}_arm64.deb"; do
  TMPDIR=$work/lintian-tmp lintian --fail-on error,warning "$package" 2>/dev/null ||
    fail "lintian $(basename "$package")"
done
echo "test-dist: lintian: no errors, no warnings"

# Installed, run, and removed with nothing left behind. The package is the
# machine's, so two runs of this script (two clones tested at once) take
# turns here rather than find each other's install.
exec 9>/var/lock/imgunpack-test-dist.lock
flock 9
if dpkg-query -W -f='${Status}' imgunpack 2>/dev/null | grep -q 'ok installed'; then
  fail "imgunpack is installed already; remove it first (dpkg -r imgunpack)"
fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r imgunpack >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
files=$(dpkg -L imgunpack | while read -r f; do [ -f "$f" ] && echo "$f"; done)
expected=$(unpack /usr/bin/imgunpack "$work/run-deb")
printf 'Image.dat contains 4 bitmaps.\r\nprocessing #1/4\r\nprocessing #2/4\r\nprocessing #3/4\r\nprocessing #4/4\r\nDone.\r\n' \
  | cmp -s - "$work/run-deb.out" || fail "the installed program's console text"
[ "$(man -w imgunpack)" = /usr/share/man/man1/imgunpack.1.gz ] || fail "man -w imgunpack"
[ "$(man -w imgpack)" = /usr/share/man/man1/imgpack.1.gz ] || fail "man -w imgpack"
[ "$(/usr/bin/imgpack --version)" = "imgpack $version" ] || fail "the installed imgpack"
for f in /usr/share/bash-completion/completions/imgpack /usr/share/zsh/vendor-completions/_imgpack \
  /usr/share/fish/vendor_completions.d/imgpack.fish /usr/share/doc/imgunpack/examples/image.dat; do
  [ -f "$f" ] || fail "the package installs no $f"
done
dpkg -r imgunpack >/dev/null
trap 'rm -rf "$work"' EXIT
for f in $files; do
  [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
[ ! -e /usr/share/doc/imgunpack ] || fail "/usr/share/doc/imgunpack is left after dpkg -r"
flock -u 9
echo "test-dist: the package installs, runs and goes away"

# The tarball's binary, run from wherever it is unpacked.
mkdir "$work/tar"
tar -xzf "$a/imgunpack-$version-linux-x86_64.tar.gz" -C "$work/tar"
tree=$work/tar/imgunpack-$version-linux-x86_64
for f in bin/imgunpack bin/imgpack share/man/man1/imgunpack.1 share/man/man1/imgpack.1 README LICENSE; do
  [ -f "$tree/$f" ] || fail "the tarball has no $f"
done
# Its README is for someone who holds only the tarball: no make, no other
# README, and its lookup recipe names the debug file where the debug
# tarball has it.
! grep -q 'make \|README.md\|VERSION\|ARCH' "$tree/README" || fail "the tarball's README sends its reader elsewhere"
grep -q "imgunpack-$version-linux-x86_64-debug/bin/imgunpack.debug" "$tree/README" \
  || fail "the tarball's README has no lookup recipe for its binary"
[ "$(unpack "$tree/bin/imgunpack" "$work/run-tar")" = "$expected" ] || fail "the tarball's binary writes other files"
for f in share/bash-completion/completions/imgpack share/zsh/site-functions/_imgpack \
  share/fish/vendor_completions.d/imgpack.fish examples/image.dat; do
  [ -f "$tree/$f" ] || fail "the tarball has no $f"
done
cmp -s "$tree/examples/image.dat" "$work/run-deb/image.dat" || fail "the tarball's examples/image.dat is not the sample"
# Its README's examples, run in order in a copy of the unpacked tarball,
# finding the binaries where the README puts them; the README is its source
# less the lines that mark an example not run.
sed -e "s/VERSION/$version/g" -e "s/ARCH/x86_64/g" doc/README-linux.txt >"$work/README-linux.marked"
sed '/^#not-run:/d' "$work/README-linux.marked" | cmp -s - "$tree/README" || fail "the tarball's README is not doc/README-linux.txt"
python3 "$top/tests/e2e/examples_test.py" release "$work/README-linux.marked" "$tree" \
  >"$work/examples-linux.log" 2>&1 \
  || { cat "$work/examples-linux.log" >&2; fail "the tarball's README examples"; }
echo "test-dist: the tarball's README examples run ($(grep -c '^  .*README-linux' "$work/examples-linux.log") lines)"
echo "test-dist: the tarball's binary writes the same files"

# The tarballs' binaries need nothing of the system they run on: no
# interpreter, no shared library.
tar -xzf "$a/imgunpack-$version-linux-aarch64.tar.gz" -C "$work/tar"
arm_tree=$work/tar/imgunpack-$version-linux-aarch64
[ "$(qemu-aarch64-static "$arm_tree/bin/imgpack" --version)" = "imgpack $version" ] \
  || fail "the aarch64 tarball's imgpack"
for binary in "$tree/bin/imgunpack" "$arm_tree/bin/imgunpack" "$tree/bin/imgpack" "$arm_tree/bin/imgpack"; do
  file "$binary" | grep -q 'static-pie linked' || fail "$binary is not linked statically: $(file -b "$binary")"
  ! readelf -d "$binary" | grep -q NEEDED || fail "$binary needs shared libraries"
  ! readelf -l "$binary" | grep -q INTERP || fail "$binary names an interpreter"
done
[ "$(unpack "$arm_tree/bin/imgunpack" "$work/run-arm" qemu-aarch64-static)" = "$expected" ] \
  || fail "the aarch64 tarball's binary writes other files"
cmp -s "$work/run-arm.out" "$work/run-deb.out" || fail "the aarch64 binary prints other text"
mkdir "$work/arm-deb"
dpkg-deb -x "$a/imgunpack_${version}_arm64.deb" "$work/arm-deb"
[ "$(unpack "$work/arm-deb/usr/bin/imgunpack" "$work/run-arm-deb" qemu-aarch64-static -L /usr/aarch64-linux-gnu)" = "$expected" ] \
  || fail "the arm64 package's binary writes other files"
echo "test-dist: static Linux binaries for x86-64 and aarch64, the same files under qemu"



# The zip's .exe under wine, and its text files with CR LF. The prefix is
# made first, where what wine says while it makes it goes nowhere.
"$top/tools/wine-run.sh" "$top/build/dist-wineprefix" wineboot -i >/dev/null 2>&1
mkdir "$work/zip"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$a/imgunpack-$version-windows-x86_64.zip" "$work/zip"
folder=$work/zip/imgunpack-$version-windows-x86_64
[ -f "$folder/imgpack.exe" ] || fail "the zip has no imgpack.exe"
for f in LICENSE.txt README.txt; do
  [ "$(grep -c $'\r$' "$folder/$f")" = "$(wc -l <"$folder/$f")" ] || fail "$f has lines not ended by CR LF"
done
! grep -q 'make \|README.md\|VERSION' "$folder/README.txt" || fail "the zip's README sends its reader elsewhere"
grep -qF "imgunpack-$version-windows-x86_64-debug\imgunpack.exe.debug" "$folder/README.txt" \
  || fail "the zip's README has no lookup recipe with the debug zip's path"
[ "$(unpack "$folder/imgunpack.exe" "$work/run-zip" "$top/tools/wine-run.sh" "$top/build/dist-wineprefix")" = "$expected" ] \
  || fail "the zip's imgunpack.exe writes other files"
cmp -s "$work/run-zip.out" "$work/run-deb.out" || fail "the zip's imgunpack.exe prints other text"
cmp -s "$folder/examples/image.dat" "$work/run-deb/image.dat" || fail "the zip's examples/image.dat is not the sample"
sed "s/VERSION/$version/g" doc/README-windows.txt >"$work/README-windows.marked"
sed '/^#not-run:/d' "$work/README-windows.marked" | cmp -s - <(tr -d '\r' <"$folder/README.txt") \
  || fail "the zip's README.txt is not doc/README-windows.txt"
python3 "$top/tests/e2e/examples_test.py" release "$work/README-windows.marked" "$folder" \
  "$top/tools/wine-run.sh" "$top/build/dist-wineprefix" \
  >"$work/examples-windows.log" 2>&1 \
  || { cat "$work/examples-windows.log" >&2; fail "the zip's README examples under wine"; }
echo "test-dist: the zip's README examples run under wine, in cmd ($(grep -c '^  .*README-windows' "$work/examples-windows.log") lines)"
for exe in imgunpack.exe imgpack.exe; do
  x86_64-w64-mingw32-objdump -p "$folder/$exe" | sed -n 's/^\tDLL Name: //p' | sort >"$work/dlls"
  printf 'KERNEL32.dll\nmsvcrt.dll\n' | cmp -s - "$work/dlls" || fail "$exe needs other DLLs: $(cat "$work/dlls")"
done
echo "test-dist: the zip's imgunpack.exe writes the same files under wine"
# A failure's location turns into the function that raised it, with the
# release's debug files and binutils, as the README says: the location is
# just after the call that failed, so one byte before it is that call.
cut=$work/cut
mkdir -p "$cut"
printf '\002\000\001\000cut' >"$cut/image.dat"
located() {  # ADDR2LINE DEBUG-FILE BASE PROGRAM...: the function the report's location is in
  local tool=$1 debug=$2 base=$3
  shift 3
  local at said try
  # Once, under two make checks at once, wine gave no report at all where
  # every other run of the same .exe gave it: an emulator's start that
  # failed, not the program. So a run with no report is tried twice more,
  # and what the last one said is shown if none gives one.
  for try in 1 2 3; do
    said=$(cd "$cut" && "$@" 2>&1 >/dev/null) || true
    at=$(printf '%s\n' "$said" | sed -n 's/^Exception .* at \([0-9A-F]*\)\.\r*$/\1/p')
    [ -z "$at" ] || break
  done
  if [ -z "$at" ]; then
    printf 'test-dist: %s said, %s times: %s\n' "$*" "$try" "$said" >&2
    return 1
  fi
  "$tool" -f -C -e "$debug" "$(printf '0x%X' $((base + 0x$at - 1)))" | head -n 1
}
mkdir "$work/debug"
for cpu in x86_64 aarch64; do
  tar -xzf "$a/imgunpack-$version-linux-$cpu-debug.tar.gz" -C "$work/debug"
done
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$a/imgunpack-$version-windows-x86_64-debug.zip" "$work/debug"
dbg=$work/debug/imgunpack-$version
checks=(
  "addr2line|$dbg-linux-x86_64-debug/bin/imgunpack.debug|0|$tree/bin/imgunpack"
  "addr2line|$dbg-linux-x86_64-debug/deb/imgunpack.debug|0|$work/deb-bin/usr/bin/imgunpack"
  "aarch64-linux-gnu-addr2line|$dbg-linux-aarch64-debug/bin/imgunpack.debug|0|qemu-aarch64-static $arm_tree/bin/imgunpack"
  "x86_64-w64-mingw32-addr2line|$dbg-windows-x86_64-debug/imgunpack.exe.debug|0x140000000|$top/tools/wine-run.sh $top/build/dist-wineprefix $folder/imgunpack.exe"
)
mkdir "$work/deb-bin"
dpkg-deb -x "$deb" "$work/deb-bin"
for check in "${checks[@]}"; do
  IFS='|' read -r tool debug base program <<<"$check"
  # shellcheck disable=SC2086  # the program's words, split on purpose
  function=$(located "$tool" "$debug" "$base" $program) || fail "no location from $program"
  [ "$function" = "imgunpack::ScanArchive()" ] || fail "$program: the recipe names '$function'"
done
echo "test-dist: every release binary's failure location names the function that raised it"
echo "test-dist: all checks passed"
