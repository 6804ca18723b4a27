#!/usr/bin/env bash
# Installs what the native build, its tests and the Windows cross build need on a Debian 12 machine.
# Idempotent: a package already present is left alone, so a second run costs one apt-get call.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get installs packages)" >&2
  exit 1
fi

native_packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates python3
  libgit2-dev libboost1.81-dev libnghttp2-dev libidn2-dev libssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libexpected-dev unicode-data
  openssl nghttp2-client python3-h2
)
windows_packages=(
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev
  dpkg-dev
)

want=("${native_packages[@]}")
if [ "${1:-}" != "--native-only" ]; then
  want+=("${windows_packages[@]}")
fi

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
