#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh prog.exe [args...]
# Serves as CMAKE_CROSSCOMPILING_EMULATOR, so ctest gets the program's own exit
# code, stdout and stderr. Uses the prefix made by setup-wine.sh.
#   TOVEL_WINEPREFIX  the prefix (default /opt/pellum-tovel/wine)
#   TOVEL_WINEDEBUG   Wine's debug channels when chasing a problem (default -all)
set -euo pipefail

export WINEPREFIX="${TOVEL_WINEPREFIX:-/opt/pellum-tovel/wine}"
export WINEDEBUG="${TOVEL_WINEDEBUG:--all}"

# Without a prefix Wine would boot one itself, noisily, on the first test.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$(dirname "${BASH_SOURCE[0]}")/setup-wine.sh" >&2
fi

exec /usr/lib/wine/wine64 "$@"
