// Counts the commits reachable from HEAD of one repository, as a build does beside its passes, and reports how
// long each round took, the count, how many commits were read as objects and the most the walk held.
//
//   build/release/bench/history/bench_count REPO [mapped pack MiB (16, as at -M 64)] [rounds (3)] [threads (8)]
//
// The threads read the packs' commits when there is no commit-graph (0: every commit through the Git library).
//
// The mapped-pack ceiling is a build's (a quarter of its memory limit): at 16 MiB the pack is read through four
// windows, and a walk whose order jumps around the pack maps the same regions again and again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "git/commit_count.h"
#include "git/repository.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REPO [mapped pack MiB] [rounds] [threads]\n", argv[0]);
    return 2;
  }
  const std::uint64_t mapped_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 8;
  pellum::git::set_mapped_pack_limit(mapped_mib << 20);
  auto repo = pellum::git::Repository::open(argv[1]);
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().message().c_str());
    return 1;
  }
  auto head = repo->resolve_head();
  if (!head) {
    std::fprintf(stderr, "%s\n", head.error().message().c_str());
    return 1;
  }
  for (int round = 0; round < rounds; ++round) {
    auto source = pellum::git::HistorySource::of(*repo);
    if (!source) {
      std::fprintf(stderr, "%s\n", source.error().message().c_str());
      return 1;
    }
    source->pack_threads = threads;
    std::uint64_t most = 0;
    source->report_held = [&](std::uint64_t bytes) { most = std::max(most, bytes); };
    const auto start = std::chrono::steady_clock::now();
    auto counted = pellum::git::count_commits(*source, *head);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!counted) {
      std::fprintf(stderr, "%s\n", counted.error().message().c_str());
      return 1;
    }
    std::printf(
        "%.3f s, %llu commits: %llu from the graph, %llu from the packs, %llu read as objects; %.1f MiB held "
        "at most\n",
        seconds, static_cast<unsigned long long>(counted->commits),
        static_cast<unsigned long long>(counted->from_graph), static_cast<unsigned long long>(counted->from_packs),
        static_cast<unsigned long long>(counted->from_objects), most / 1048576.0);
  }
  return 0;
}
