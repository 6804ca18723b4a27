// Measures PathFilter::accept in paths per second over a large list of real paths, for each filter kind,
// on one thread and on several threads sharing one filter (as the index workers do).
//
//   filter_bench [--threads N] [--rounds R] PATHS.txt     one path per line, as a repository walk gives them
//   filter_bench [--threads N] [--rounds R] --walk DIR... the files under DIR, relative to it
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "filter.h"

namespace {

// The walk stops here so one run stays within seconds on a large tree.
constexpr std::size_t kMaxWalkedPaths = 2'000'000;
// Each timed pass makes at least this many calls, so that starting the threads is lost in the noise.
constexpr std::size_t kCallsPerPass = 4'000'000;

std::vector<std::string> walk(const std::vector<std::string>& roots) {
  std::vector<std::string> paths;
  for (const auto& root : roots) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                    ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator() && paths.size() < kMaxWalkedPaths;
         it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) continue;
      paths.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  return paths;
}

std::vector<std::string> read_list(const char* file) {
  std::vector<std::string> paths;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

struct Run {
  double seconds;
  std::size_t accepted;
};

// The fastest of `rounds` passes, each pass spreading the paths over `threads` threads: on a busy machine the
// fastest pass is the one least disturbed by others.
Run measure(const pellum::PathFilter& filter, const std::vector<std::string>& paths, int threads, int rounds) {
  const std::size_t repeats = std::max<std::size_t>(1, kCallsPerPass / paths.size());
  Run best{1e300, 0};
  for (int r = 0; r < rounds; ++r) {
    std::atomic<std::size_t> accepted{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::size_t local = 0;
        for (std::size_t r = 0; r < repeats; ++r) {
          for (std::size_t i = static_cast<std::size_t>(t); i < paths.size(); i += static_cast<std::size_t>(threads)) {
            local += filter.accept(paths[i]) ? 1 : 0;
          }
        }
        accepted += local;
      });
    }
    for (auto& w : workers) w.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double per_list = elapsed.count() / static_cast<double>(repeats);
    if (per_list < best.seconds) best = {per_list, accepted.load() / repeats};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 5;
  std::vector<std::string> roots;
  const char* list = nullptr;
  bool walking = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--walk") {
      walking = true;
    } else if (walking) {
      roots.push_back(arg);
    } else {
      list = argv[i];
    }
  }
  if (!walking && !list) {
    std::fprintf(stderr, "usage: filter_bench [--threads N] [--rounds R] (PATHS.txt | --walk DIR...)\n");
    return 2;
  }
  const std::vector<std::string> paths = walking ? walk(roots) : read_list(list);
  if (paths.empty()) {
    std::fprintf(stderr, "filter_bench: no paths\n");
    return 1;
  }
  std::printf("%zu paths, fastest of %d passes of at least %zu calls\n", paths.size(), rounds, kCallsPerPass);
  std::printf("%-24s %8s %10s %16s %16s\n", "filter", "threads", "accepted", "paths/s", "ns/path/thread");
  for (auto kind : {pellum::FilterKind::NoFilter, pellum::FilterKind::HiddenFileFilter,
                    pellum::FilterKind::RipgrepDefaultFilter}) {
    const auto filter = pellum::make_filter(kind);
    measure(*filter, paths, 1, 1);  // warm the caches and the allocator
    for (int t : {1, threads}) {
      const Run run = measure(*filter, paths, t, rounds);
      const double total = static_cast<double>(paths.size());
      std::printf("%-24s %8d %10zu %16.0f %16.1f\n", std::string(pellum::filter_kind_name(kind)).c_str(), t,
                  run.accepted, total / run.seconds, run.seconds * 1e9 * t / total);
      if (t == threads) break;
    }
  }
  return 0;
}
