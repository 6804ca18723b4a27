#!/usr/bin/env bash
# Indexing benchmark: pellumctl against the read floor and a peer indexer, on one real corpus.
#
#   bash bench/index/run.sh            # corpus: the Boost headers that libboost1.81-dev ships
#
# The corpus is committed into a scratch repository with fixed dates, so every machine indexes the same
# commit. In one run it times
#   - the floor: reading every blob of the commit with `git cat-file --batch`;
#   - pellumctl build (fresh cache each time) at --memory-limit 64 and 256, with peak resident memory;
#   - cindex (Debian's codesearch), a simpler single-threaded trigram indexer, over the same files;
# and prints the ratios and the index sizes.
set -euo pipefail
cd "$(dirname "$0")/../.."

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

# seconds and peak RSS (KiB) of a command: "<seconds> <kib>"
measure() {
  local log=$work/time.log
  /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>&1
  cat "$log"
}

floor() {
  git -C "$repo" ls-tree -r HEAD | awk '$2 == "blob" { print $3 }' | git -C "$repo" cat-file --batch >/dev/null
}
export -f floor
export repo

read -r floor_s _ < <(measure bash -c floor)
echo "floor (git cat-file --batch): ${floor_s}s"

declare -A secs rss size
for limit in 64 256; do
  cache=$work/cache-$limit
  rm -rf "$cache" && mkdir -p "$cache"
  read -r s k < <(measure "$pellumctl" build -w "$repo" -C "$cache" -M "$limit")
  secs[$limit]=$s; rss[$limit]=$k
  size[$limit]=$(du -sb "$cache" | cut -f1)
  echo "pellumctl -M $limit: ${s}s, peak RSS $((k / 1024)) MiB, index $((size[$limit] / 1048576)) MiB"
done

export CSEARCHINDEX=$work/csearchindex
rm -f "$CSEARCHINDEX"
read -r cindex_s cindex_k < <(measure cindex "$repo/$(basename "$corpus_src")")
echo "cindex: ${cindex_s}s, peak RSS $((cindex_k / 1024)) MiB, index $(( $(stat -c %s "$CSEARCHINDEX") / 1048576 )) MiB"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "pellumctl (-M 256) / floor:  $(ratio "${secs[256]}" "$floor_s")   (goal: within 3)"
echo "pellumctl (-M 256) / cindex: $(ratio "${secs[256]}" "$cindex_s")   (goal: below 1)"
for limit in 64 256; do
  echo "peak RSS at -M $limit: $(ratio "$((rss[$limit] / 1024))" "$limit")x the limit"
done
