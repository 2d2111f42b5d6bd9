#!/bin/sh
# Runs a Windows program under wine in the prefix given first, made on first
# use: quiet, with no display and no downloads of add-ons.
#   tools/wine-run.sh PREFIX program.exe [arguments...]
set -eu
prefix=$1
shift
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@"
