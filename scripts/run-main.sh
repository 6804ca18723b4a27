#!/usr/bin/env bash
# The main job: build pellumctl natively and index this repository's own HEAD into its default cache.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --native-only
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target pellumctl
build/release/crates/pellum/pellumctl build --worktree .
