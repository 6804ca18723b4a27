#!/usr/bin/env bash
# Builds and runs the proxy benchmark. Needs wrk, tinyproxy and curl (bench/install-deps.sh installs them)
# for the forwarding parts; without them only the tunnel part runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/native}"
cmake --build "$build" --target proxy_bench
"$build/bench/proxy/proxy_bench" "$@"
