#!/usr/bin/python3
"""Where the processor time of one index build goes, phase by phase, for pellumctl and for cindex.

    /usr/bin/python3 bench/phases.py --pellumctl build/release/crates/pellum/pellumctl REPO [-M 256]

Samples each program with `perf record` (every thread, user and kernel) while it indexes REPO, and prints a
Markdown table: each phase's share of the samples and the CPU seconds that share is of the run's user + system
time. Functions are sorted into phases by name; cindex's binary carries no symbols, so its own code is one
phase and only its kernel time is told apart. Needs perf and a kernel.perf_event_paranoid that lets this user
sample the kernel (run as root, or with a value of 1 or less).
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

# (phase, dso pattern, symbol pattern): the first row that matches a sample's library and function takes it.
PELLUMCTL_PHASES = [
    ("reading objects (the Git library, zlib)", r"libgit2|libz\.|libpcre|libssl|libcrypto|libhttp|libssh", r""),
    ("cutting lines into n-grams and hashing them", r"pellumctl",
     r"gram_hashes|unseen_gram|SparseFreq|RepeatFilter|for_each_line|is_valid_utf8|crc32c|ngram"),
    ("sorting a file's hashes and dropping repeats", r"pellumctl", r"radix_sort|sort_unique|compact_hashes"),
    ("adding ids to the postings map", r"pellumctl",
     r"PostingTable::(add_all|count|move_slots|grow|append_to_log|Room|give_room|ask_room)|"
     r"SpillableIndex::(add_document|add_locked|make_room|account|Batch)|for_each_shard_run"),
    ("sorting runs, spilling and merging", r"pellumctl",
     r"sort_log|sort_pairs|documents_by_id|RunMerge|spill|Spill|Merge|merge|RangeCursor|SortInBackground|"
     r"take_runs|take_tables|introsort|insertion_sort"),
    ("encoding and writing the index", r"pellumctl", r"encode|serializ|write|Write|DiskIndex|archive|metadata"),
    ("the tree walk and the rest of pellumctl", r"pellumctl", r""),
]
CINDEX_PHASES = [
    ("cindex's own code (reading, trigrams, posting lists, sorting, merging: no symbols to tell them apart)",
     r"^cindex$", r""),
]
COMMON_PHASES = [
    ("allocator and copies (malloc, free, memcpy, memset)", r"libc\.so|libc-", r"malloc|free|alloc|memmove|memcpy|memset|_int_"),
    ("locks and threads in user space", r"libc\.so|libc-", r"pthread|lll_|futex|mutex|cond"),
    ("the rest of the C library", r"libc\.so|libc-|libstdc\+\+|libm\.|ld-linux", r""),
    ("kernel: zeroing and mapping fresh pages", r"kernel", r"clear_page|page_fault|do_anonymous|alloc_pages|"
     r"get_page_from_freelist|rmqueue|folio_add|__handle_mm_fault|handle_mm_fault|lru_|zap_|unmap|release_pages|"
     r"free_pages|free_unref|mmap|munmap|madvise|populate"),
    ("kernel: reading and writing files", r"kernel", r"copy_|_iter|filemap|ext4|xfs|btrfs|jbd2|generic_perform|"
     r"file|read|write|vfs|pagecache|page_cache|iomap|blk|nvme|iowrite|ioread"),
    ("kernel: scheduling, locks and the rest", r"kernel", r""),
    ("everything else", r"", r""),
]


def run_with_perf(command, data, env=None):
    """Runs command under perf record; returns its user + system CPU seconds."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["perf", "record", "-q", "-F", "2000", "-o", data, "--"] + command, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def samples_by_function(data):
    """(share in percent, dso, symbol) of every function perf saw."""
    out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                          "--percent-limit", "0", "--sort", "dso,symbol"],
                         check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.k]\]\s+(.*?)\s*$", line)
        if m:
            rows.append((float(m.group(1)), m.group(2), m.group(3)))
    return rows


def by_phase(rows, phases):
    totals = {name: 0.0 for name, _, _ in phases}
    for share, dso, symbol in rows:
        for name, dso_pattern, symbol_pattern in phases:
            if re.search(dso_pattern, dso) and re.search(symbol_pattern, symbol):
                totals[name] += share
                break
    return totals


def table(title, cpu, totals):
    print(f"{title}: {cpu:.2f} CPU s\n")
    print("| phase | share | CPU s |")
    print("|---|---|---|")
    for name, share in totals.items():
        if share >= 0.05:
            print(f"| {name} | {share:.1f}% | {cpu * share / 100:.2f} |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pellumctl", required=True)
    parser.add_argument("-M", dest="limit", default=None, help="pellumctl's memory limit in MiB (its default if none)")
    parser.add_argument("repo")
    args = parser.parse_args()
    if shutil.which("perf") is None or shutil.which("cindex") is None:
        sys.exit("bench/phases.py: perf or cindex is missing: run bench/install-deps.sh first")

    with tempfile.TemporaryDirectory(prefix="pellum-phases-") as scratch:
        cache = os.path.join(scratch, "cache")
        os.mkdir(cache)
        build = [args.pellumctl, "build", "-w", args.repo, "-C", cache]
        if args.limit:
            build += ["-M", args.limit]
        data = os.path.join(scratch, "perf.data")
        cpu = run_with_perf(build, data)
        table(f"pellumctl build{' -M ' + args.limit if args.limit else ''}", cpu,
              by_phase(samples_by_function(data), PELLUMCTL_PHASES + COMMON_PHASES))

        env = dict(os.environ, CSEARCHINDEX=os.path.join(scratch, "csearchindex"))
        cpu = run_with_perf(["cindex", args.repo], data, env)
        table("cindex", cpu, by_phase(samples_by_function(data), CINDEX_PHASES + COMMON_PHASES))


if __name__ == "__main__":
    main()
