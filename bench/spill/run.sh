#!/usr/bin/env bash
# Peak resident memory of the spillable index under limits of 64 MiB and 256 MiB, each with an input and
# with twice that input. Goal: peak within 1.5x the limit plus a fixed baseline, and doubling the input at a
# fixed limit does not double the peak (more segments, not more memory).
#
#   bash bench/spill/run.sh [build-dir] [threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/native}
threads=${2:-$(nproc)}
cmake --build "$build" --target bench_spill >/dev/null
bench="$build/bench/spill/bench_spill"
spill_base=$(mktemp -d)
trap 'rm -rf "$spill_base"' EXIT

# About 300 documents of 1000 grams per MiB of limit makes several segments at the smaller input.
for limit in 64 256; do
  docs=$((limit * 300))
  for factor in 1 2; do
    "$bench" --limit-mb "$limit" --docs $((docs * factor)) --threads "$threads" --dir "$spill_base"
  done
done | tee /dev/stderr | /usr/bin/python3 -c '
import re, sys
rows = []
for line in sys.stdin:
    limit = float(re.search(r"limit\s+(\d+)", line).group(1))
    peak = max(float(x) for x in re.findall(r"peak (?:add|merge)\s+([\d.]+)", line))
    base = float(re.search(r"baseline\s+([\d.]+)", line).group(1))
    segs = int(re.search(r"segments\s+(\d+)", line).group(1))
    rows.append((limit, peak, base, segs))
print()
ok = True
for i in range(0, len(rows), 2):
    (limit, p1, b, s1), (_, p2, _, s2) = rows[i], rows[i + 1]
    within = max(p1, p2) <= 1.5 * limit + b
    print(f"limit {limit:4.0f} MiB: peak {p1:6.1f} MiB ({s1} segments) -> doubled input {p2:6.1f} MiB ({s2} segments), "
          f"ratio {p2 / p1:.2f}, within 1.5x limit + baseline: {within}")
    ok = ok and within and p2 < 2 * p1
sys.exit(0 if ok else 1)
'
