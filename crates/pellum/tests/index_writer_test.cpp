/*
 * Checks write_disk_index end to end: the bytes of postings.bin, index.bin and metadata.json in a
 * directory named by the commit's hex, and that a failed write leaves the cache empty and the
 * stream released. Postings come either from VectorStream, read in order on the calling thread, or
 * from RangedStream, whose ranges are merged on a ThreadPool. The pooled output must match the
 * in-order output byte for byte. File-call failures are injected through ScopedFileFault, on both
 * paths, and must be reported with their cause and path.
 */
#include "index_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index_test_support.h"
#include "os_error.h"
#include "os_file.h"
#include "os_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace pellum {
namespace {

using testing::block_of;
using testing::Bytes;
using testing::counting_commit_id;
using testing::kScheme;
using testing::metadata_of;
using testing::Posting;
using testing::read_bytes;
using testing::TempDir;
using testing::VectorStream;

class WriteDiskIndexTest : public ::testing::Test {
 protected:
  // Writes into the fixture's cache with the counting commit id and scheme. The stream is handed
  // over as a unique_ptr, so the probe can see it being destroyed.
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
  // The final directory is the commit id in lowercase hex: bytes 0 to 19 give 000102…13.
  EXPECT_EQ(index->final_dir(), cache_.path() / "000102030405060708090a0b0c0d0e0f10111213");
  // A successful write leaves no staging directory behind.
  EXPECT_FALSE(index->staging_dir());
  EXPECT_TRUE(read_bytes(index->final_dir() / "postings.bin").empty());
  auto bytes = read_bytes(index->final_dir() / "index.bin");
  auto archive = serialize_index_metadata(metadata_of({}));
  Bytes expected;
  // Term count 0 puts the metadata archive at offset 16, directly after the header.
  expected.text("PLM2").u32(6).u32(0).u32(16);
  std::vector<std::uint8_t> whole = expected.get();
  whole.insert(whole.end(), archive->begin(), archive->end());
  EXPECT_EQ(bytes, whole);
  auto json = read_bytes(index->final_dir() / "metadata.json");
  EXPECT_EQ(std::string(json.begin(), json.end()), R"({"version":4,"git_revision":7})");
  // Only the final directory remains in the cache: no staging directory or other temporary file.
  EXPECT_EQ(testing::dir_entries(cache_.path()),
            (std::vector<std::string>{"000102030405060708090a0b0c0d0e0f10111213"}));
}

TEST_F(WriteDiskIndexTest, TermTableAndBlocksFollowTheStream) {
  VectorStream::Probe probe;
  // The ids of key 9 arrive out of order: the writer sorts them.
  auto index = write({"a.txt", "src/lib/long_name.rs"}, {{2, {5}}, {9, {130, 1, 2}}, {0xFFFFFFFF, {0, 300}}}, &probe);
  ASSERT_TRUE(index) << index.error().message();
  // The writer destroys the stream once it has drained it.
  EXPECT_TRUE(probe.released);
  Bytes postings;
  // Key 2 is 3 bytes, key 9 (sorted to 1, 2, 130) is 6 bytes and key 0xFFFFFFFF is 5 bytes, so the
  // blocks start at 0, 3 and 9.
  postings.u8({0x00, 0x01, 0x05}).u8({0x00, 0x04, 0x01, 0x01, 0x80, 0x01}).u8({0x00, 0x03, 0x00, 0xAC, 0x02});
  EXPECT_EQ(read_bytes(index->final_dir() / "postings.bin"), postings.get());

  auto bytes = read_bytes(index->final_dir() / "index.bin");
  Bytes head;
  // Three 8-byte entries after the 16-byte header put the metadata at 40. Each entry pairs a key
  // with the offset of its block in postings.bin.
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
    // Ids step, 2×step, … count×step. Every delta equals step, so the delta bytes are count ×
    // (bytes of step).
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = (i + 1) * step;
    return ids;
  };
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
  for (std::uint32_t key = 0; key < lists.size(); ++key) {
    postings.push_back({key, lists[key]});
    // block_of does not sort, so the expected block is built from the ids in the ascending order
    // the writer writes them.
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

// Reuses the fixture's cache and write helper, with a failure case as the parameter.
class WriteDiskIndexFailureTest : public WriteDiskIndexTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteDiskIndexFailureTest, FailedWriteLeavesNothingBehind) {
  VectorStream::Probe probe;
  // fail_at 2 lets keys 1 and 2 through and fails on the third item. Duplicate paths instead fail
  // when the metadata is serialized.
  auto index = write(GetParam().documents, {{1, {0}}, {2, {0, 1}}, {3, {1}}}, &probe, GetParam().fail_at);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), GetParam().message);
  EXPECT_TRUE(probe.released);
  // Neither a staging directory nor a final directory may survive the failure.
  EXPECT_TRUE(testing::dir_entries(cache_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WriteDiskIndexFailureTest,
    ::testing::Values(FailureCase{"stream_fails_first", {"a", "b"}, 0, "spill segment cut short"},
                      FailureCase{"stream_fails_mid_way", {"a", "b"}, 2, "spill segment cut short"},
                      FailureCase{"duplicate_paths", {"a", "a"}, std::nullopt, "failed to serialize metadata"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteDiskIndexTest, UnusableCacheDirectoryIsReportedAndLeavesNothing) {
  // A plain file stands where the cache directory should be.
  testing::write_bytes(cache_.path() / "not-a-dir", "x");
  VectorStream::Probe probe;
  auto index = write_disk_index(cache_.path() / "not-a-dir", commit_, 1, {},
                                std::make_unique<VectorStream>(std::vector<Posting>{}, &probe), kScheme, {});
  ASSERT_FALSE(index);
  EXPECT_TRUE(probe.released);
  // The blocking file is left untouched and nothing is created beside it.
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

  // Fails if called, so a test passes only if the writer reads through ranges() instead.
  common::Result<bool> next() override { return common::fail("read through its ranges only"); }
  std::uint32_t key() const override { return 0; }
  std::span<const std::uint32_t> ids() const override { return {}; }
  PostingsRanges* ranges() override { return this; }

  std::size_t range_count() const override { return ranges_.size(); }
  std::unique_ptr<Scratch> make_scratch() const override { return std::make_unique<Scratch>(); }
  // Emits each posting through the writer's callback, stopping on its first error. A range listed
  // in fail_ranges fails right after its first key, so an empty range never fails.
  common::Status merge_range(std::size_t range, Scratch&, const EmitPosting& emit) override {
    for (const Posting& posting : ranges_[range]) {
      if (auto ok = emit(posting.key, posting.ids); !ok) return ok;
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
  // Range 0, the last range and every r with r % 5 == 2 stay empty. Keys start at 3 and rise by 1
  // to 3, so they ascend across ranges in range order. With k = 0 the step is 1, so that list
  // holds 3000 ids and its delta length needs two bytes.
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
  const Row rows[] = {
      {"one thread, more ranges than are kept in flight", 30, 1},
      {"three threads", 30, 3},
      {"more threads than ranges", 3, 8},
      {"only empty ranges", 2, 4},
  };
  const std::vector<std::string> documents = {"a.txt", "src/lib/long_name.rs"};
  for (const Row& row : rows) {
    // With 2 ranges the loop body never runs, so both are empty; with 3 ranges only range 1 has
    // keys.
    const auto ranges = sample_ranges(row.ranges);
    std::vector<Posting> in_order;
    for (const auto& range : ranges) in_order.insert(in_order.end(), range.begin(), range.end());

    TempDir expected_cache;
    // The reference: the same postings concatenated in range order and written without a pool.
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
    // All three files must match byte for byte, so pooled merging may not reorder blocks or change
    // offsets.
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
  // Range 3 precedes 28 in key order, so it is reported whatever the order fail_ranges lists them
  // in. A failed range also wins over the duplicate-path metadata error; that error appears only
  // when every range merges.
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
    // Each row gets a fresh cache, which must end up empty.
    EXPECT_TRUE(testing::dir_entries(cache.path()).empty()) << row.name;
  }
}

// A file call of the write that the system refuses (a full disk, a failing device, a rename across file systems
// or refused) fails the write with the system's error, told with what was done to which file, whether the
// postings were written on this thread or on a pool's, and nothing is left in the cache.
TEST_F(WriteDiskIndexTest, AFailedFileCallIsToldWithItsCauseAndItsPathAndLeavesNothing) {
#ifdef _WIN32
  // Error codes native to each platform, so the expected text comes from os_error_text for the
  // same code.
  const int disk_full = ERROR_DISK_FULL, device = ERROR_IO_DEVICE, cross = ERROR_NOT_SAME_DEVICE,
            refused = ERROR_ACCESS_DENIED;
#else
  const int disk_full = ENOSPC, device = EIO, cross = EXDEV, refused = EPERM;
#endif
  struct Row {
    const char* name;
    common::FileCall call;
    const char* file;  // the name of the path the call is about; "" for the staging directory
    int code;
    std::string told;  // before the path
  };
  const Row rows[] = {
      {"postings.bin cannot be created", common::FileCall::kOpenForWriting, "postings.bin", disk_full,
       "failed to create postings file"},
      {"index.bin cannot be created", common::FileCall::kOpenForWriting, "index.bin", disk_full,
       "failed to create index file"},
      {"postings.bin is full", common::FileCall::kWrite, "postings.bin", disk_full, "failed to write"},
      {"index.bin is full", common::FileCall::kWrite, "index.bin", disk_full, "failed to write"},
      {"metadata.json is full", common::FileCall::kWrite, "metadata.json", disk_full, "failed to write metadata file"},
      {"postings.bin fails its sync", common::FileCall::kSync, "postings.bin", device, "failed to sync"},
      {"index.bin fails its sync", common::FileCall::kSync, "index.bin", device, "failed to sync"},
      {"metadata.json fails its sync", common::FileCall::kSync, "metadata.json", device,
       "failed to write metadata file"},
      {"the staging directory cannot be made", common::FileCall::kMakeDirectory, "", disk_full,
       "failed to create staging directory"},
      {"the rename crosses file systems", common::FileCall::kRename, "", cross, "failed to rename"},
      {"the rename is refused", common::FileCall::kRename, "", refused, "failed to rename"},
  };
  for (const Row& row : rows) {
    for (const bool on_pool : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (on_pool ? ", on a pool" : ""));
      TempDir cache;
      // struck records the exact path the fault hit, so the expected message can be built from it.
      std::optional<std::filesystem::path> struck;
      std::optional<common::Result<DiskIndex>> index;
      {
        common::ScopedFileFault fault(
            [&](common::FileCall call, const std::filesystem::path& path) -> std::optional<int> {
              // The staging directory is recognised by ".staging." in its name; an empty row.file
              // targets it rather than a named file.
              const bool staging = path.filename().string().find(".staging.") != std::string::npos;
              // Every call other than the chosen one on the chosen path goes through unchanged.
              if (call != row.call || (*row.file == 0 ? !staging : path.filename() != row.file)) return std::nullopt;
              struck = path;
              return row.code;
            });
        ThreadPool pool(3);
        VectorStream::Probe probe;
        std::unique_ptr<PostingsStream> stream;
        if (on_pool) {
          // The pooled run points its released flag at the probe's, so one check covers both kinds
          // of stream.
          stream = std::make_unique<RangedStream>(sample_ranges(30), std::vector<std::size_t>{}, &probe.released);
        } else {
          stream = std::make_unique<VectorStream>(std::vector<Posting>{{1, {0}}, {2, {0, 1}}}, &probe);
        }
        index = write_disk_index(cache.path(), commit_, 7, {"a", "b"}, std::move(stream), kScheme, {},
                                 on_pool ? &pool : nullptr);
        // The stream was moved into the writer, so released here means the writer itself destroyed
        // it, even on failure.
        EXPECT_TRUE(probe.released);
      }
      ASSERT_TRUE(struck);
      ASSERT_FALSE(*index);
      // The expected text is the row's words, then the struck path in quotes. A rename also names
      // its target, the commit-hex directory in the cache.
      std::string told = row.told + " '" + common::path_display(*struck) + "'";
      if (row.call == common::FileCall::kRename)
        told += " to '" + common::path_display(cache.path() / commit_hex(commit_)) + "'";
      // The system's message for the injected code ends the text after ": ".
      EXPECT_EQ(index->error().text(), told + ": " + common::os_error_text(row.code));
      EXPECT_TRUE(testing::dir_entries(cache.path()).empty()) << testing::dir_entries(cache.path()).front();
    }
  }
}

}  // namespace
}  // namespace pellum
