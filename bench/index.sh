#!/usr/bin/env bash
# Indexing benchmark: pellumctl against the read floor and a peer indexer, on one real corpus.
#
#   bash bench/index.sh                  # corpus: the Boost headers that libboost1.81-dev ships
#
# The corpus is committed into a scratch repository with fixed dates, so every machine indexes the same
# commit. In one run it times
#   - the floor: reading every blob of the commit with `git cat-file --batch`;
#   - pellumctl build (fresh cache each time) at --memory-limit 64 and 256, with peak resident memory, and the
#     fixed baseline: the peak of indexing a repository of one small file;
#   - cindex (Debian's codesearch), a simpler single-threaded trigram indexer, over the same files;
# and prints the ratios and the index sizes. Each time is the fastest of PELLUM_BENCH_RUNS runs (3).
set -euo pipefail
cd "$(dirname "$0")/.."

work=${PELLUM_BENCH_DIR:-/tmp/pellum-bench-index}
corpus_src=${PELLUM_BENCH_CORPUS:-/usr/include/boost}

need=()
command -v cindex >/dev/null || need+=(codesearch)
[ -x /usr/bin/time ] || need+=(time)
[ -d /usr/include/boost ] || need+=(libboost1.81-dev)
if [ "${#need[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target pellumctl >/dev/null
pellumctl=$PWD/build/release/crates/pellum/pellumctl

repo=$work/corpus
if [ ! -d "$repo/.git" ]; then
  rm -rf "$repo" && mkdir -p "$repo"
  cp -r "$corpus_src" "$repo/"
  (cd "$repo" && git init -q -b main . &&
   GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
   git -c user.name=bench -c user.email=bench@localhost add -A &&
   GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
   git -c user.name=bench -c user.email=bench@localhost commit -q -m corpus)
fi
files=$(git -C "$repo" ls-files | wc -l)
bytes=$(du -sb "$repo/$(basename "$corpus_src")" | cut -f1)
echo "corpus: $files files, $((bytes / 1048576)) MiB ($corpus_src)"

# The fastest of this many runs counts: other load on the machine only ever adds time.
runs=${PELLUM_BENCH_RUNS:-3}

# seconds (the fastest run) and peak RSS (KiB, the largest) of a command: "<seconds> <kib>"
measure() {
  local log=$work/time.log best="" most=0 s k
  for ((run = 0; run < runs; run++)); do
    [ -n "${before_each:-}" ] && eval "$before_each"
    /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>&1
    read -r s k < "$log"
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
    [ "$k" -gt "$most" ] && most=$k
  done
  echo "$best $most"
}

floor() {
  git -C "$repo" ls-tree -r HEAD | awk '$2 == "blob" { print $3 }' | git -C "$repo" cat-file --batch >/dev/null
}
export -f floor
export repo

read -r floor_s _ < <(measure bash -c floor)
echo "floor (git cat-file --batch): ${floor_s}s"

# The fixed baseline: the peak resident memory of indexing a repository of one small file.
tiny=$work/tiny
if [ ! -d "$tiny/.git" ]; then
  rm -rf "$tiny" && mkdir -p "$tiny"
  (cd "$tiny" && git init -q -b main . && echo 'one line of text' > a.txt &&
   git -c user.name=bench -c user.email=bench@localhost add -A &&
   git -c user.name=bench -c user.email=bench@localhost commit -q -m tiny)
fi
before_each='rm -rf "$work/cache-tiny" && mkdir -p "$work/cache-tiny"'
read -r _ baseline_k < <(measure "$pellumctl" build -w "$tiny" -C "$work/cache-tiny" -M 64)
echo "baseline (one small file): peak RSS $((baseline_k / 1024)) MiB"

declare -A secs rss size
for limit in 64 256; do
  cache=$work/cache-$limit
  before_each='rm -rf "$cache" && mkdir -p "$cache"'
  read -r s k < <(measure "$pellumctl" build -w "$repo" -C "$cache" -M "$limit")
  secs[$limit]=$s; rss[$limit]=$k
  size[$limit]=$(du -sb "$cache" | cut -f1)
  echo "pellumctl -M $limit: ${s}s, peak RSS $((k / 1024)) MiB, index $((size[$limit] / 1048576)) MiB"
done

export CSEARCHINDEX=$work/csearchindex
before_each='rm -f "$CSEARCHINDEX"'
read -r cindex_s cindex_k < <(measure cindex "$repo/$(basename "$corpus_src")")
before_each=
echo "cindex: ${cindex_s}s, peak RSS $((cindex_k / 1024)) MiB, index $(( $(stat -c %s "$CSEARCHINDEX") / 1048576 )) MiB"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
for limit in 64 256; do
  echo "pellumctl (-M $limit) / floor:  $(ratio "${secs[$limit]}" "$floor_s")   (goal: within 3)"
  echo "pellumctl (-M $limit) / cindex: $(ratio "${secs[$limit]}" "$cindex_s")   (goal: below 1)"
done
for limit in 64 256; do
  above=$(ratio "$(((rss[$limit] - baseline_k) / 1024))" "$limit")
  echo "peak RSS at -M $limit above the baseline: ${above}x the limit   (goal: within 1.5)"
done
# The same two peaks as a line: what each MiB of limit adds, and what stays whatever the limit (the pack
# file mapped while it is read among it).
awk -v a="${rss[64]}" -v b="${rss[256]}" 'BEGIN {
  slope = (b - a) / 1024 / (256 - 64)
  printf "peak RSS = %.2f x the limit + %.0f MiB\n", slope, a / 1024 - slope * 64
}'
