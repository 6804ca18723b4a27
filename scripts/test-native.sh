#!/usr/bin/env bash
# Builds and tests natively on Linux only (no mingw, no Wine): the quick edit-test loop, and the first half
# of scripts/test-all.sh. Expects the Debian packages of scripts/install-deps.sh. Extra arguments go to ctest
# (e.g. -R disk_index).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
echo "== native build and tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs" "$@"
