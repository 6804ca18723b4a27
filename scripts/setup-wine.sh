#!/usr/bin/env bash
# Creates the 64-bit Wine prefix that runs the Windows build's tests, once.
#   TOVEL_WINEPREFIX  where it lives (default /opt/pellum-tovel/wine)
# A prefix that already holds system.reg is left alone, so a second run is free.
set -euo pipefail

prefix="${TOVEL_WINEPREFIX:-/opt/pellum-tovel/wine}"
wine=/usr/lib/wine/wine64          # Debian's wine64 puts no wine64 in /usr/bin
wineserver=/usr/lib/wine/wineserver

if [ -f "$prefix/system.reg" ]; then
  echo "setup-wine: $prefix ready"
  exit 0
fi
if [ ! -x "$wine" ]; then
  echo "setup-wine: $wine missing (run scripts/install-deps.sh)" >&2
  exit 1
fi

mkdir -p "$(dirname "$prefix")"
# Two runs at once (parallel CI steps) would both boot the same prefix.
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/system.reg" ]; then
  echo "setup-wine: $prefix ready"
  exit 0
fi

# Boot into a scratch directory and move it into place only when complete, so
# an interrupted boot never leaves a half prefix that looks ready.
tmp="$prefix.tmp.$$"
rm -rf "$tmp"
trap 'WINEPREFIX="$tmp" "$wineserver" -k 2>/dev/null || true; rm -rf "$tmp"' EXIT

echo "setup-wine: creating $prefix (wineboot --init)"
start=$SECONDS
(
  export WINEPREFIX="$tmp" WINEARCH=win64 WINEDEBUG=-all
  # No Mono/Gecko: their installers would ask (or try to download) during boot.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # Headless: no window, no dialog, whether or not an X display is around.
  unset DISPLAY WAYLAND_DISPLAY
  "$wine" wineboot --init >/dev/null 2>&1
  # wineboot returns before wineserver has flushed the registry to disk.
  "$wineserver" -w
)

if [ ! -f "$tmp/system.reg" ]; then
  echo "setup-wine: wineboot left no system.reg in $tmp" >&2
  exit 1
fi
rm -rf "$prefix"
mv "$tmp" "$prefix"
trap - EXIT
echo "setup-wine: $prefix created in $((SECONDS - start))s"
