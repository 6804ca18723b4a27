#include "spill_segment.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "os_path.h"

namespace pellum {
namespace {

static_assert(std::endian::native == std::endian::little,
              "segment files are little-endian and are copied to and from memory as they are");

// Reading a record reserves room for its ids before reading them; a damaged count must not turn into a
// giant allocation before the read finds the file too short, so the room beyond this grows as ids arrive.
constexpr std::uint32_t kMaxIdsReservedAhead = 1 << 16;

}  // namespace

std::string segment_file_name(std::uint64_t segment_number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(segment_number));
  return std::string("segment_") + digits + ".bin";
}

common::Status SpillSegmentReader::File::fill() {
  // Never read past the stretch: the bytes beyond it belong to another range.
  const std::span<std::byte> bytes = std::as_writable_bytes(buffer_);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(bytes.size(), end_ - std::min(end_, position_)));
  std::size_t got = 0;
  if (want > 0) {
    auto read = file_->read_at(bytes.first(want), position_);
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
  auto handle = common::File::open(path, common::FileMode::kRead);
  if (!handle) {
    return common::fail(
        std::move(handle.error()).context("failed to open spill file: " + common::path_display(path)));
  }
  auto file = std::make_unique<File>(std::move(*handle), path);
  std::uint32_t records = 0;
  if (auto read = file->read_exact(&records, sizeof records); !read) return common::fail(std::move(read.error()));
  return SpillSegmentReader(std::move(file), records);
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
