#!/usr/bin/env bash
# Installs what is missing, then builds and tests both ways: native Linux, then Windows x64 under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/install-deps.sh
bash scripts/build-mingw-deps.sh
bash scripts/setup-wine.sh

JOBS="$jobs" bash scripts/test-native.sh

echo "== native network and proxy tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# Only the network and proxy tests and the proxy program, in a build directory of their own: a memory error
# or undefined behaviour in the proxy fails CI, at the cost of one small extra build.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEL_SANITIZE=ON \
  -DTOVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs" --target sandbox_network_tests tovelsandbox
sanitizer_options="halt_on_error=1:abort_on_error=1:detect_leaks=1"
ASAN_OPTIONS="$sanitizer_options" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  build/sanitize/packages/sandbox-helper/native/sandbox/sandbox_network_tests
ASAN_OPTIONS="$sanitizer_options" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  /usr/bin/python3 packages/sandbox-helper/native/sandbox/tests/proxy_clients_test.py \
  build/sanitize/packages/sandbox-helper/native/sandbox/tovelsandbox

echo "== Windows build and tests under Wine"
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_PREFIX_PATH="${MINGW_DEPS_PREFIX:-/opt/pellum-tovel/mingw}" >/dev/null
cmake --build build/windows -j "$jobs"
ctest --test-dir build/windows --output-on-failure -j "$jobs"
