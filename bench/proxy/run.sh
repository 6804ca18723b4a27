#!/usr/bin/env bash
# Builds and runs the proxy benchmark. Needs wrk and tinyproxy (Debian: apt-get install wrk tinyproxy) for
# the forwarding half; without them only the tunnel half runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/native}"
cmake --build "$build" --target proxy_bench
"$build/bench/proxy/proxy_bench" "$@"
