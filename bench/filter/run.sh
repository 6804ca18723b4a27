#!/usr/bin/env bash
# Builds the filter benchmark natively and runs it over the files of large real trees (by default
# /usr/share and /usr/include, relative to their roots). Extra arguments go to the benchmark,
# e.g. `bash bench/filter/run.sh --threads 2` or `bash bench/filter/run.sh --walk ~/src/linux`.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target filter_bench
if [ "$#" -eq 0 ]; then
  set -- --walk /usr/share /usr/include
fi
exec build/bench/bench/filter/filter_bench "$@"
