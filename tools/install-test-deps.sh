#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, when it is
# missing and we may install (root). With CI=true a tool that is still missing
# is an error; elsewhere the tests that need it say so and skip it.
set -euo pipefail

# command or file -> Debian package (of another architecture: PACKAGE:ARCH)
needs=(
  "cmake:cmake"
  "g++:g++"
  "clang++:clang"
  "/usr/include/gtest/gtest.h:libgtest-dev"
  "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev"
  "/usr/bin/python3:python3"
  "/usr/lib/python3/dist-packages/PIL/__init__.py:python3-pil"
  "/usr/bin/convert-im6.q16:imagemagick"
  "/usr/bin/bmptopnm:netpbm"
  "strace:strace"
  "setpriv:util-linux"
  "script:bsdutils"
  "/usr/bin/time:time"
  "tar:tar"
  "bsdtar:libarchive-tools"
  "x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix"
  "aarch64-linux-gnu-g++:g++-aarch64-linux-gnu"
  "qemu-aarch64-static:qemu-user-static"
  "/usr/src/googletest/CMakeLists.txt:googletest"
  "/usr/lib/wine/wine64:wine64"
  "/usr/lib/wine/wineserver64:wine64"
  "lintian:lintian"
  "dpkg-shlibdeps:dpkg-dev"
  "man:man-db"
  "git:git"
  "/usr/include/zlib.h:zlib1g-dev"
  "/usr/include/png.h:libpng-dev"
  "/usr/include/libdeflate.h:libdeflate-dev"
  "/usr/lib/aarch64-linux-gnu/libdeflate.a:libdeflate-dev:arm64"
  "/usr/lib/aarch64-linux-gnu/libpng16.a:libpng-dev:arm64"
  "/usr/x86_64-w64-mingw32/lib/libz.a:libz-mingw-w64-dev"
  "/usr/lib/aarch64-linux-gnu/libz.a:zlib1g-dev:arm64"
  "/usr/bin/chromium:chromium"
  "zsh:zsh"
  "fish:fish"
)
for extra in "$@"; do needs+=("$extra"); done

have() {
  case "$1" in
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

missing=()
for pair in "${needs[@]}"; do
  what=${pair%%:*}
  package=${pair#*:}
  have "$what" || missing+=("$package")
done

# The Windows build makes libpng and libdeflate from Debian's source packages, which
# apt-get source fetches from the source index of the archive the machine
# already uses.
sources=/etc/apt/sources.list.d/imgunpack-debian-src.sources
if ! apt-cache showsrc libpng1.6 >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    echo "enabling Debian's source index ($sources)"
    sed -n 's/^Types: deb$/Types: deb-src/p; /^URIs:\|^Suites:\|^Components:\|^Signed-By:/p; /^$/p' \
      /etc/apt/sources.list.d/debian.sources >"$sources"
  else
    sources=${sources%.sources}.list
    echo "enabling Debian's source index ($sources)"
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$sources"
  fi
  apt-get update -qq
fi
if ! apt-cache showsrc libpng1.6 >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "error: Debian's source index is not enabled (apt-get source libpng1.6 needs it)" >&2
    exit 1
  fi
  echo "warning: Debian's source index is not enabled: the Windows build cannot make libpng" >&2
fi

if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ]; then
  echo "installing: ${missing[*]}"
  # The ARM64 build's libraries come from Debian's arm64 packages.
  for package in "${missing[@]}"; do
    case "$package" in
      *:arm64) dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64 ;;
    esac
  done
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  missing=()
  for pair in "${needs[@]}"; do have "${pair%%:*}" || missing+=("${pair#*:}"); done
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "error: missing packages: ${missing[*]}" >&2
    exit 1
  fi
  echo "warning: missing packages (tests that need them will skip): ${missing[*]}" >&2
fi
