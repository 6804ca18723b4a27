#!/usr/bin/env bash
# Installs what the benchmarks need on a Debian 12 machine beyond scripts/install-deps.sh. bench/index.sh: the
# peer indexer (codesearch's cindex), GNU time for peak memory, and the packages its corpora are unpacked from
# (the Boost headers, and the source tarballs that Debian ships as packages: glibc, gcc 12 and the Rust
# standard library). bench/proxy: its peer (tinyproxy), load generator (wrk)
# and perf, to profile the proxy under it and to split an index build into phases (bench/phases.py).
# Idempotent: a package already present is left alone.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/install-deps: run as root (apt-get installs packages)" >&2
  exit 1
fi

want=(codesearch time xz-utils libboost1.81-dev glibc-source gcc-12-source rust-src tinyproxy wrk linux-perf)
# dpkg -s fails when any of them is not installed.
if ! dpkg -s "${want[@]}" >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${want[@]}"
fi
