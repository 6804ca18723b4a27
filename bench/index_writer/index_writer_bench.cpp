// Writes one synthetic index and reports how long the writer took and how large the files are.
//
//   build/native/bench/index_writer/bench_index_writer [keys] [documents] [ids per key]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "index_writer.h"
#include "os_random.h"

namespace {

// Keys in ascending order with a fixed number of spread-out ids each, made on the fly like the real merge.
class SyntheticStream final : public pellum::PostingsStream {
 public:
  // ids_per_key is raised to at least 1, so the division by per_key_ in next() never divides by
  // zero.
  SyntheticStream(std::uint32_t keys, std::uint32_t documents, std::uint32_t ids_per_key)
      : keys_(keys), documents_(documents), per_key_(std::max<std::uint32_t>(ids_per_key, 1)) {}

  // Ends the stream after keys_ calls. Each key is the call count times 7919, so keys rise in that
  // step. Ids start at key % step and advance by step, stopping at per_key_ ids or at documents_.
  // Example: 50000 documents and 16 per key give step 3125; key 7919 starts at 1669 and yields 16
  // ids up to 48544.
  common::Result<bool> next() override {
    if (emitted_ == keys_) return false;
    key_ = emitted_++ * 7919u;
    ids_.clear();
    // When per_key_ exceeds documents_, step is 1, so the ids run 0, 1, 2 and so on, up to
    // documents_.
    const std::uint32_t step = std::max<std::uint32_t>(1, documents_ / per_key_);
    for (std::uint32_t id = key_ % step; id < documents_ && ids_.size() < per_key_; id += step) ids_.push_back(id);
    return true;
  }
  std::uint32_t key() const override { return key_; }
  // The span views ids_, which the next call to next() clears and refills.
  std::span<const std::uint32_t> ids() const override { return ids_; }

 private:
  std::uint32_t keys_;
  std::uint32_t documents_;
  std::uint32_t per_key_;
  std::vector<std::uint32_t> ids_;
  std::uint32_t emitted_ = 0;
  std::uint32_t key_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t keys = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 2'000'000;
  const std::uint32_t documents = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 50'000;
  const std::uint32_t per_key = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 16;

  namespace fs = std::filesystem;
  // A random suffix keeps runs that overlap from writing into the same directory.
  const fs::path cache = fs::temp_directory_path() / ("pellum-bench-" + std::to_string(common::os_random_u64()));
  fs::create_directories(cache);
  std::vector<std::string> paths;
  // One path per document id, spread over 97 directories.
  for (std::uint32_t i = 0; i < documents; ++i)
    paths.push_back("src/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".rs");

  std::array<std::uint8_t, 20> commit{};
  // Only write_disk_index is timed, not the path list or the directory setup.
  auto start = std::chrono::steady_clock::now();
  auto index =
      pellum::write_disk_index(cache, commit, 1, std::move(paths),
                               std::make_unique<SyntheticStream>(keys, documents, per_key), "github-sparse-freq", {});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The temporary directory is removed on failure as well as on success.
  if (!index) {
    std::fprintf(stderr, "write failed: %s\n", index.error().message().c_str());
    fs::remove_all(cache);
    return 1;
  }
  auto postings = fs::file_size(index->final_dir() / "postings.bin");
  auto index_size = fs::file_size(index->final_dir() / "index.bin");
  std::printf("keys %u, documents %u, ids per key %u: %.3f s, postings.bin %ju bytes, index.bin %ju bytes\n", keys,
              documents, per_key, seconds, static_cast<std::uintmax_t>(postings),
              static_cast<std::uintmax_t>(index_size));
  fs::remove_all(cache);
  return 0;
}
