#!/usr/bin/env bash
# Installs what is missing, then builds and tests both ways: native Linux, then Windows x64 under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/install-deps.sh
bash scripts/build-mingw-deps.sh
bash scripts/setup-wine.sh

JOBS="$jobs" bash scripts/test-native.sh

echo "== Windows build and tests under Wine"
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_PREFIX_PATH="${MINGW_DEPS_PREFIX:-/opt/pellum-tovel/mingw}" >/dev/null
cmake --build build/windows -j "$jobs"
ctest --test-dir build/windows --output-on-failure -j "$jobs"
