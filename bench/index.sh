#!/usr/bin/env bash
# Indexing benchmark: pellumctl against the read floor and a peer indexer, on corpora of different shapes.
#
#   sudo bash bench/install-deps.sh      # once: cindex, GNU time, and the packages the corpora come from
#   bash bench/index.sh                  # every corpus
#   PELLUM_BENCH_CORPORA="glibc boost" PELLUM_BENCH_RUNS=1 bash bench/index.sh
#
# The corpora, each unpacked from a Debian package and committed into a scratch repository of one commit
# with fixed dates, so every machine indexes the same commit:
#   glibc  the GNU C library's source: a C project with many .po translation files and its manual;
#   rust   the Rust standard library's source (rust-src): a mixed tree of Rust, C, Markdown and data files;
#   gcc    the GCC 12 source: a mixed-language tree of more than 500 MB (C, C++, Ada, Fortran, Go, D, tests);
#   boost  the Boost headers (libboost1.81-dev): many small C++ headers.
# For each it times, in one run,
#   - the floor: reading every blob of the commit with `git cat-file --batch`;
#   - pellumctl build (fresh cache each time) at --memory-limit 64 and 256 and at its default limit, with peak
#     resident memory and CPU seconds (user + system);
#   - cindex (Debian's codesearch), a simpler single-threaded trigram indexer, over the same files;
# and prints the ratios against the goals. The fixed baseline is the peak of indexing a repository of one
# small file. Each wall time is the fastest of PELLUM_BENCH_RUNS runs (3), each CPU time the least and each
# peak the largest: other load on the machine only ever adds time.
set -euo pipefail
cd "$(dirname "$0")/.."

work=${PELLUM_BENCH_DIR:-/tmp/pellum-bench-index}
corpora=(${PELLUM_BENCH_CORPORA:-glibc rust gcc boost})
runs=${PELLUM_BENCH_RUNS:-3}

if ! command -v cindex >/dev/null || [ ! -x /usr/bin/time ]; then
  echo "bench/index.sh: cindex or GNU time is missing: run bench/install-deps.sh first" >&2
  exit 1
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target pellumctl >/dev/null
pellumctl=${PELLUM_BENCH_PELLUMCTL:-$PWD/build/release/crates/pellum/pellumctl}
mkdir -p "$work"

# Unpacks corpus $1 into $2 (an empty directory).
unpack() {
  case "$1" in
    glibc) tar -xJf /usr/src/glibc/glibc-*.tar.xz -C "$2" ;;
    gcc) tar -xJf /usr/src/gcc-12/gcc-12.*.tar.xz -C "$2" ;;
    rust) cp -r "$(readlink -f /usr/lib/rustlib/src/rust)" "$2/rust" ;;
    boost) cp -r /usr/include/boost "$2/" ;;
    *) echo "bench/index.sh: unknown corpus $1 (glibc, rust, gcc, boost)" >&2; return 1 ;;
  esac
}

# The corpus's repository, made on first use: everything unpacked, ignore files notwithstanding.
corpus_repo() {
  local repo=$work/corpus-$1
  if [ ! -f "$repo/.done" ]; then
    rm -rf "$repo" && mkdir -p "$repo"
    unpack "$1" "$repo" >&2
    (cd "$repo" && git init -q -b main . &&
     GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
     git -c user.name=bench -c user.email=bench@localhost -c core.autocrlf=false -c gc.auto=0 add -A -f . &&
     GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
     git -c user.name=bench -c user.email=bench@localhost -c gc.auto=0 commit -q -m corpus &&
     git gc -q) >&2
    touch "$repo/.done"
  fi
  echo "$repo"
}

# "<seconds> <peak KiB> <cpu seconds>" of a command: the fastest wall time, the largest peak, the least CPU.
measure() {
  local log=$work/time.log best="" most=0 cpu="" s k u y c
  for ((run = 0; run < runs; run++)); do
    [ -n "${before_each:-}" ] && eval "$before_each"
    /usr/bin/time -f '%e %M %U %S' -o "$log" "$@" >/dev/null 2>&1
    read -r s k u y < "$log"
    c=$(awk -v a="$u" -v b="$y" 'BEGIN { printf "%.2f", a + b }')
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
    if [ -z "$cpu" ] || awk -v a="$c" -v b="$cpu" 'BEGIN { exit !(a < b) }'; then cpu=$c; fi
    [ "$k" -gt "$most" ] && most=$k
  done
  echo "$best $most $cpu"
}

floor() {
  git -C "$repo" ls-tree -r HEAD | awk '$2 == "blob" { print $3 }' | git -C "$repo" cat-file --batch >/dev/null
}
export -f floor

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# "pass" or "falls short": whether $1 <= $2.
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "n/a" && a <= b) ? "pass" : "falls short" }'; }

# The fixed baseline: the peak resident memory of indexing a repository of one small file.
tiny=$work/tiny
if [ ! -d "$tiny/.git" ]; then
  rm -rf "$tiny" && mkdir -p "$tiny"
  (cd "$tiny" && git init -q -b main . && echo 'one line of text' > a.txt &&
   git -c user.name=bench -c user.email=bench@localhost add -A &&
   git -c user.name=bench -c user.email=bench@localhost commit -q -m tiny)
fi
before_each='rm -rf "$work/cache-tiny" && mkdir -p "$work/cache-tiny"'
read -r _ baseline_k _ < <(measure "$pellumctl" build -w "$tiny" -C "$work/cache-tiny" -M 64)
default_limit=$("$pellumctl" build --help 2>&1 | sed -n "s/.*\[default: \([0-9]*\)\].*/\1/p" | head -n 1)
echo "baseline (one small file): peak RSS $((baseline_k / 1024)) MiB; default limit ${default_limit:-?} MiB;" \
     "fastest of $runs runs, least CPU seconds, largest peak"

for name in "${corpora[@]}"; do
  repo=$(corpus_repo "$name")
  export repo
  files=$(git -C "$repo" ls-files | wc -l)
  bytes=$(git -C "$repo" ls-tree -r -l HEAD | awk '{ s += $4 } END { print s + 0 }')
  echo
  echo "== $name: $files files, $((bytes / 1048576)) MiB"

  before_each=
  read -r floor_s _ floor_c < <(measure bash -c floor)
  echo "floor (git cat-file --batch): ${floor_s}s, ${floor_c} CPU s"

  export CSEARCHINDEX=$work/csearchindex
  before_each='rm -f "$CSEARCHINDEX"'
  read -r cindex_s cindex_k cindex_c < <(measure cindex "$repo")
  echo "cindex: ${cindex_s}s, ${cindex_c} CPU s, peak RSS $((cindex_k / 1024)) MiB," \
       "index $(($(stat -c %s "$CSEARCHINDEX") / 1048576)) MiB"

  declare -A secs=() rss=() cpus=()
  for limit in 64 256 default; do
    cache=$work/cache-$limit
    before_each='rm -rf "$cache" && mkdir -p "$cache"'
    args=()
    [ "$limit" != default ] && args=(-M "$limit")
    read -r s k c < <(measure "$pellumctl" build -w "$repo" -C "$cache" "${args[@]}")
    secs[$limit]=$s; rss[$limit]=$k; cpus[$limit]=$c
    echo "pellumctl -M $limit: ${s}s, ${c} CPU s, peak RSS $((k / 1024)) MiB," \
         "index $(($(du -sb "$cache" | cut -f1) / 1048576)) MiB"
  done
  before_each=

  for limit in 64 256 default; do
    r=$(ratio "${secs[$limit]}" "$cindex_s")
    echo "-M $limit: wall / cindex $r ($(verdict "$r" 1); aim 0.67)," \
         "CPU / cindex $(ratio "${cpus[$limit]}" "$cindex_c") ($(verdict "$(ratio "${cpus[$limit]}" "$cindex_c")" 3) within 3)," \
         "wall / floor $(ratio "${secs[$limit]}" "$floor_s")"
  done
  for limit in 64 default; do
    mib=$limit
    [ "$limit" = default ] && mib=${default_limit:-0}
    above=$(ratio "$(((rss[$limit] - baseline_k) / 1024))" "$mib")
    echo "peak RSS at -M $limit above the baseline: ${above}x the limit ($(verdict "$above" 1.5) within 1.5)"
  done
  r=$(ratio "${secs[default]}" "${secs[256]}")
  echo "default limit / -M 256: $r ($(verdict "$r" 1) no slower)"
done
