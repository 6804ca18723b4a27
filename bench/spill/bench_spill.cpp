// Adds a synthetic stream of documents to a SpillableIndex under a byte limit, from several threads, then
// drains the merged stream (range by range on a pool of --merge-threads, or in order with 0), and prints the
// peak resident memory and the time of each phase next to the limit.
//
//   bench_spill --limit-mb 64 --docs 20000 [--hashes-per-doc 1000] [--threads 8] [--merge-threads 8] [--dir /tmp]
//
// One configuration per process: the peak is the process's high-water mark (Linux /proc), reset between the
// two phases through /proc/self/clear_refs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pool.h"
#include "postings_merge.h"
#include "temp_dir.h"

namespace {

struct Options {
  std::uint64_t limit_mb = 64;
  std::uint32_t docs = 20000;
  std::uint32_t hashes_per_doc = 1000;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  unsigned merge_threads = std::max(1u, std::thread::hardware_concurrency());
  std::string dir = "/tmp";
};

// Shape of the synthetic grams: a share of every document comes from a skewed shared vocabulary (common
// grams, long posting lists), the rest are nearly unique (rare grams, one new key each), as in source code.
constexpr std::uint32_t kVocabulary = 4'000'000;
constexpr unsigned kSharedPercent = 60;

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint32_t mix32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  return x ^ (x >> 16);
}

// The sorted distinct gram hashes of document `doc`; the same document always gets the same hashes.
void document_hashes(std::uint32_t doc, std::uint32_t count, std::vector<std::uint32_t>& out) {
  out.clear();
  std::uint64_t state = 0x5eed0000ULL + doc;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t r = splitmix(state);
    if (r % 100 < kSharedPercent) {
      // u^3 favours the low ranks: a few grams appear in most documents, most in few.
      const double u = static_cast<double>(r >> 11) * 0x1.0p-53;
      out.push_back(mix32(static_cast<std::uint32_t>(u * u * u * kVocabulary)));
    } else {
      out.push_back(static_cast<std::uint32_t>(r >> 32));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// A "VmXXX:   1234 kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtoull(line.c_str() + length + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--limit-mb") options.limit_mb = std::strtoull(value, nullptr, 10);
    else if (name == "--docs") options.docs = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else if (name == "--hashes-per-doc")
      options.hashes_per_doc = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else if (name == "--threads") options.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (name == "--merge-threads") options.merge_threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (name == "--dir") options.dir = value;
    else return false;
  }
  return argc % 2 == 1 && options.threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench_spill --limit-mb N --docs N [--hashes-per-doc N] [--threads N] [--merge-threads N] "
                 "[--dir PATH]\n");
    return 2;
  }
  const std::uint64_t limit = options.limit_mb * 1024 * 1024;
  const std::uint64_t baseline = status_bytes("VmRSS");

  auto spill_dir = pellum::TempDir::create_in(options.dir, pellum::kSpillDirPrefix);
  if (!spill_dir) {
    std::fprintf(stderr, "bench_spill: %s\n", spill_dir.error().message().c_str());
    return 1;
  }
  auto index = std::make_unique<pellum::SpillableIndex>(limit, std::move(*spill_dir));

  reset_peak();
  const auto add_start = std::chrono::steady_clock::now();
  std::atomic<std::uint32_t> next_doc{0};
  std::atomic<std::uint64_t> total_ids{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < options.threads; ++t) {
    workers.emplace_back([&] {
      std::vector<std::uint32_t> hashes;
      std::uint64_t ids = 0;
      for (std::uint32_t doc = next_doc++; doc < options.docs; doc = next_doc++) {
        document_hashes(doc, options.hashes_per_doc, hashes);
        ids += hashes.size();
        if (auto added = index->add_document(doc, hashes); !added) {
          std::fprintf(stderr, "bench_spill: %s\n", added.error().message().c_str());
          failed = true;
          return;
        }
      }
      total_ids += ids;
    });
  }
  for (auto& worker : workers) worker.join();
  if (failed) return 1;
  const double add_seconds = seconds_since(add_start);
  const std::uint64_t add_peak = status_bytes("VmHWM");
  const std::size_t segments = index->segment_paths().size();

  reset_peak();
  const auto merge_start = std::chrono::steady_clock::now();
  auto merged = pellum::MergedPostingsIter::create(std::move(*index));
  if (!merged) {
    std::fprintf(stderr, "bench_spill: %s\n", merged.error().message().c_str());
    return 1;
  }
  std::uint64_t keys = 0;
  std::uint64_t merged_ids = 0;
  if (options.merge_threads > 0) {
    pellum::PostingsRanges& ranges = *(*merged)->ranges();
    pellum::ThreadPool pool(options.merge_threads);
    std::atomic<std::size_t> next_range{0};
    std::atomic<std::uint64_t> all_keys{0};
    std::atomic<std::uint64_t> all_ids{0};
    pool.broadcast([&](std::size_t) {
      auto scratch = ranges.make_scratch();
      std::uint64_t range_keys = 0;
      std::uint64_t range_ids = 0;
      const pellum::EmitPosting count = [&](std::uint32_t, std::span<const std::uint32_t> ids) {
        ++range_keys;
        range_ids += ids.size();
        return common::Status{};
      };
      for (std::size_t r = next_range++; r < ranges.range_count(); r = next_range++) {
        if (auto done = ranges.merge_range(r, *scratch, count); !done) {
          std::fprintf(stderr, "bench_spill: %s\n", done.error().message().c_str());
          std::exit(1);
        }
      }
      all_keys += range_keys;
      all_ids += range_ids;
    });
    keys = all_keys;
    merged_ids = all_ids;
  } else {
    while (true) {
      auto more = (*merged)->next();
      if (!more) {
        std::fprintf(stderr, "bench_spill: %s\n", more.error().message().c_str());
        return 1;
      }
      if (!*more) break;
      ++keys;
      merged_ids += (*merged)->ids().size();
    }
  }
  const std::uint64_t merge_peak = status_bytes("VmHWM");
  merged->reset();
  const double merge_seconds = seconds_since(merge_start);

  if (merged_ids != total_ids) {
    std::fprintf(stderr, "bench_spill: the merge yielded %llu ids of %llu added\n",
                 static_cast<unsigned long long>(merged_ids), static_cast<unsigned long long>(total_ids));
    return 1;
  }
  const std::uint64_t peak = std::max(add_peak, merge_peak);
  std::printf(
      "limit %5.0f MiB  docs %8u  ids %11llu  keys %10llu  segments %4zu  baseline %6.1f MiB  "
      "peak add %7.1f MiB  peak merge %7.1f MiB  peak/limit %.2f  (peak-baseline)/limit %.2f  "
      "add %6.1f s  merge %6.1f s\n",
      mib(limit), options.docs, static_cast<unsigned long long>(total_ids), static_cast<unsigned long long>(keys),
      segments, mib(baseline), mib(add_peak), mib(merge_peak), static_cast<double>(peak) / limit,
      static_cast<double>(peak - baseline) / limit, add_seconds, merge_seconds);
  return 0;
}
