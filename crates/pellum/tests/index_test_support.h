// Helpers shared by the tests of the index files (their format, the metadata archive, the writer): a fresh
// temporary directory, a postings stream over a vector, little-endian byte builders for expected file contents,
// and the block and the metadata that the expected contents are made of.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "index_format.h"
#include "metadata_archive.h"
#include "postings_stream.h"
#include "scratch_dir.h"

namespace pellum::testing {

using TempDir = common::testing::ScratchDir;

struct Posting {
  std::uint32_t key;
  std::vector<std::uint32_t> ids;
};

// Yields the given postings in order; fails instead of yielding item `fail_at` when that is set. Records
// whether it was read at all and whether it has been released.
class VectorStream final : public PostingsStream {
 public:
  struct Probe {
    bool next_called = false;
    bool released = false;
  };

  VectorStream(std::vector<Posting> items, Probe* probe = nullptr, std::optional<std::size_t> fail_at = {})
      : items_(std::move(items)), probe_(probe), fail_at_(fail_at) {}
  ~VectorStream() override {
    if (probe_) probe_->released = true;
  }

  common::Result<bool> next() override {
    if (probe_) probe_->next_called = true;
    if (fail_at_ && next_ == *fail_at_) return common::fail("spill segment cut short");
    if (next_ >= items_.size()) return false;
    current_ = next_++;
    return true;
  }
  std::uint32_t key() const override { return items_[current_].key; }
  std::span<const std::uint32_t> ids() const override { return items_[current_].ids; }

 private:
  std::vector<Posting> items_;
  Probe* probe_;
  std::optional<std::size_t> fail_at_;
  std::size_t next_ = 0;
  std::size_t current_ = 0;
};

// Builds expected bytes piece by piece.
class Bytes {
 public:
  Bytes& u8(std::initializer_list<std::uint8_t> values) {
    bytes_.insert(bytes_.end(), values);
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Bytes& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& fill(std::size_t n, std::uint8_t value) {
    bytes_.insert(bytes_.end(), n, value);
    return *this;
  }
  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& get() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

inline std::array<std::uint8_t, 20> counting_commit_id() {
  std::array<std::uint8_t, 20> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

inline constexpr std::string_view kScheme = "github-sparse-freq";

// A postings block of the ids as encoded on its own: its head, then its deltas.
inline std::vector<std::uint8_t> block_of(std::vector<std::uint32_t> ids) {
  std::vector<std::uint8_t> deltas;
  encode_deltas(ids, deltas);
  BlockHead head = encode_block_head(deltas.size());
  std::vector<std::uint8_t> block(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.size));
  block.insert(block.end(), deltas.begin(), deltas.end());
  return block;
}

// The metadata of counting_commit_id() under kScheme with these documents.
inline IndexMetadata metadata_of(std::vector<std::string> documents) {
  IndexMetadata m;
  m.commit_id = counting_commit_id();
  m.scheme_name = std::string(kScheme);
  m.documents = std::move(documents);
  return m;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pellum::testing
