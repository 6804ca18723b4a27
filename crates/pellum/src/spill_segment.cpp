#include "spill_segment.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "os_error.h"
#include "os_path.h"

namespace pellum {
namespace {

static_assert(std::endian::native == std::endian::little,
              "segment files are little-endian and are copied to and from memory as they are");

// Reading a record reserves room for its ids before reading them; a damaged count must not turn into a
// giant allocation before the read finds the file too short, so the room beyond this grows as ids arrive.
constexpr std::uint32_t kMaxIdsReservedAhead = 1 << 16;

}  // namespace

common::Status FileHandle::close() {
  NativeHandle handle = std::exchange(handle_, kNoHandle);
  if (handle == kNoHandle) return {};
#ifdef _WIN32
  if (!CloseHandle(handle)) return common::fail(common::last_os_error_text());
#else
  if (::close(handle) != 0 && errno != EINTR) return common::fail(common::last_os_error_text());
#endif
  return {};
}

common::Result<FileHandle> open_file(const std::filesystem::path& path, OpenMode mode) {
#ifdef _WIN32
  const bool write = mode == OpenMode::kCreateTruncate;
  HANDLE handle = CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ, nullptr,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return common::fail(common::last_os_error_text());
  return FileHandle(handle);
#else
  const int flags = mode == OpenMode::kCreateTruncate ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)
                                                       : (O_RDONLY | O_CLOEXEC);
  int fd;
  do fd = ::open(path.c_str(), flags, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::fail(common::last_os_error_text());
  return FileHandle(fd);
#endif
}

common::Status write_all(const FileHandle& file, const std::byte* bytes, std::size_t length) {
  while (length > 0) {
#ifdef _WIN32
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes, chunk, &written, nullptr)) return common::fail(common::last_os_error_text());
#else
    const ssize_t written = ::write(file.get(), bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error_text());
    }
#endif
    if (written == 0) return common::fail("failed to write whole buffer");
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return {};
}

common::Result<std::size_t> read_at(NativeHandle file, std::byte* bytes, std::size_t length, std::uint64_t offset) {
#ifdef _WIN32
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(file, bytes, static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30)), &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return common::fail(common::last_os_error_text());
  }
  return static_cast<std::size_t>(got);
#else
  while (true) {
    const ssize_t got = ::pread(file, bytes, length, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return common::fail(common::last_os_error_text());
  }
#endif
}

std::string segment_file_name(std::uint64_t segment_number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(segment_number));
  return std::string("segment_") + digits + ".bin";
}

common::Status SpillSegmentReader::File::fill() {
  // Never read past the stretch: the bytes beyond it belong to another range.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - std::min(end_, position_)));
  std::size_t got = 0;
  if (want > 0) {
    auto read = read_at(handle_, buffer_.data(), want, position_);
    if (!read) return common::fail(std::move(read.error()));
    got = *read;
  }
  if (got == 0) return common::fail("unexpected end of spill file: " + common::path_display(*path_));
  position_ += got;
  begin_ = 0;
  filled_ = got;
  return {};
}

SpillSegmentReader::SpillSegmentReader(std::unique_ptr<File> file, std::uint32_t records)
    : file_(std::move(file)), records_left_(records) {}
SpillSegmentReader::SpillSegmentReader(SpillSegmentReader&&) noexcept = default;
SpillSegmentReader& SpillSegmentReader::operator=(SpillSegmentReader&&) noexcept = default;
SpillSegmentReader::~SpillSegmentReader() = default;

common::Result<SpillSegmentReader> SpillSegmentReader::open(const std::filesystem::path& path) {
  auto handle = open_file(path, OpenMode::kRead);
  if (!handle) {
    return common::fail(
        std::move(handle.error()).context("failed to open spill file: " + common::path_display(path)));
  }
  auto file = std::make_unique<File>(std::move(*handle), path);
  std::uint32_t records = 0;
  if (auto read = file->read_exact(&records, sizeof records); !read) return common::fail(std::move(read.error()));
  return SpillSegmentReader(std::move(file), records);
}

common::Result<std::optional<RecordHead>> SpillSegmentReader::next_head() {
  if (records_left_ == 0) return std::nullopt;
  std::uint32_t head[2];
  if (auto read = file_->read_exact(head, sizeof head); !read) return common::fail(std::move(read.error()));
  --records_left_;
  return RecordHead{head[0], head[1]};
}

common::Status SpillSegmentReader::append_ids(std::uint32_t count, std::vector<std::uint32_t>& out) {
  // In pieces: a damaged count must not turn into a giant allocation before the read finds the file too short.
  while (count > 0) {
    const std::uint32_t chunk = std::min(count, kMaxIdsReservedAhead);
    const std::size_t at = out.size();
    out.resize(at + chunk);
    if (auto read = file_->read_exact(out.data() + at, sizeof(std::uint32_t) * chunk); !read) return read;
    count -= chunk;
  }
  return {};
}

}  // namespace pellum
