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
# A new prefix is made first, where what wine says while it makes it goes
# nowhere: a program's first run prints its own output only.
if [ ! -f "$WINEPREFIX/system.reg" ] && [ "${1:-}" != wineboot ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
fi
exec /usr/lib/wine/wine64 "$@"
