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
# and two with history, where counting the commits reachable from HEAD (metadata.json's git_revision) is work
# of its own beside the indexing:
#   boost-history        the boost commit followed by a chain of 100,000 commits that each change one small
#                        file, made by git fast-import with fixed dates and packed by git gc, with no
#                        commit-graph file: the commits are counted by reading each one;
#   boost-history-graph  the same repository with a commit-graph file (git commit-graph write --reachable),
#                        which answers the count without reading a commit;
#   boost-a-f            the Boost headers whose names start with a to f (4,000 files, 44 MB): a tree that
#                        cindex reads in about half a second, so that counting a long history takes longer than
#                        the passes unless it keeps pace with them;
#   merges               the boost-a-f commit followed by 80,000 commits of a project with many topic branches
#                        in flight, merged back (criss-cross merges and octopus merges among them), each ordinary
#                        commit rewriting two files under history/ (bench/merge_history.py: fixed dates and
#                        choices), packed by git gc with no commit-graph file: the pack index is about 24 MB
#                        (850,000 objects), and the commits of the branches interleave in the pack by date;
#   boost-merges         the same history on the whole boost commit: a tree whose postings fill the map at
#                        -M 64, so that what the pack index adds to the peak shows.
# For each it times, in one run,
#   - the floor: reading every blob of the commit with `git cat-file --batch`;
#   - pellumctl build (fresh cache each time) at --memory-limit 64 and 256 and at its default limit, with peak
#     resident memory and CPU seconds (user + system);
#   - cindex (Debian's codesearch), a simpler single-threaded trigram indexer, over the same files;
#   - one more pellumctl build at the default limit, sampled by bench/busy_threads.py for its serial stretches;
# and prints the ratios against the goals, each with "pass" or "falls short":
#   against cindex   wall within 1 (aim 0.67), CPU within 3, peak within 1;
#   against the floor  wall within 3 and CPU within 12: the cindex goals at cindex's own distance from the
#                    floor on these corpora (about 4.5 floors); peak above the floor's within 1.5x the limit
#                    (the floor's peak is git cat-file's, mapping the pack: what reading the commit costs);
#   the limit        peak above the baseline within 1.5x the limit, and the default limit no slower than 256;
#   serial stretch   no stretch in which at most one thread runs (the others waiting) longer than a tenth of
#                    the build: work that waits for the passes without needing them belongs beside them.
# The fixed baseline is the peak of indexing a repository of one small file. Each corpus is measured in
# PELLUM_BENCH_RUNS rounds (5); a round runs the floor, cindex and the three pellumctl builds one after the
# other, so that load from elsewhere falls on all of them alike. The figures printed are the fastest wall
# time, the least CPU and the largest peak of each; each ratio of wall or CPU is the median over the rounds of
# that round's own ratio (a least-of-three against a least-of-three swung by a fifth from one run of the bench
# to the next), each ratio of peaks the largest against the largest.
set -euo pipefail
cd "$(dirname "$0")/.."

work=${PELLUM_BENCH_DIR:-/tmp/pellum-bench-index}
corpora=(${PELLUM_BENCH_CORPORA:-glibc rust gcc boost boost-history boost-history-graph boost-a-f merges boost-merges})
history_commits=100000
merge_commits=80000
runs=${PELLUM_BENCH_RUNS:-5}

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
    boost-a-f) mkdir "$2/boost" && cp -r /usr/include/boost/[a-f]* "$2/boost/" ;;
    *) echo "bench/index.sh: unknown corpus $1 (glibc, rust, gcc, boost, boost-history, boost-history-graph," \
            "boost-a-f, merges, boost-merges)" >&2
       return 1 ;;
  esac
}

# Repository $2: a copy of repository $1 with a chain of $history_commits commits on top, each writing its
# number into history.txt at the top of the tree, one second apart from a fixed date. Packed as a clone would
# be, and without a commit-graph file (git gc writes one by default, so the copied one goes too).
make_history() {
  cp -a "$1" "$2" && rm -f "$2/.done"
  (cd "$2" &&
   awk -v n="$history_commits" -v from="$(git rev-parse HEAD)" 'BEGIN {
     for (i = 1; i <= n; i++) {
       printf "commit refs/heads/main\ncommitter bench <bench@localhost> %d +0000\ndata <<EOF\nchange %d\nEOF\n",
              1577836800 + i, i
       if (i == 1) printf "from %s\n", from
       printf "M 100644 inline history.txt\ndata <<EOF\n%d\nEOF\n\n", i
     }
   }' | git fast-import --quiet &&
   git reset -q --hard &&
   git -c gc.writeCommitGraph=false gc -q &&
   rm -rf .git/objects/info/commit-graph .git/objects/info/commit-graphs) >&2
}

# Repository $2: a copy of repository $1 with bench/merge_history.py's history of $merge_commits commits on
# top, its scratch branch deleted, packed without a commit-graph file as make_history's.
make_merges() {
  cp -a "$1" "$2" && rm -f "$2/.done"
  /usr/bin/python3 bench/merge_history.py --from "$(git -C "$2" rev-parse HEAD)" --commits "$merge_commits" |
    git -C "$2" fast-import --quiet >&2
  (cd "$2" &&
   git update-ref -d refs/heads/topic &&
   git reset -q --hard &&
   git -c gc.writeCommitGraph=false gc -q &&
   rm -rf .git/objects/info/commit-graph .git/objects/info/commit-graphs) >&2
}

# The corpus's repository, made on first use: everything unpacked, ignore files notwithstanding.
corpus_repo() {
  local repo=$work/corpus-$1
  if [ ! -f "$repo/.done" ]; then
    rm -rf "$repo"
    case "$1" in
      boost-history) make_history "$(corpus_repo boost)" "$repo" ;;
      merges) make_merges "$(corpus_repo boost-a-f)" "$repo" ;;
      boost-merges) make_merges "$(corpus_repo boost)" "$repo" ;;
      boost-history-graph)
        cp -a "$(corpus_repo boost-history)" "$repo"
        git -C "$repo" commit-graph write --reachable >&2 ;;
      *)
        mkdir -p "$repo"
        unpack "$1" "$repo" >&2
        (cd "$repo" && git init -q -b main . &&
         GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
         git -c user.name=bench -c user.email=bench@localhost -c core.autocrlf=false -c gc.auto=0 add -A -f . &&
         GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
         git -c user.name=bench -c user.email=bench@localhost -c gc.auto=0 commit -q -m corpus &&
         git gc -q) >&2 ;;
    esac
    touch "$repo/.done"
  fi
  echo "$repo"
}

# "<seconds> <peak KiB> <cpu seconds>" of one run of a command.
timed() {
  local log=$work/time.log s k u y
  /usr/bin/time -f '%e %M %U %S' -o "$log" "$@" >/dev/null 2>&1
  read -r s k u y < "$log"
  echo "$s $k $(awk -v a="$u" -v b="$y" 'BEGIN { printf "%.2f", a + b }')"
}

# The least ($1 = least), largest ($1 = largest) or median ($1 = median) of the numbers that follow.
pick() {
  local how=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v how="$how" '{ v[NR] = $1 }
    END { if (how == "least") print v[1]; else if (how == "largest") print v[NR];
          else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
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
baseline_k=0
for ((run = 0; run < runs; run++)); do
  rm -rf "$work/cache-tiny" && mkdir -p "$work/cache-tiny"
  read -r _ k _ < <(timed "$pellumctl" build -w "$tiny" -C "$work/cache-tiny" -M 64)
  [ "$k" -gt "$baseline_k" ] && baseline_k=$k
done
default_limit=$("$pellumctl" build --help 2>&1 | sed -n "s/.*\[default: \([0-9]*\)\].*/\1/p" | head -n 1)
echo "baseline (one small file): peak RSS $((baseline_k / 1024)) MiB; default limit ${default_limit:-?} MiB;" \
     "$runs rounds: fastest wall, least CPU and largest peak; wall and CPU ratios the median of each round's own"

for name in "${corpora[@]}"; do
  repo=$(corpus_repo "$name")
  export repo
  files=$(git -C "$repo" ls-files | wc -l)
  bytes=$(git -C "$repo" ls-tree -r -l HEAD | awk '{ s += $4 } END { print s + 0 }')
  commits_start=$(date +%s.%N)
  commits=$(git -C "$repo" rev-list --count HEAD)
  commits_s=$(awk -v a="$commits_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  echo
  pack_index=$(du -cb "$repo"/.git/objects/pack/*.idx | tail -n 1 | cut -f1)
  echo "== $name: $files files, $((bytes / 1048576)) MiB, $commits commits (git rev-list --count: ${commits_s}s)," \
       "pack index $((pack_index / 1048576)) MiB"

  export CSEARCHINDEX=$work/csearchindex
  tools=(floor cindex 64 256 default)
  declare -A secs=() rss=() cpus=()
  for ((run = 0; run < runs; run++)); do
    for tool in "${tools[@]}"; do
      case $tool in
        floor) command=(bash -c floor) ;;
        cindex) rm -f "$CSEARCHINDEX"; command=(cindex "$repo") ;;
        *)
          cache=$work/cache-$tool
          rm -rf "$cache" && mkdir -p "$cache"
          command=("$pellumctl" build -w "$repo" -C "$cache")
          [ "$tool" != default ] && command+=(-M "$tool") ;;
      esac
      read -r s k c < <(timed "${command[@]}")
      secs[$tool,$run]=$s rss[$tool,$run]=$k cpus[$tool,$run]=$c
    done
  done
  # Field $2 (secs, rss or cpus) of tool $1 in every round.
  all() { local -n field=$2; local run; for ((run = 0; run < runs; run++)); do echo "${field[$1,$run]}"; done; }
  fastest() { pick least $(all "$1" secs); }
  least_cpu() { pick least $(all "$1" cpus); }
  largest() { pick largest $(all "$1" rss); }
  # The median over the rounds of tool $1's field $3 against tool $2's in the same round.
  paired() {
    local run ratios=()
    local -n field=$3
    for ((run = 0; run < runs; run++)); do ratios+=("$(ratio "${field[$1,$run]}" "${field[$2,$run]}")"); done
    pick median "${ratios[@]}"
  }
  floor_k=$(largest floor) cindex_k=$(largest cindex)
  echo "floor (git cat-file --batch): $(fastest floor)s, $(least_cpu floor) CPU s, peak RSS $((floor_k / 1024)) MiB"
  echo "cindex: $(fastest cindex)s, $(least_cpu cindex) CPU s, peak RSS $((cindex_k / 1024)) MiB," \
       "index $(($(stat -c %s "$CSEARCHINDEX") / 1048576)) MiB"
  for limit in 64 256 default; do
    k=$(largest "$limit")
    echo "pellumctl -M $limit: $(fastest "$limit")s, $(least_cpu "$limit") CPU s, peak RSS $((k / 1024)) MiB," \
         "index $(($(du -sb "$work/cache-$limit" | cut -f1) / 1048576)) MiB"
  done

  # The run whose longest stretch is the smallest share of its build: load from elsewhere only adds stretches.
  cache=$work/cache-serial serial_share=""
  for ((run = 0; run < runs; run++)); do
    rm -rf "$cache" && mkdir -p "$cache"
    read -r w l a < <(/usr/bin/python3 bench/busy_threads.py -- "$pellumctl" build -w "$repo" -C "$cache")
    r=$(ratio "$l" "$w")
    if [ -z "$serial_share" ] || awk -v a="$r" -v b="$serial_share" 'BEGIN { exit !(a < b) }'; then
      serial_share=$r serial_wall=$w serial_longest=$l serial_all=$a
    fi
  done
  echo "pellumctl sampled: ${serial_wall}s, longest stretch with at most one thread busy ${serial_longest}s," \
       "${serial_all}s in all"

  for limit in 64 256 default; do
    k=$(largest "$limit")
    w=$(paired "$limit" cindex secs) c=$(paired "$limit" cindex cpus) p=$(ratio "$k" "$cindex_k")
    echo "-M $limit / cindex: wall $w ($(verdict "$w" 1) within 1; aim 0.67), CPU $c ($(verdict "$c" 3) within 3)," \
         "peak $p ($(verdict "$p" 1) within 1)"
    w=$(paired "$limit" floor secs) c=$(paired "$limit" floor cpus) p=$(ratio "$k" "$floor_k")
    mib=$limit
    [ "$limit" = default ] && mib=${default_limit:-0}
    above=$(ratio "$(((k - floor_k) / 1024))" "$mib")
    echo "-M $limit / floor: wall $w ($(verdict "$w" 3) within 3), CPU $c ($(verdict "$c" 12) within 12)," \
         "peak $p (above the floor's ${above}x the limit, $(verdict "$above" 1.5) within 1.5)"
  done
  for limit in 64 default; do
    mib=$limit
    [ "$limit" = default ] && mib=${default_limit:-0}
    above=$(ratio "$((($(largest "$limit") - baseline_k) / 1024))" "$mib")
    echo "peak RSS at -M $limit above the baseline: ${above}x the limit ($(verdict "$above" 1.5) within 1.5)"
  done
  r=$(paired default 256 secs)
  echo "default limit / -M 256: $r ($(verdict "$r" 1) no slower)"
  echo "longest serial stretch / build: $serial_share ($(verdict "$serial_share" 0.1) within 0.1)"
done
