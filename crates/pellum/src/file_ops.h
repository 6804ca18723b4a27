// The few file-system operations the index writer needs: a buffered output file and reads at offsets over the
// common OS layer (common::File and the calls beside it in os_file.h), so that Windows paths (verbatim ones
// included) reach the Win32 wide-character calls unchanged and every failure carries the system's own error text.
//
//   auto file = OutputFile::create(dir / "metadata.json", /*buffer_size=*/1 << 16);
//   if (!file) return common::fail(std::move(file.error()).context("failed to create metadata file"));
//   if (auto ok = file->write(bytes); !ok) return ok;
//   if (auto ok = file->finish(); !ok) return ok;
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "os_file.h"

namespace pellum {

// Where bytes go; lets the record writers be tested against a byte vector.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual common::Status write(std::span<const std::uint8_t> bytes) = 0;
};

class VectorSink final : public ByteSink {
 public:
  common::Status write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A file opened for writing (created, or truncated when present), in binary mode, written through a buffer of
// its own. finish() hands the rest of the buffer to the system, forces the file to stable storage and closes
// it; a file dropped without finish() is closed with its buffered bytes flushed, errors ignored.
class OutputFile final : public ByteSink {
 public:
  static common::Result<OutputFile> create(const std::filesystem::path& path, std::size_t buffer_size);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override;

  common::Status write(std::span<const std::uint8_t> bytes) override;
  common::Status finish();

 private:
  OutputFile(common::File file, std::size_t buffer_size);
  common::Status flush_buffer();
  void close();

  common::File file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

// The file-system calls the index writer makes, from the common OS layer.
using common::entry_type;
using common::EntryType;
using common::make_directories;
using common::path_exists;
using common::regular_file_size;
using common::remove_tree;
using common::rename_replacing;
using common::sync_directory;

// Reads up to `length` bytes at `offset`; fewer at the end of the file.
common::Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::size_t length);

// Writes the text as the whole content of the file (created or truncated), forced to stable storage.
common::Status write_whole_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pellum
