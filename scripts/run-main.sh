#!/usr/bin/env bash
# The main job: build pellumctl natively and index this repository's own HEAD into its default cache. Only the
# result line goes to standard output; what the installation and the build print goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --native-only >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=OFF >&2
cmake --build build/release -j "$(nproc)" --target pellumctl >&2
build/release/crates/pellum/pellumctl build --worktree .
