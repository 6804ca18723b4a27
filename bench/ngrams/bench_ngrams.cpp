// Measures NgramScheme::gram_hashes on one core over real source files, next to a baseline measured in the
// same run (a CRC-32C of every trigram of the same lines), so that the ratio can be compared across machines
// and runs.
//
//   build/native/bench/ngrams/bench_ngrams [--max-mb 64] [--rounds 5] [dir or file ...]   (default /usr/include)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "crc32c.h"
#include "ngrams.h"

namespace {

namespace fs = std::filesystem;

struct Corpus {
  std::vector<std::string> files;
  std::size_t bytes = 0;
};

// Files in sorted path order, so that a given tree and limit always give the same corpus.
Corpus load(const std::vector<std::string>& roots, std::size_t max_bytes) {
  std::vector<fs::path> paths;
  for (const auto& root : roots) {
    std::error_code error;
    if (fs::is_regular_file(root, error)) {
      paths.emplace_back(root);
      continue;
    }
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error)) paths.push_back(it->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  Corpus corpus;
  for (const auto& path : paths) {
    if (corpus.bytes >= max_bytes) break;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty() || text.find('\0') != std::string::npos) continue;  // the indexer skips binary files
    corpus.bytes += text.size();
    corpus.files.push_back(std::move(text));
  }
  return corpus;
}

// Every line of every file, without its terminator, as the index worker hands them over. Split before the
// clock starts, so that the figures are those of hashing alone.
std::vector<std::string_view> split_lines(const Corpus& corpus) {
  std::vector<std::string_view> lines;
  for (const auto& text : corpus.files) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
    }
  }
  return lines;
}

struct Measure {
  double seconds = 1e30;
  std::uint64_t hashes = 0;
  std::uint64_t checksum = 0;  // keeps the work from being optimised away, and shows runs agree
};

using Hasher = void (*)(std::string_view line, std::vector<std::uint32_t>& hashes);

// Rounds go round-robin over the hashers and each keeps its best, so that a machine whose load changes
// during the run still gives comparable figures.
std::vector<Measure> run(const std::vector<std::string_view>& lines, int rounds, const std::vector<Hasher>& hashers) {
  std::vector<Measure> best(hashers.size());
  std::vector<std::uint32_t> hashes;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t h = 0; h < hashers.size(); ++h) {
      std::uint64_t count = 0, checksum = 0;
      const auto start = std::chrono::steady_clock::now();
      for (std::string_view line : lines) {
        hashes.clear();
        hashers[h](line, hashes);
        count += hashes.size();
        for (std::uint32_t hash : hashes) checksum += hash;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (seconds < best[h].seconds) best[h] = {seconds, count, checksum};
    }
  }
  return best;
}

void report(const char* name, const Corpus& corpus, const Measure& m, double baseline_seconds) {
  const double mb = static_cast<double>(corpus.bytes) / 1e6;
  const double mib = static_cast<double>(corpus.bytes) / (1024.0 * 1024.0);
  std::printf("%-30s %9.1f MB/s %9.1f MiB/s %12llu hashes  %5.2fx baseline time  (checksum %016llx)\n", name,
              mb / m.seconds, mib / m.seconds, static_cast<unsigned long long>(m.hashes),
              m.seconds / baseline_seconds, static_cast<unsigned long long>(m.checksum));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_mb = 64;
  int rounds = 5;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--max-mb" && i + 1 < argc) {
      max_mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "usage: %s [--max-mb N] [--rounds N] [dir or file ...]\n", argv[0]);
      return 2;
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty()) roots.emplace_back("/usr/include");

  const Corpus corpus = load(roots, max_mb * 1000 * 1000);
  if (corpus.bytes == 0) {
    std::fprintf(stderr, "bench_ngrams: no text files found\n");
    return 1;
  }
  const std::vector<std::string_view> lines = split_lines(corpus);
  std::printf("corpus: %zu files, %zu lines, %.1f MB; best of %d rounds, one core; hardware CRC-32C: %s\n",
              corpus.files.size(), lines.size(), static_cast<double>(corpus.bytes) / 1e6, rounds,
              pellum::crc32c_impl::hardware_extend() != nullptr ? "yes" : "no");

  static const pellum::SparseFreqScheme scheme;
  const std::vector<Hasher> hashers = {
      [](std::string_view line, std::vector<std::uint32_t>& hashes) {
        for (std::size_t i = 0; i + 3 <= line.size(); ++i) hashes.push_back(pellum::crc32c(line.data() + i, 3));
      },
      [](std::string_view line, std::vector<std::uint32_t>& hashes) { scheme.gram_hashes(line, hashes); },
      [](std::string_view line, std::vector<std::uint32_t>& hashes) {
        if (line.size() >= 3) pellum::ngrams_impl::gram_hashes_portable(line, nullptr, hashes);
      },
  };
  const std::vector<Measure> measures = run(lines, rounds, hashers);
  const Measure& baseline = measures[0];
  const Measure& grams = measures[1];
  const Measure& portable = measures[2];

  report("baseline: every trigram", corpus, baseline, baseline.seconds);
  report("gram_hashes", corpus, grams, baseline.seconds);
  report("gram_hashes (portable CRC)", corpus, portable, baseline.seconds);
  return grams.checksum == portable.checksum ? 0 : 1;
}
