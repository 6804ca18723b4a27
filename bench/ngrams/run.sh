#!/usr/bin/env bash
# Builds the native tree and prints the n-gram extraction throughput on one core next to the trigram-hashing
# baseline of the same run. Arguments go to the benchmark (default corpus: /usr/include, first 64 MB).
#   bash bench/ngrams/run.sh [--max-mb N] [--rounds N] [dir or file ...]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native --target bench_ngrams >/dev/null
exec build/native/bench/ngrams/bench_ngrams "$@"
