/*
 * Checks byte for byte what pellum writes for an index: the 16-byte index.bin header and its
 * 8-byte term entries, delta-encoded posting blocks behind a length head, the 4GB limit checks,
 * and the metadata archive of scheme name, slot table, path records and a trailing 76-byte root.
 * Expected bytes are built with the Bytes helper and compared whole, so any change to a field's
 * order or width shows up as a mismatch. write_disk_index is then run into a TempDir cache, once
 * over a VectorStream and once over ranges merged on a ThreadPool. Those tests check the three
 * files left in a directory named by the commit id, that the stream is released, and that a
 * failure leaves the cache empty.
 */
#include "serialization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index_test_support.h"

namespace pellum {
namespace {

using testing::Bytes;
using testing::counting_commit_id;
using testing::Posting;
using testing::read_bytes;
using testing::TempDir;
using testing::VectorStream;

// 18 characters; with the 2 zero bytes the layout tests append, the archive's next part starts at
// offset 20, and the root's string record for the name begins 0x92 = 0x80 | 18, the same length
// form the path records below use.
constexpr std::string_view kScheme = "github-sparse-freq";

// Reference encoder for one block, built apart from the writer: the deltas are encoded first, then
// the head for their byte length, and only the first head.size bytes of the head's fixed array are
// kept. For {5}: delta 05, head 00 01, block 00 01 05.
std::vector<std::uint8_t> block_of(std::vector<std::uint32_t> ids) {
  std::vector<std::uint8_t> deltas;
  encode_deltas(ids, deltas);
  BlockHead head = encode_block_head(deltas.size());
  std::vector<std::uint8_t> block(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.size));
  block.insert(block.end(), deltas.begin(), deltas.end());
  return block;
}

TEST(IndexHeaderTest, EmptyIndexHeaderBytes) {
  VectorSink sink;
  // The fourth word is where the term table ends: 16 header bytes plus 8 per term, so 16 with no
  // terms and 40 for the three terms written further down.
  const IndexHeader header{kIndexMagic, kIndexFormatVersion, 0, 16};
  ASSERT_TRUE(header.write(sink));
  EXPECT_EQ(sink.bytes(), Bytes().text("PLM2").u32(6).u32(0).u32(16).get());
  // A term entry follows as two little-endian words, the key and then a second value; in the
  // written index below that second value is the block's offset in postings.bin.
  ASSERT_TRUE(TermEntry::write(0xA1B2C3D4, 3, sink));
  EXPECT_EQ(std::vector<std::uint8_t>(sink.bytes().begin() + 16, sink.bytes().end()),
            Bytes().u8({0xD4, 0xC3, 0xB2, 0xA1, 3, 0, 0, 0}).get());
}

struct BlockCase {
  const char* name;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> block;
  // Gives gtest the case name to print in failure messages instead of the raw bytes.
  friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

class PostingsBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(PostingsBlockTest, EncodesDeltaBlock) { EXPECT_EQ(block_of(GetParam().ids), GetParam().block); }

// Deltas are unsigned LEB128: 300 is 0b1_0010_1100, so the low seven bits 0x2C gain the 0x80
// continuation bit and the remaining 2 follows. The first delta is the id itself, equal ids give a
// zero delta, 0xFFFFFFFF takes five bytes, and the second head byte counts delta bytes, e.g. 4 for
// 01 01 80 01.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PostingsBlockTest,
    ::testing::Values(BlockCase{"single_id_5", {5}, {0x00, 0x01, 0x05}},
                      BlockCase{"first_id_300", {300}, {0x00, 0x02, 0xAC, 0x02}},
                      BlockCase{"deltas_1_1_128", {1, 2, 130}, {0x00, 0x04, 0x01, 0x01, 0x80, 0x01}},
                      BlockCase{"first_id_zero", {0, 7}, {0x00, 0x02, 0x00, 0x07}},
                      BlockCase{"largest_id", {0xFFFFFFFF}, {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
                      BlockCase{"duplicates_kept", {4, 4}, {0x00, 0x02, 0x04, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PostingsBlockHeadTest, TwoHundredByteDeltaBlockHasTwoByteLength) {
  // 200 = 0xC8 needs two LEB128 bytes, C8 01 (low seven bits 0x48 plus the continuation bit, then
  // 200 >> 7 = 1), so the head grows to three bytes.
  BlockHead head = encode_block_head(200);
  EXPECT_EQ(std::vector<std::uint8_t>(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.size)),
            (std::vector<std::uint8_t>{0x00, 0xC8, 0x01}));
  auto decoded = decode_block_head(std::span<const std::uint8_t>(head.bytes.data(), head.size));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->head_size, 3u);
  EXPECT_EQ(decoded->delta_length, 200u);
  // A nonzero lead byte or a length that never ends is no block head.
  EXPECT_FALSE(decode_block_head(std::vector<std::uint8_t>{0x01, 0x01}));
  EXPECT_FALSE(decode_block_head(std::vector<std::uint8_t>{0x00, 0x80, 0x80}));
}

TEST(IndexLimitsTest, BoundariesOfTheFourGigabyteLimits) {
  // Term entries start after the 16-byte header and take 8 bytes each, so the metadata offset is
  // 16 + 8 * count: 536,870,909 terms end at 4,294,967,288, while one more reaches 4,294,967,296 =
  // 2^32.
  EXPECT_TRUE(check_term_count(536'870'909));
  auto too_many = check_term_count(536'870'910);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "index too large: metadata offset 4294967296 exceeds 4GB limit");

  // The end is offset plus size, allowed up to 2^32 - 1: 4,294,967,290 + 5 = 4,294,967,295 passes,
  // + 6 does not.
  EXPECT_TRUE(check_postings_end(4'294'967'290, 5));
  auto past_end = check_postings_end(4'294'967'290, 6);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message(), "index too large: postings file would exceed 4GB limit at offset 4294967296");

  // A single block may be at most 2^32 - 1 bytes long.
  EXPECT_TRUE(check_block_size(4'294'967'295));
  auto huge = check_block_size(4'294'967'296);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "single posting list too large (4294967296 bytes), maximum is 4GB");
}

TEST(MetadataArchiveTest, HashOfAbc) {
  // The top seven bits (hash >> 57) become the slot's control byte, 0x19 in the one-document
  // archive below; with two slots the odd hash puts "abc" in slot 1.
  std::uint64_t hash = metadata_path_hash("abc");
  EXPECT_EQ(hash, 0x32061E1B06958893ull);
  EXPECT_EQ(hash >> 57, 0x19u);
  EXPECT_EQ(hash % 2, 1u);  // home position with one document
}

// Metadata as every archive test builds it: the fixed counting commit id and kScheme, with only
// the paths varying.
IndexMetadata metadata_of(std::vector<std::string> documents) {
  IndexMetadata m;
  m.commit_id = counting_commit_id();
  m.scheme_name = std::string(kScheme);
  m.documents = std::move(documents);
  return m;
}

// The root record as laid out at the end of every archive; offsets are spelled out by each case.
Bytes& root(Bytes& b, std::int32_t name_offset, std::int32_t table_offset, std::uint32_t count, std::uint32_t capacity,
            std::int32_t entries_offset) {
  // The first 20 bytes are 0 to 19, the counting commit id that also names the cache directory
  // below. A string record follows: 0x80 | 18 and an offset counted from the record's own start,
  // so -40 at byte 40 of a 96-byte archive points to byte 0.
  for (std::uint8_t i = 0; i < 20; ++i) b.u8({i});
  b.u8({0x92, 0, 0, 0}).i32(name_offset);
  // Each offset here is counted from the byte where it is stored, as the slot test reads
  // table_offset at root + 28.
  b.i32(table_offset).u32(count).u32(capacity).i32(entries_offset);
  b.fill(24, 0);
  // 24 zero bytes, then -68 stored at root byte 68 points back to the root's first byte; the root
  // is 76 bytes, which is why the tests find it at size - 76.
  return b.i32(-68).u32(0);
}

TEST(MetadataArchiveTest, NoDocuments) {
  Bytes expected;
  expected.text(kScheme).fill(2, 0);
  root(expected, /*name_offset=*/-40, /*table_offset=*/1, 0, 0, /*entries_offset=*/-40);
  // 20 bytes of name and padding plus the 76-byte root.
  ASSERT_EQ(expected.size(), 96u);
  auto archive = serialize_index_metadata(metadata_of({}));
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, expected.get());
}

TEST(MetadataArchiveTest, OneDocument) {
  Bytes expected;
  expected.text(kScheme).fill(2, 0);
  expected.u32(0).u32(0);                                // buckets 20-27
  // Capacity 2 rounds up to one 16-byte group, giving 16 + 15 = 31 control bytes; 0x19 marks slot
  // 1, and bytes 2 and 3 repeat slots 0 and 1.
  expected.u8({0xFF, 0x19, 0xFF, 0x19}).fill(27, 0xFF);  // control bytes 28-58
  expected.fill(1, 0);                                   // padding 59
  // A path of at most eight bytes is stored inline, its unused bytes set to 0xFF.
  expected.text("abc").fill(5, 0xFF);                    // record at 60
  // The root starts at 68: the name record at 88 with -88 gives 0, table_offset at 96 with -68
  // gives the control bytes at 28, and entries_offset at 108 with -48 gives the record at 60.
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
  // 0x4A is the control byte of "src/main.rs" in slot 0 and 0x19 that of "abc" in slot 2, each
  // repeated three bytes later, past the capacity.
  expected.u8({0x4A, 0xFF, 0x19, 0x4A, 0xFF, 0x19}).fill(25, 0xFF);  // control bytes 32-62
  expected.text("src/main.rs").fill(2, 0);                           // 63-73, padding 74-75
  expected.text("abc").fill(5, 0xFF);                                // record at 76
  // Eleven bytes go out of line: 0x8B = 0x80 | 11, and -21 from the record at 84 points to 63,
  // where the text starts.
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
  // With a single document its record lies just before the 76-byte root, from size - 84 up to size
  // - 76.
  ASSERT_GE(archive->size(), 84u);
  std::vector<std::uint8_t> record(archive->end() - 84, archive->end() - 76);
  EXPECT_EQ(record, GetParam().record);
}

// An empty path is an inline record of all 0xFF, and eight bytes fill the record exactly; a ninth
// moves the text out of line.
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
  // Forty paths plus the empty, one- and two-document sets, each under a long and a short scheme
  // name, so name padding and table sizes vary.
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
      // Cuts that leave fewer bytes than a root are skipped; the rest, and the zero-padded growths
      // below, must each make the root's offsets disagree with the size.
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
  // Little-endian 32-bit read; the top byte is widened first so shifting it by 24 stays in
  // unsigned arithmetic.
  auto u32_at = [&a](std::size_t at) {
    return static_cast<std::uint32_t>(a[at] | a[at + 1] << 8 | a[at + 2] << 16 |
                                      static_cast<std::uint32_t>(a[at + 3]) << 24);
  };
  // The root is the archive's last 76 bytes; table_offset at root + 28 is counted from its own
  // position.
  const std::size_t root_at = a.size() - 76;
  const std::size_t table = root_at + 28 + static_cast<std::int32_t>(u32_at(root_at + 28));
  // 300 paths give capacity 342 here; the test fixes that number rather than deriving it.
  const std::uint32_t capacity = u32_at(root_at + 36);
  EXPECT_EQ(capacity, 342u);
  // Control bytes cover whole 16-byte groups: 342 rounds up to 352.
  const std::uint64_t groups_end = (capacity + 15) / 16 * 16;
  std::vector<bool> found(paths.size(), false);
  for (std::uint64_t slot = 0; slot < capacity; ++slot) {
    // 0xFF marks an empty slot; a full slot's id is the word at table - 4 * (slot + 1), so slot
    // 0's id sits just before the control bytes and the ids run backwards.
    if (a[table + slot] == 0xFF) continue;
    std::uint32_t id = u32_at(table - 4 * (slot + 1));
    ASSERT_LT(id, paths.size());
    // A full slot's control byte is its path's hash shifted down by 57, and each id may appear in
    // one slot only.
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

class WriteDiskIndexTest : public ::testing::Test {
 protected:
  // Writes into the fixture's cache under the counting commit id, with git_revision 7 unless
  // given; probe records the stream's release, and fail_at is handed to the VectorStream the
  // failure cases cut short.
  common::Result<DiskIndex> write(std::vector<std::string> documents, std::vector<Posting> postings,
                                  VectorStream::Probe* probe = nullptr, std::optional<std::size_t> fail_at = {},
                                  std::uint64_t git_revision = 7) {
    return write_disk_index(cache_.path(), commit_, git_revision, std::move(documents),
                            std::make_unique<VectorStream>(std::move(postings), probe, fail_at), kScheme, {});
  }

  TempDir cache_;
  std::array<std::uint8_t, 20> commit_ = counting_commit_id();
};

TEST_F(WriteDiskIndexTest, NoKeysGiveEmptyPostingsAndBareHeader) {
  auto index = write({}, {});
  ASSERT_TRUE(index) << index.error().message();
  // The final directory is the commit id in lowercase hex, and no staging directory remains after
  // a successful write.
  EXPECT_EQ(index->final_dir(), cache_.path() / "000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_FALSE(index->staging_dir());
  EXPECT_TRUE(read_bytes(index->final_dir() / "postings.bin").empty());
  auto bytes = read_bytes(index->final_dir() / "index.bin");
  auto archive = serialize_index_metadata(metadata_of({}));
  Bytes expected;
  expected.text("PLM2").u32(6).u32(0).u32(16);
  std::vector<std::uint8_t> whole = expected.get();
  whole.insert(whole.end(), archive->begin(), archive->end());
  // index.bin is the 16-byte header with no terms followed directly by the metadata archive.
  EXPECT_EQ(bytes, whole);
  auto json = read_bytes(index->final_dir() / "metadata.json");
  EXPECT_EQ(std::string(json.begin(), json.end()), R"({"version":4,"git_revision":7})");
  // Nothing else is left in the cache, such as a temporary directory.
  EXPECT_EQ(testing::dir_entries(cache_.path()),
            (std::vector<std::string>{"000102030405060708090a0b0c0d0e0f10111213"}));
}

TEST_F(WriteDiskIndexTest, TermTableAndBlocksFollowTheStream) {
  VectorStream::Probe probe;
  // The ids of key 9 arrive out of order: the writer sorts them.
  auto index = write({"a.txt", "src/lib/long_name.rs"}, {{2, {5}}, {9, {130, 1, 2}}, {0xFFFFFFFF, {0, 300}}}, &probe);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_TRUE(probe.released);
  Bytes postings;
  // Key 9's ids 130, 1, 2 are sorted to 1, 2, 130, giving 00 04 01 01 80 01; ids 0 and 300 give 00
  // 03 00 AC 02.
  postings.u8({0x00, 0x01, 0x05}).u8({0x00, 0x04, 0x01, 0x01, 0x80, 0x01}).u8({0x00, 0x03, 0x00, 0xAC, 0x02});
  EXPECT_EQ(read_bytes(index->final_dir() / "postings.bin"), postings.get());

  auto bytes = read_bytes(index->final_dir() / "index.bin");
  Bytes head;
  // Entries pair each key with its block's offset: 0 for key 2, 3 after its three-byte block, 9
  // after the six-byte one; the table ends at 16 + 3 * 8 = 40.
  head.text("PLM2").u32(6).u32(3).u32(40).u32(2).u32(0).u32(9).u32(3).u32(0xFFFFFFFF).u32(9);
  ASSERT_GE(bytes.size(), 40u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40), head.get());
  auto archive = serialize_index_metadata(metadata_of({"a.txt", "src/lib/long_name.rs"}));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 40, bytes.end()), *archive);
}

TEST_F(WriteDiskIndexTest, BlocksWhoseHeadIsLongerThanTheirIdCountSuggestsAreWrittenWhole) {
  // A block's deltas are placed behind the shortest head their number allows and moved when the head is
  // longer: lists at the edges of the head's lengths, each key's block exactly as encoded on its own.
  auto spaced = [](std::uint32_t count, std::uint32_t step) {
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = (i + 1) * step;
    return ids;
  };
  // Head lengths: 127 delta bytes fit a one-byte length and 128 need two (80 01); 100 ids spaced
  // 128 apart take two bytes each, 200 in all.
  const std::vector<std::vector<std::uint32_t>> lists = {
      {},                       // the empty block: a two-byte head
      spaced(127, 1),           // 127 bytes of deltas: the head the count suggests
      spaced(128, 1),           // 128 bytes: both the count and the length take two bytes
      spaced(100, 128),         // 200 bytes from 100 ids: the head is a byte longer than guessed
      spaced(64, 1 << 14),      // 192 bytes of three-byte deltas
      spaced(20'000, 1 << 21),  // four-byte deltas: 80,000 bytes, a head two bytes longer
      {0xFFFFFFFF},             // one five-byte delta
      {9, 3, 700, 3},           // out of order: written ascending, the repeat kept
  };
  std::vector<Posting> postings;
  std::vector<std::uint8_t> expected;
  // Each key's expected block comes from block_of on its sorted ids, so postings.bin must be those
  // blocks back to back in key order.
  for (std::uint32_t key = 0; key < lists.size(); ++key) {
    postings.push_back({key, lists[key]});
    std::vector<std::uint32_t> sorted = lists[key];
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::uint8_t> block = block_of(sorted);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  auto index = write({"a"}, std::move(postings));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(read_bytes(index->final_dir() / "postings.bin"), expected);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> documents;
  std::optional<std::size_t> fail_at;
  const char* message;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class WriteDiskIndexFailureTest : public WriteDiskIndexTest, public ::testing::WithParamInterface<FailureCase> {};

// Whether the stream or the metadata fails, the stream is still released and the cache holds
// nothing.
TEST_P(WriteDiskIndexFailureTest, FailedWriteLeavesNothingBehind) {
  VectorStream::Probe probe;
  auto index = write(GetParam().documents, {{1, {0}}, {2, {0, 1}}, {3, {1}}}, &probe, GetParam().fail_at);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), GetParam().message);
  EXPECT_TRUE(probe.released);
  EXPECT_TRUE(testing::dir_entries(cache_.path()).empty());
}

// The first two cases fail the stream at positions 0 and 2 and report its error; the third streams
// everything and fails on the duplicate path.
INSTANTIATE_TEST_SUITE_P(
    Failures, WriteDiskIndexFailureTest,
    ::testing::Values(FailureCase{"stream_fails_first", {"a", "b"}, 0, "spill segment cut short"},
                      FailureCase{"stream_fails_mid_way", {"a", "b"}, 2, "spill segment cut short"},
                      FailureCase{"duplicate_paths", {"a", "a"}, std::nullopt, "failed to serialize metadata"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteDiskIndexTest, UnusableCacheDirectoryIsReportedAndLeavesNothing) {
  // A regular file sits where the cache directory should be: the write fails, the stream is
  // released, and the file stays the only entry.
  testing::write_bytes(cache_.path() / "not-a-dir", "x");
  VectorStream::Probe probe;
  auto index = write_disk_index(cache_.path() / "not-a-dir", commit_, 1, {},
                                std::make_unique<VectorStream>(std::vector<Posting>{}, &probe), kScheme, {});
  ASSERT_FALSE(index);
  EXPECT_TRUE(probe.released);
  EXPECT_EQ(testing::dir_entries(cache_.path()), (std::vector<std::string>{"not-a-dir"}));
}

// The postings cut into ranges; merging any of `fail_ranges` fails after its first key.
class RangedStream final : public PostingsStream, public PostingsRanges {
 public:
  RangedStream(std::vector<std::vector<Posting>> ranges, std::vector<std::size_t> fail_ranges = {},
               bool* released = nullptr)
      : ranges_(std::move(ranges)), fail_ranges_(std::move(fail_ranges)), released_(released) {}
  ~RangedStream() override {
    if (released_) *released_ = true;
  }

  // Only the ranged interface reads this stream: next fails and key and ids are empty, so a write
  // that succeeds got every posting through merge_range.
  common::Result<bool> next() override { return common::fail("read through its ranges only"); }
  std::uint32_t key() const override { return 0; }
  std::span<const std::uint32_t> ids() const override { return {}; }
  PostingsRanges* ranges() override { return this; }

  std::size_t range_count() const override { return ranges_.size(); }
  std::unique_ptr<Scratch> make_scratch() const override { return std::make_unique<Scratch>(); }
  common::Status merge_range(std::size_t range, Scratch&, const EmitPosting& emit) override {
    for (const Posting& posting : ranges_[range]) {
      if (auto ok = emit(posting.key, posting.ids); !ok) return ok;
      // A listed range fails after emitting its first posting, so only a range with at least one
      // key ever fails; an error returned by emit is passed on unchanged.
      if (std::find(fail_ranges_.begin(), fail_ranges_.end(), range) != fail_ranges_.end()) return common::fail("range " + std::to_string(range) + " cut short");
    }
    return {};
  }

 private:
  std::vector<std::vector<Posting>> ranges_;
  std::vector<std::size_t> fail_ranges_;
  bool* released_;
};

// Ranges of 0 to 40 keys, the empty ones at the start, in the middle and at the end; some ids long enough to
// need a two-byte block length.
std::vector<std::vector<Posting>> sample_ranges(std::size_t count) {
  // Range 0 and the last range stay empty because r runs from 1 to count - 2, and ranges with r %
  // 5 == 2 are skipped; range r otherwise holds (r * 7) % 41 keys. Keys start at 3 and rise by 1
  // to 3, so they ascend across ranges. Ids run from k below 3000 in steps of 1 + r * k % 97: for
  // r = 1, k = 0 that is 3000 one-byte deltas.
  std::vector<std::vector<Posting>> ranges(count);
  std::uint32_t key = 3;
  for (std::size_t r = 1; r + 1 < count; ++r) {
    if (r % 5 == 2) continue;
    for (std::size_t k = 0; k < (r * 7) % 41; ++k) {
      std::vector<std::uint32_t> ids;
      for (std::uint32_t id = static_cast<std::uint32_t>(k); id < 3000; id += 1 + static_cast<std::uint32_t>(r * k % 97))
        ids.push_back(id);
      ranges[r].push_back({key, std::move(ids)});
      key += 1 + static_cast<std::uint32_t>(k % 3);
    }
  }
  return ranges;
}

TEST_F(WriteDiskIndexTest, RangesWrittenOnAPoolGiveTheSameFilesAsTheStreamInOrder) {
  struct Row {
    const char* name;
    std::size_t ranges;
    std::size_t threads;
  };
  // With 2 ranges the loop fills none, so both are empty; with 3 only range 1 holds its 7 keys.
  const Row rows[] = {
      {"one thread, more ranges than are kept in flight", 30, 1},
      {"three threads", 30, 3},
      {"more threads than ranges", 3, 8},
      {"only empty ranges", 2, 4},
  };
  const std::vector<std::string> documents = {"a.txt", "src/lib/long_name.rs"};
  for (const Row& row : rows) {
    const auto ranges = sample_ranges(row.ranges);
    std::vector<Posting> in_order;
    for (const auto& range : ranges) in_order.insert(in_order.end(), range.begin(), range.end());

    TempDir expected_cache;
    // The reference files come from the same postings in order through a plain VectorStream and no
    // pool.
    auto expected = write_disk_index(expected_cache.path(), commit_, 7, documents,
                                     std::make_unique<VectorStream>(in_order), kScheme, {});
    ASSERT_TRUE(expected) << row.name << ": " << expected.error().message();

    TempDir cache;
    ThreadPool pool(row.threads);
    bool released = false;
    auto index = write_disk_index(cache.path(), commit_, 7, documents,
                                  std::make_unique<RangedStream>(ranges, std::vector<std::size_t>{}, &released), kScheme, {}, &pool);
    ASSERT_TRUE(index) << row.name << ": " << index.error().message();
    EXPECT_TRUE(released) << row.name;
    // All three files must match byte for byte, so the pooled write may not reorder or re-encode
    // anything.
    for (const char* file : {"postings.bin", "index.bin", "metadata.json"}) {
      EXPECT_EQ(read_bytes(index->final_dir() / file), read_bytes(expected->final_dir() / file))
          << row.name << ", " << file;
    }
  }
}

TEST_F(WriteDiskIndexTest, TheFirstFailedRangeInKeyOrderFailsTheWriteAndLeavesNothing) {
  // The metadata's archive is built while the ranges are merged; a failed range is still the error reported.
  struct Row {
    const char* name;
    std::vector<std::size_t> fail_ranges;
    std::vector<std::string> documents;
    std::string message;
  };
  // With 30 ranges, ranges 1, 3, 13 and 28 hold 7, 21, 9 and 32 keys, so each listed range reaches
  // its failure; the lower range number wins whatever the list order, and a range failure is
  // reported even when the paths also repeat.
  const Row rows[] = {
      {"first range", {1}, {"a"}, "range 1 cut short"},
      {"last range", {28}, {"a"}, "range 28 cut short"},
      {"two ranges", {13, 28}, {"a"}, "range 13 cut short"},
      {"two ranges listed late first", {28, 3}, {"a"}, "range 3 cut short"},
      {"a range, and a path twice", {13}, {"a", "a"}, "range 13 cut short"},
      {"every range merged, a path twice", {}, {"a", "a"}, "failed to serialize metadata"},
  };
  for (const Row& row : rows) {
    TempDir cache;
    ThreadPool pool(4);
    bool released = false;
    auto index = write_disk_index(cache.path(), commit_, 7, row.documents,
                                  std::make_unique<RangedStream>(sample_ranges(30), row.fail_ranges, &released),
                                  kScheme, {}, &pool);
    ASSERT_FALSE(index) << row.name;
    EXPECT_EQ(index.error().message(), row.message) << row.name;
    EXPECT_TRUE(released) << row.name;
    EXPECT_TRUE(testing::dir_entries(cache.path()).empty()) << row.name;
  }
}

}  // namespace
}  // namespace pellum
