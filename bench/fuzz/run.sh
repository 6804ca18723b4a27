#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in their own
# build directory and runs each for a bounded time. Not part of CI.
#   bench/fuzz/run.sh [seconds-per-target]      (default 60)
# Findings (crash-*, leak-*) are written to build/fuzz/findings/<target>/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
build="$root/build/fuzz"
# Without the function-type check: clang 14 cannot emit its prologue data for some of the proxy's inline
# functions ("Cannot represent a difference across sections"), and the fuzzed code calls no function pointers
# of a cast type.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function -fno-sanitize-recover=undefined -O1"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=OFF -DTOVEL_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target socks_request_fuzz split_host_port_fuzz host_name_fuzz

for target in socks_request_fuzz split_host_port_fuzz host_name_fuzz; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  if [ "$target" = socks_request_fuzz ]; then
    # A few well-formed requests to start from: IPv4, domain, IPv6.
    printf '\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50' >"$corpus/ipv4"
    printf '\x05\x01\x00\x03\x0bexample.com\x01\xbb' >"$corpus/domain"
    printf '\x05\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x50' >"$corpus/ipv6"
  elif [ "$target" = host_name_fuzz ]; then
    printf 'b\xc3\xbccher.test' >"$corpus/unicode"
    printf '\xe2\x84\xaax.test.' >"$corpus/kelvin"
    printf 'xn--bcher-kva.test' >"$corpus/punycode"
  else
    printf 'user@host:81' >"$corpus/user"
    printf '[::1]:8080' >"$corpus/ipv6"
    printf 'example.com' >"$corpus/name"
  fi
  echo "== $target for ${seconds}s"
  (cd "$findings" && "$build/bench/fuzz/$target" -max_total_time="$seconds" -max_len=512 "$corpus")
done
