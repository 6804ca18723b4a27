#!/usr/bin/env bash
# Installs what bench/index.sh needs on a Debian 12 machine: the peer indexer (codesearch's cindex), GNU time
# for peak memory, and the packages its corpora are unpacked from (the Boost headers, and the source
# tarballs that Debian ships as packages: glibc, gcc 12 and the Rust standard library).
# Idempotent: a package already present is left alone.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/install-deps: run as root (apt-get installs packages)" >&2
  exit 1
fi

want=(codesearch time xz-utils libboost1.81-dev glibc-source gcc-12-source rust-src)
missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
