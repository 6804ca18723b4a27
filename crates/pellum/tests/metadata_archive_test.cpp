#include "metadata_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index_test_support.h"

namespace pellum {
namespace {

using testing::Bytes;
using testing::kScheme;
using testing::metadata_of;

TEST(MetadataArchiveTest, HashOfAbc) {
  std::uint64_t hash = metadata_path_hash("abc");
  EXPECT_EQ(hash, 0x32061E1B06958893ull);
  EXPECT_EQ(hash >> 57, 0x19u);
  EXPECT_EQ(hash % 2, 1u);  // home position with one document
}

// The root record as laid out at the end of every archive; offsets are spelled out by each case.
Bytes& root(Bytes& b, std::int32_t name_offset, std::int32_t table_offset, std::uint32_t count, std::uint32_t capacity,
            std::int32_t entries_offset) {
  for (std::uint8_t i = 0; i < 20; ++i) b.u8({i});
  b.u8({0x92, 0, 0, 0}).i32(name_offset);
  b.i32(table_offset).u32(count).u32(capacity).i32(entries_offset);
  b.fill(24, 0);
  return b.i32(-68).u32(0);
}

TEST(MetadataArchiveTest, NoDocuments) {
  Bytes expected;
  expected.text(kScheme).fill(2, 0);
  root(expected, /*name_offset=*/-40, /*table_offset=*/1, 0, 0, /*entries_offset=*/-40);
  ASSERT_EQ(expected.size(), 96u);
  auto archive = serialize_index_metadata(metadata_of({}));
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, expected.get());
}

TEST(MetadataArchiveTest, OneDocument) {
  Bytes expected;
  expected.text(kScheme).fill(2, 0);
  expected.u32(0).u32(0);                                // buckets 20-27
  expected.u8({0xFF, 0x19, 0xFF, 0x19}).fill(27, 0xFF);  // control bytes 28-58
  expected.fill(1, 0);                                   // padding 59
  expected.text("abc").fill(5, 0xFF);                    // record at 60
  root(expected, /*name_offset=*/-88, /*table_offset=*/-68, 1, 2, /*entries_offset=*/-48);
  ASSERT_EQ(expected.size(), 144u);
  auto archive = serialize_index_metadata(metadata_of({"abc"}));
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, expected.get());
}

TEST(MetadataArchiveTest, TwoDocumentsWithOutOfLinePath) {
  Bytes expected;
  expected.text(kScheme).fill(2, 0);
  expected.u32(0).u32(0).u32(1);                                     // slots 2, 1, 0 at 20-31
  expected.u8({0x4A, 0xFF, 0x19, 0x4A, 0xFF, 0x19}).fill(25, 0xFF);  // control bytes 32-62
  expected.text("src/main.rs").fill(2, 0);                           // 63-73, padding 74-75
  expected.text("abc").fill(5, 0xFF);                                // record at 76
  expected.u8({0x8B, 0x00, 0x00, 0x00, 0xEB, 0xFF, 0xFF, 0xFF});     // record at 84
  root(expected, /*name_offset=*/-112, /*table_offset=*/-88, 2, 3, /*entries_offset=*/-56);
  ASSERT_EQ(expected.size(), 168u);
  auto archive = serialize_index_metadata(metadata_of({"abc", "src/main.rs"}));
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, expected.get());
}

struct RecordCase {
  const char* name;
  std::string path;
  std::vector<std::uint8_t> record;
  friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
};

class StringRecordTest : public ::testing::TestWithParam<RecordCase> {};

// The records are the last n x 8 bytes before the root (no extra values are archived).
TEST_P(StringRecordTest, PathRecordForm) {
  auto archive = serialize_index_metadata(metadata_of({GetParam().path}));
  ASSERT_TRUE(archive);
  ASSERT_GE(archive->size(), 84u);
  std::vector<std::uint8_t> record(archive->end() - 84, archive->end() - 76);
  EXPECT_EQ(record, GetParam().record);
}

INSTANTIATE_TEST_SUITE_P(
    Records, StringRecordTest,
    ::testing::Values(
        RecordCase{"empty_path", "", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        RecordCase{"eight_bytes_inline", "abcdefgh", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        // Nine bytes go out of line: they end at position 68, where the record itself starts.
        RecordCase{"nine_bytes_out_of_line", "abcdefghi", {0x89, 0x00, 0x00, 0x00, 0xF7, 0xFF, 0xFF, 0xFF}},
        // Length 100 = 0x64: low six bits 0x24 | 0x80, then 100 >> 6 = 1 in bytes 1-3.
        RecordCase{"long_length_bits", std::string(100, 'x'), {0xA4, 0x01, 0x00, 0x00, 0x9B, 0xFF, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataArchiveTest, DuplicatePathIsRefusedRatherThanShiftingLaterIds) {
  // Keeping only the first "a" would give "c" the position 1 while its document id is 2.
  auto archive = serialize_index_metadata(metadata_of({"a", "b", "a", "c"}));
  ASSERT_FALSE(archive);
  EXPECT_THAT(archive.error().message(), ::testing::HasSubstr("duplicate document path"));
}

// The reuse check reads the root from the end of index.bin: every archive the writer makes passes it, and the
// same archive one byte, a word or a root longer or shorter does not.
TEST(MetadataArchiveTest, RootAgreesWithTheArchiveSizeOnlyAsWritten) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("dir/file_" + std::to_string(i) + ".rs");
  const std::vector<std::vector<std::string>> documents{{}, {"a"}, {"abc", "src/main.rs"}, many};
  for (const auto& paths : documents) {
    for (const char* scheme : {"github-sparse-freq", "short"}) {
      IndexMetadata m = metadata_of(paths);
      m.scheme_name = scheme;
      auto archive = serialize_index_metadata(m);
      ASSERT_TRUE(archive);
      const std::span<const std::uint8_t> a(*archive);
      EXPECT_TRUE(archive_root_consistent(a.last(kArchiveRootSize), a.size())) << paths.size() << " " << scheme;
      for (const std::size_t cut : {1u, 4u, 8u, 76u}) {
        if (cut + kArchiveRootSize > a.size()) continue;
        const auto shorter = a.first(a.size() - cut);
        EXPECT_FALSE(archive_root_consistent(shorter.last(kArchiveRootSize), shorter.size()))
            << paths.size() << " documents cut by " << cut;
      }
      for (const std::size_t growth : {1u, 4u, 76u}) {
        std::vector<std::uint8_t> longer(a.begin(), a.end());
        longer.resize(a.size() + growth, 0);
        EXPECT_FALSE(archive_root_consistent(std::span<const std::uint8_t>(longer).last(kArchiveRootSize),
                                             longer.size()))
            << paths.size() << " documents grown by " << growth;
      }
    }
  }
}

TEST(MetadataArchiveTest, EveryPathIsFoundThroughItsSlot) {
  // Enough paths to fill several probe groups.
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back("dir/file_" + std::to_string(i) + ".rs");
  auto archive = serialize_index_metadata(metadata_of(paths));
  ASSERT_TRUE(archive);
  const auto& a = *archive;
  auto u32_at = [&a](std::size_t at) {
    return static_cast<std::uint32_t>(a[at] | a[at + 1] << 8 | a[at + 2] << 16 |
                                      static_cast<std::uint32_t>(a[at + 3]) << 24);
  };
  const std::size_t root_at = a.size() - 76;
  const std::size_t table = root_at + 28 + static_cast<std::int32_t>(u32_at(root_at + 28));
  const std::uint32_t capacity = u32_at(root_at + 36);
  EXPECT_EQ(capacity, 342u);
  const std::uint64_t groups_end = (capacity + 15) / 16 * 16;
  std::vector<bool> found(paths.size(), false);
  for (std::uint64_t slot = 0; slot < capacity; ++slot) {
    if (a[table + slot] == 0xFF) continue;
    std::uint32_t id = u32_at(table - 4 * (slot + 1));
    ASSERT_LT(id, paths.size());
    EXPECT_EQ(a[table + slot], metadata_path_hash(paths[id]) >> 57) << paths[id];
    EXPECT_FALSE(found[id]);
    found[id] = true;
  }
  EXPECT_EQ(std::count(found.begin(), found.end(), true), 300);
  // The control bytes after the first `capacity` mirror the slots they can reach from a group start.
  for (std::uint64_t s = 0; s < capacity && capacity + s < groups_end + 15; ++s) {
    EXPECT_EQ(a[table + capacity + s], a[table + s]);
  }
}

}  // namespace
}  // namespace pellum
