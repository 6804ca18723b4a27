/*
 * Buffered writing to a file and reads at an offset, both over common::File. OutputFile copies
 * bytes into a vector buffer of its own and hands them to the file only when the buffer is full,
 * on finish, or on close. finish must come last: it flushes, forces the file to stable storage and
 * closes it, so write and finish fail after it.
 */
#include "file_ops.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pellum {
namespace {

// Reads up to `length` bytes at `offset`; fewer only at the end of the file.
common::Result<std::string> read_string_at(const common::File& file, std::uint64_t offset, std::size_t length) {
  // The string is sized first so read_at fills it in place; resize then drops what lies past the
  // bytes read, e.g. 10 asked where 4 remain leaves 4.
  std::string out(length, '\0');
  auto got = file.read_at(std::as_writable_bytes(std::span(out)), offset);
  if (!got) return common::fail(std::move(got.error()));
  out.resize(*got);
  return out;
}

}  // namespace

OutputFile::OutputFile(common::File file, std::size_t buffer_size)
    : file_(std::move(file)), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)), buffer_(std::move(other.buffer_)), used_(std::exchange(other.used_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // This object's own file is flushed and closed before its members are overwritten, and zeroing
    // other.used_ leaves the source with nothing buffered.
    close();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

common::Result<OutputFile> OutputFile::create(const std::filesystem::path& path, std::size_t buffer_size) {
  auto file = common::File::open(path, common::FileMode::kCreateTruncate);
  if (!file) return common::fail(std::move(file.error()));
  return OutputFile(std::move(*file), buffer_size);
}

common::Status OutputFile::flush_buffer() {
  if (auto ok = file_.write_all(std::as_bytes(std::span(buffer_.data(), used_))); !ok) return ok;
  // Reset only after the whole buffer is written; on failure the bytes stay buffered.
  used_ = 0;
  return {};
}

common::Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_.is_open()) return common::fail("write to a closed file");
  while (!bytes.empty()) {
    // Flushes only a full buffer, before copying more. With a 4-byte buffer, writing 6 bytes
    // copies 4, flushes them and copies 2, which wait for finish or close.
    if (used_ == buffer_.size()) {
      if (auto ok = flush_buffer(); !ok) return ok;
    }
    std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

common::Status OutputFile::finish() {
  if (!file_.is_open()) return common::fail("finish of a closed file");
  if (auto ok = flush_buffer(); !ok) return ok;
  // The index is renamed into place right after its files are written: without this, a crash soon after the
  // rename could leave a directory that looks complete but holds truncated files.
  if (auto ok = file_.sync(); !ok) return ok;
  return file_.close();
}

void OutputFile::close() {
  if (!file_.is_open()) return;
  (void)flush_buffer();
  file_ = common::File();
}

common::Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::size_t length) {
  auto file = common::File::open(path, common::FileMode::kRead);
  if (!file) return common::fail(std::move(file.error()));
  return read_string_at(*file, offset, length);
}

common::Status write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // A buffer of exactly the text's size takes it in one copy and hands it to the file in one write
  // at finish.
  auto file = OutputFile::create(path, text.size());
  if (!file) return common::fail(std::move(file.error()));
  if (auto ok = file->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !ok) return ok;
  return file->finish();
}


}  // namespace pellum
