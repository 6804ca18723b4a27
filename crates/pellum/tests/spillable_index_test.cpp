#include "postings_merge.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index_writer.h"
#include "os_error.h"
#include "os_path.h"
#include "os_random.h"
#include "pool.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Ids = std::vector<std::uint32_t>;
using Postings = std::map<std::uint32_t, Ids>;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct Doc {
  std::uint32_t id;
  Ids hashes;
};

// A scratch directory per test that holds the spill directory, removed with its contents.
class SpillableIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("pellum-spill-test-" + std::to_string(common::os_random_u64()));
    fs::create_directory(scratch_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  std::unique_ptr<SpillableIndex> make_index(std::uint64_t limit, std::size_t run_ids = PostingTable::kRunIds) {
    auto dir = TempDir::create_in(scratch_, kSpillDirPrefix);
    EXPECT_TRUE(dir) << dir.error().message();
    return std::make_unique<SpillableIndex>(limit, std::move(*dir), run_ids);
  }

  static void add_all(SpillableIndex& index, const std::vector<Doc>& docs) {
    for (const Doc& doc : docs) {
      auto added = index.add_document(doc.id, doc.hashes);
      ASSERT_TRUE(added) << added.error().message();
    }
  }

  // Everything the merge yields, checking on the way that keys ascend and ids are ascending and distinct.
  static common::Result<Postings> drain(PostingsStream& stream) {
    Postings out;
    std::optional<std::uint32_t> previous;
    while (true) {
      auto more = stream.next();
      if (!more) return common::fail(std::move(more.error()));
      if (!*more) return out;
      if (previous) {
        EXPECT_LT(*previous, stream.key());
      }
      previous = stream.key();
      Ids ids(stream.ids().begin(), stream.ids().end());
      EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end())
          << "ids of key " << stream.key() << " are not ascending and distinct";
      out[stream.key()] = std::move(ids);
    }
  }

  static Postings merge_all(std::unique_ptr<SpillableIndex> index) {
    auto merged = MergedPostingsIter::create(std::move(*index));
    EXPECT_TRUE(merged) << merged.error().message();
    if (!merged) return {};
    auto postings = drain(**merged);
    EXPECT_TRUE(postings) << postings.error().message();
    return postings ? *postings : Postings{};
  }

  // The reader's next record whole: its head, then its ids.
  static common::Result<std::optional<std::pair<std::uint32_t, Ids>>> read_record(SpillSegmentReader& reader) {
    auto head = reader.next_head();
    if (!head) return common::fail(std::move(head.error()));
    if (!*head) return std::nullopt;
    Ids ids;
    if (auto read = reader.append_ids((*head)->count, ids); !read) return common::fail(std::move(read.error()));
    return std::make_pair((*head)->key, std::move(ids));
  }

  static std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path scratch_;
};

// ----- PostingTable

// Every key of a table carries its prefix in the top bits.
constexpr std::uint32_t kPrefix = 0x2A;
std::uint32_t prefixed(std::uint32_t low) {
  return (kPrefix << (32 - PostingTable::kPrefixBits)) | (low >> PostingTable::kPrefixBits);
}

// What a table must hand over: every key once, ascending, with its ids sorted.
Postings sorted_contents(std::vector<PostingTable::Sorted> runs) {
  Postings got;
  PostingTable::RunMerge merged(std::move(runs));
  bool first = true;
  std::uint32_t last = 0;
  while (merged.next()) {
    if (!first) {
      EXPECT_LT(last, merged.key());
    }
    first = false;
    last = merged.key();
    got[merged.key()] = Ids(merged.ids().begin(), merged.ids().end());
  }
  return got;
}

// Fills a table whose log is taken apart into runs of `run_ids` ids, and checks its estimate and contents.
void check_table_with_runs_of(std::size_t run_ids) {
  // Enough keys for many doublings of the count table, keys spread over the table's whole range and crowded
  // at its bottom, with ids arriving out of order and one to 400 of them per key, so that every state of
  // the estimate (new, ids 2 to 4, the fifth, later ones) comes up, and the log fills many blocks.
  PostingTable table(SeededHash(/*seed=*/0x1234), kPrefix, run_ids);
  Postings expected;
  std::uint64_t expected_estimate = 0;
  std::uint64_t estimate = 0;
  std::uint64_t state = 99;
  for (std::uint32_t id = 0; id < 400; ++id) {
    const std::uint32_t doc = id * 7919 % 400;  // every id once, not in order
    std::set<std::uint32_t> keys;
    for (std::uint32_t k = 0; k < 300; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      keys.insert(k % 3 == 0 ? prefixed(static_cast<std::uint32_t>(state >> 32)) : prefixed(k << 8));
    }
    const Ids sorted_keys(keys.begin(), keys.end());
    for (std::uint32_t key : sorted_keys) {
      auto& list = expected[key];
      expected_estimate += estimate_for_addition(list.empty(), static_cast<std::uint32_t>(list.size()));
      list.push_back(doc);
    }
    estimate += table.add_all(sorted_keys, doc);
  }
  EXPECT_EQ(estimate, expected_estimate);
  EXPECT_EQ(table.size(), expected.size());

  std::vector<PostingTable::Sorted> runs = table.take_runs();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.id_count(), 0u);
  for (auto& [key, ids] : expected) std::sort(ids.begin(), ids.end());
  EXPECT_EQ(sorted_contents(std::move(runs)), expected);
}

TEST(PostingTableTest, CountsEveryAdditionForTheEstimateAndHandsTheListsOverSorted) {
  // One run for the whole log; runs of a few documents each, merged when taken; a run for every id.
  for (const std::size_t run_ids : {PostingTable::kRunIds, std::size_t{1000}, std::size_t{1}}) {
    SCOPED_TRACE(run_ids);
    check_table_with_runs_of(run_ids);
  }
}

TEST(PostingTableTest, ADocumentWithMoreKeysThanALogBlockKeepsThemAll) {
  // One document brings 100,000 keys to the table, more than a block of the log holds, between two small ones.
  PostingTable table(SeededHash(7), kPrefix);
  Ids many(100000);
  for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = prefixed(i << 6);
  const Ids few = {prefixed(0), prefixed(64 << 6), prefixed(0xFFFFFFC0)};
  table.add_all(few, 3);
  table.add_all(many, 2);
  table.add_all(few, 1);
  EXPECT_EQ(table.id_count(), many.size() + 2 * few.size());

  Postings expected;
  for (std::uint32_t key : many) expected[key] = {2};
  for (std::uint32_t key : few) expected[key] = key == prefixed(0xFFFFFFC0) ? Ids{1, 3} : Ids{1, 2, 3};
  EXPECT_EQ(sorted_contents(table.take_runs()), expected);
}

TEST(PostingTableTest, KeysCountedWhileTheTableGrowsAreFoundAgainAndHandedOverWhenTakenMidway) {
  // The count table moves its slots to a grown table a few at a time: a key counted again before or after
  // its move must be found (an estimate of 76 bytes for it again would show it was not), and a table taken
  // while slots are still to move must hand over every key. The counts end just past growths (15, 29, 57, 113
  // keys) and far past them; the table is taken after one addition per key or after a second round.
  for (const std::uint32_t keys : {1u, 14u, 15u, 29u, 57u, 113u, 1000u, 20000u}) {
    for (const bool twice : {false, true}) {
      SCOPED_TRACE(std::to_string(keys) + (twice ? " keys, twice" : " keys, once"));
      PostingTable table(SeededHash(/*seed=*/keys), kPrefix);
      Postings expected;
      std::uint64_t estimate = 0;
      for (std::uint32_t round = 0; round < (twice ? 2u : 1u); ++round) {
        for (std::uint32_t i = 0; i < keys; ++i) {
          const std::uint32_t key = prefixed(i << PostingTable::kPrefixBits);
          const std::uint32_t id = 2 * i + round;
          estimate += table.add_all(Ids{key}, id);
          expected[key].push_back(id);
        }
      }
      EXPECT_EQ(estimate, std::uint64_t{keys} * kNewKeyBytes);
      EXPECT_EQ(table.size(), keys);
      EXPECT_EQ(sorted_contents(table.take_runs()), expected);
    }
  }
}

TEST(PostingTableTest, RoomMadeOutsideTheLockIsTakenOnlyWhileItFitsAndTheContentsStayTheSame) {
  // A large table 13/16 full asks once for the room of its doubling, and asks again only after the
  // room came back. The room may come at once, after the table has grown on its own, with the wrong size,
  // after the table was taken, or not at all: the estimate and the lists are the same every time.
  enum class Give { kAtOnce, kAfterGrowth, kWrongSize, kAfterTaken, kNever };
  for (const Give give : {Give::kAtOnce, Give::kAfterGrowth, Give::kWrongSize, Give::kAfterTaken, Give::kNever}) {
    SCOPED_TRACE(static_cast<int>(give));
    PostingTable table(SeededHash(/*seed=*/7), kPrefix);
    Postings expected;
    std::uint64_t estimate = 0;
    std::uint64_t expected_estimate = 0;
    std::size_t asked = 0;
    std::size_t pending = 0;  // the capacity asked for and not given yet
    std::size_t pending_since = 0;
    constexpr std::uint32_t kKeys = 200000;
    for (std::uint32_t i = 0; i < kKeys; ++i) {
      // Every key twice, the second time 1000 keys later, so keys are counted again across growths.
      for (const std::uint32_t k : {i, i >= 1000 ? i - 1000 : kKeys}) {
        if (k == kKeys) continue;
        const std::uint32_t key = prefixed(k << PostingTable::kPrefixBits);
        auto& list = expected[key];
        expected_estimate += estimate_for_addition(list.empty(), static_cast<std::uint32_t>(list.size()));
        list.push_back(i);
        estimate += table.add_all(Ids{key}, i);
      }
      if (const std::size_t capacity = table.ask_room(); capacity != 0) {
        ASSERT_EQ(pending, 0u) << "asked again before the room came back";
        ++asked;
        pending = capacity;
        pending_since = i;
      }
      if (pending == 0 || give == Give::kNever || give == Give::kAfterTaken) continue;
      if (give == Give::kAtOnce) table.give_room(PostingTable::Room(std::exchange(pending, 0)));
      if (give == Give::kWrongSize) table.give_room(PostingTable::Room(std::exchange(pending, 0) / 2));
      // Past 7/8 of the old capacity the table has grown on its own: a sixteenth of it after the asking.
      if (give == Give::kAfterGrowth && i - pending_since > pending / 16) {
        table.give_room(PostingTable::Room(std::exchange(pending, 0)));
      }
    }
    EXPECT_GT(asked, 0u);
    if (give == Give::kAtOnce || give == Give::kAfterGrowth || give == Give::kWrongSize) {
      EXPECT_GT(asked, 1u);
    } else {
      EXPECT_EQ(asked, 1u);
    }
    EXPECT_EQ(estimate, expected_estimate);
    EXPECT_EQ(table.size(), expected.size());
    std::vector<PostingTable::Sorted> runs = table.take_runs();
    if (give == Give::kAfterTaken) table.give_room(PostingTable::Room(pending));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(sorted_contents(std::move(runs)), expected);
  }
}

TEST(PostingTableTest, AMergeOfItsRunsEndsAfterTheLastKeyAndStaysEnded) {
  // One run (a table never taken apart), several runs, and an empty table; asking again after the end, as a
  // writer that checks twice would, must not read past the runs.
  for (const std::size_t run_ids : {PostingTable::kRunIds, std::size_t{2}}) {
    for (const std::uint32_t docs : {0u, 1u, 5u}) {
      SCOPED_TRACE(std::to_string(run_ids) + " ids a run, " + std::to_string(docs) + " documents");
      PostingTable table(SeededHash(11), kPrefix, run_ids);
      for (std::uint32_t doc = 0; doc < docs; ++doc)
        table.add_all(Ids{prefixed(0x100), prefixed((0x200 + doc) << PostingTable::kPrefixBits)}, doc);
      PostingTable::RunMerge merged(table.take_runs());
      std::uint32_t keys = 0;
      while (merged.next()) ++keys;
      EXPECT_EQ(keys, docs == 0 ? 0 : docs + 1);
      EXPECT_FALSE(merged.next());
      EXPECT_FALSE(merged.next());
    }
  }
}

#ifndef _WIN32
TEST(PostingTableDeathTest, AKeyOfAnotherPrefixAnywhereInTheListIsABrokenInvariant) {
  // The table keeps only the bits below the prefix, so such a key would be counted as another one.
  const std::uint32_t other = ((kPrefix + 1) << (32 - PostingTable::kPrefixBits)) | 0x40;
  for (const Ids& keys : {Ids{other, prefixed(0x100)}, Ids{prefixed(0x100), other, prefixed(0x200)},
                          Ids{prefixed(0x100), prefixed(0x200), prefixed(0x300) ^ 1u << 31}}) {
    PostingTable table(SeededHash(3), kPrefix);
    EXPECT_DEATH(table.add_all(keys, 1), "a key outside its table's prefix");
  }
}
#endif

TEST(PostingTableTest, LogsTakenOutAndSortedApartComeBackInTheirPlacesThroughReusedBuffers) {
  // Logs of a small table are taken out whenever full, sorted through one set of buffers that a large log
  // grew first, and put back in an order other than that of their taking, as workers sorting them at once
  // would; the table hands over what was added, whatever the buffers held before.
  PostingTable table(SeededHash(5), kPrefix, /*run_ids=*/3);
  PostingTable::SortBuffers buffers;
  {
    PostingTable big(SeededHash(5), kPrefix, /*run_ids=*/1);
    Ids many(5000);
    for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = prefixed(i << PostingTable::kPrefixBits);
    big.add_all(many, 9, /*defer_full_log=*/true);
    ASSERT_TRUE(big.log_full());
    EXPECT_EQ(PostingTable::sort_log(big.take_full_log(), buffers).size(), many.size());
  }
  const std::size_t grown = buffers.capacity();
  EXPECT_GE(grown, 5000u);

  Postings expected;
  std::vector<PostingTable::FullLog> logs;
  for (std::uint32_t doc = 0; doc < 30; ++doc) {
    const Ids keys = {prefixed((doc % 4) << 8), prefixed(0x100000 | (doc % 7) << 8)};
    table.add_all(keys, 100 - doc, /*defer_full_log=*/true);
    for (std::uint32_t key : keys) expected[key].push_back(100 - doc);
    if (table.log_full()) logs.push_back(table.take_full_log());
  }
  ASSERT_EQ(logs.size(), 15u);
  for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(logs[i].run(), i);
  for (std::size_t i : {3, 0, 14, 7, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13}) {
    const std::size_t run = logs[i].run();
    table.put_run(run, PostingTable::sort_log(std::move(logs[i]), buffers));
  }
  EXPECT_EQ(buffers.capacity(), grown);
  for (auto& [key, ids] : expected) std::sort(ids.begin(), ids.end());
  EXPECT_EQ(sorted_contents(table.take_runs(&buffers)), expected);
}

// ----- The estimate and the moment of a spill

TEST_F(SpillableIndexTest, EstimateGrowsByAFixedAmountPerIdByTheStateOfItsList) {
  struct Row {
    const char* name;
    std::vector<Doc> docs;
    std::uint64_t estimate;
  };
  const Row rows[] = {
      {"nothing added", {}, 0},
      {"a new key", {{0, {7}}}, 76},
      {"two new keys in one document", {{0, {7, 8}}}, 152},
      {"second to fourth ids cost nothing", {{0, {7}}, {1, {7}}, {2, {7}}, {3, {7}}}, 76},
      {"the fifth id moves the list to a buffer", {{0, {7}}, {1, {7}}, {2, {7}}, {3, {7}}, {4, {7}}}, 108},
      {"every later id costs four",
       {{0, {7}}, {1, {7}}, {2, {7}}, {3, {7}}, {4, {7}}, {5, {7}}, {6, {7}}, {7, {7}}, {8, {7}}},
       108 + 4 * 4},
      {"mixed keys", {{0, {1, 2}}, {1, {2, 3}}, {2, {2}}, {3, {2}}, {4, {2, 3}}}, 3 * 76 + 32},
  };
  for (const Row& row : rows) {
    auto index = make_index(kNoLimit);
    add_all(*index, row.docs);
    EXPECT_EQ(index->estimated_bytes(), row.estimate) << row.name;
    EXPECT_EQ(index->segments_started(), 0u) << row.name;
  }
}

TEST_F(SpillableIndexTest, SpillsOnTheAdditionThatBringsTheEstimateToTheLimit) {
  // Each document adds new keys only: 152, then 76, then 76 bytes.
  const std::vector<Doc> docs = {{0, {1, 2}}, {1, {3}}, {2, {4}}};
  struct Row {
    const char* name;
    std::uint64_t limit;
    std::vector<std::size_t> segments_after;  // per document
    std::vector<std::uint64_t> estimate_after;
  };
  const Row rows[] = {
      {"limit reached exactly", 228, {0, 1, 1}, {152, 0, 76}},
      {"one byte more waits for the next document", 229, {0, 0, 1}, {152, 228, 0}},
      {"the estimate restarts from zero after a spill", 152, {1, 1, 2}, {0, 76, 0}},
      {"never reached", 305, {0, 0, 0}, {152, 228, 304}},
  };
  for (const Row& row : rows) {
    auto index = make_index(row.limit);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      ASSERT_TRUE(index->add_document(docs[i].id, docs[i].hashes));
      EXPECT_EQ(index->segment_paths().size(), row.segments_after[i]) << row.name << ", document " << i;
      EXPECT_EQ(index->estimated_bytes(), row.estimate_after[i]) << row.name << ", document " << i;
    }
  }
}

TEST_F(SpillableIndexTest, MemoryHeldBesideTheMapBringsTheSpillForwardButTheMapKeepsAQuarterOfTheLimit) {
  // Each document adds one new key: 76 bytes of estimate. The limit is 760, ten such documents.
  struct Row {
    const char* name;
    std::vector<std::uint64_t> shares;    // what each holder beside the map reports
    std::size_t documents_before_spill;   // added before the one that spills
  };
  const Row rows[] = {
      {"nothing held", {}, 9},
      {"held by one holder", {304}, 5},
      {"held by several holders adds up", {152, 76, 76}, 5},
      {"more than three quarters held leaves the map a quarter", {700}, 2},
      {"more than the whole limit held", {100000}, 2},
      {"a holder that reports zero again holds nothing", {0}, 9},
  };
  for (const Row& row : rows) {
    auto index = make_index(760);
    std::vector<std::unique_ptr<HeldMemory::Share>> shares;
    for (const std::uint64_t bytes : row.shares) {
      shares.push_back(std::make_unique<HeldMemory::Share>(index->held_beside()));
      shares.back()->set(bytes + 1);
      shares.back()->set(bytes);
    }
    for (std::uint32_t doc = 0; doc <= row.documents_before_spill; ++doc) {
      ASSERT_TRUE(index->add_document(doc, std::vector<std::uint32_t>{doc + 1}));
      EXPECT_EQ(index->segment_paths().size(), doc == row.documents_before_spill ? 1u : 0u)
          << row.name << ", document " << doc;
    }
    shares.clear();
    EXPECT_EQ(index->held_beside().bytes(), 0u) << row.name;
    EXPECT_EQ(index->spill_point(), 760u) << row.name;
  }
}

TEST_F(SpillableIndexTest, ABatchAddsAShardsDocumentsWhenItsBatchFillsAndTheRestWhenFinished) {
  // Keys 1 to 3 are in the first shard, 0xFC000000 in the last. In batches of 8 words a document of one key
  // takes 3 words of its shard's batch: the third fills it.
  auto index = make_index(kNoLimit);
  SpillableIndex::Batch batch(*index, 8);
  ASSERT_TRUE(batch.add_document(0, Ids{1, 0xFC000000u}));
  ASSERT_TRUE(batch.add_document(1, Ids{2}));
  EXPECT_EQ(index->estimated_bytes(), 0u);
  ASSERT_TRUE(batch.add_document(2, Ids{3}));
  EXPECT_EQ(index->estimated_bytes(), 3 * 76u);
  // A document of a quarter of every batch's words or more goes in at once.
  Ids many(8 * 64 / 4);
  std::iota(many.begin(), many.end(), 0x10000000u);
  ASSERT_TRUE(batch.add_document(3, many));
  EXPECT_EQ(index->estimated_bytes(), (3 + many.size()) * 76);
  ASSERT_TRUE(batch.finish());
  EXPECT_EQ(index->estimated_bytes(), (4 + many.size()) * 76);

  Postings expected = {{1, {0}}, {2, {1}}, {3, {2}}, {0xFC000000u, {0}}};
  for (std::uint32_t key : many) expected[key] = {3};
  EXPECT_EQ(merge_all(std::move(index)), expected);
}

TEST_F(SpillableIndexTest, ASpillThatFailsWhenABatchIsAddedFailsThatAdditionAndTheMerge) {
  auto index = make_index(/*limit=*/3 * 76);
  SpillableIndex::Batch batch(*index, 8);
  fs::remove_all(index->spill_dir());
  ASSERT_TRUE(batch.add_document(0, Ids{1}));
  ASSERT_TRUE(batch.add_document(1, Ids{2}));
  auto added = batch.add_document(2, Ids{3});
  ASSERT_FALSE(added);
  const fs::path segment = index->spill_dir() / "segment_00000000.bin";
  EXPECT_EQ(added.error().message(), "failed to create spill file: " + common::path_display(segment));
  ASSERT_TRUE(batch.finish());
  auto merged = MergedPostingsIter::create(std::move(*index));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "failed to create spill file: " + common::path_display(segment));
}

#ifndef _WIN32
TEST(SpillableIndexDeathTest, ABatchDroppedWithDocumentsNotAddedIsABrokenInvariant) {
  // They would be missing from the index without a word.
  EXPECT_DEATH(
      {
        SpillableIndex index(kNoLimit, TempDir());
        SpillableIndex::Batch batch(index, 8);
        (void)batch.add_document(0, Ids{1});
      },
      "a batch of documents was dropped before it was added to the postings");
}
#endif

// ----- Segment files

TEST_F(SpillableIndexTest, SegmentHoldsKeysAscendingEachWithItsSortedIds) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{7, {5, 9}}, {3, {1, 5}}, {5, {5}}});
  ASSERT_TRUE(index->spill());
  ASSERT_EQ(index->segment_paths().size(), 1u);
  const fs::path segment = index->segment_paths()[0];
  EXPECT_EQ(segment, index->spill_dir() / "segment_00000000.bin");
  EXPECT_EQ(index->estimated_bytes(), 0u);

  const std::vector<std::uint8_t> expected = {
      3, 0, 0, 0,                                      // three records
      1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,              // key 1: doc 3
      5, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0,  // key 5: docs 7, 3, 5 as 3, 5, 7
      7, 0, 0, 0,                                      //
      9, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0,              // key 9: doc 7
  };
  EXPECT_EQ(file_bytes(segment), expected);
  EXPECT_EQ(expected.size(), 4u + 8 * 3 + 4 * 5);  // 4 + 8K + 4I
}

TEST_F(SpillableIndexTest, KeysAndIdsUseAllThirtyTwoBitsLittleEndian) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{0x0A0B0C0D, {0xF1F2F3F4}}});
  ASSERT_TRUE(index->spill());
  EXPECT_EQ(file_bytes(index->segment_paths()[0]),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0xF4, 0xF3, 0xF2, 0xF1, 1, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST(SegmentFileNameTest, IsZeroPaddedToEightDigitsAndLongerNumbersAreWrittenInFull) {
  EXPECT_EQ(segment_file_name(0), "segment_00000000.bin");
  EXPECT_EQ(segment_file_name(12), "segment_00000012.bin");
  EXPECT_EQ(segment_file_name(99999999), "segment_99999999.bin");
  EXPECT_EQ(segment_file_name(123456789), "segment_123456789.bin");
}

TEST_F(SpillableIndexTest, SegmentsAreNumberedInSpillOrderAndAnEmptyMapUsesNoNumber) {
  auto index = make_index(kNoLimit);
  ASSERT_TRUE(index->spill());  // nothing to write
  add_all(*index, {{0, {1}}});
  ASSERT_TRUE(index->spill());
  ASSERT_TRUE(index->spill());  // emptied by the spill before
  add_all(*index, {{1, {2}}});
  ASSERT_TRUE(index->spill());
  EXPECT_EQ(index->segments_started(), 2u);
  EXPECT_THAT(index->segment_paths(), ElementsAre(index->spill_dir() / "segment_00000000.bin",
                                                  index->spill_dir() / "segment_00000001.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(index->spill_dir()), fs::directory_iterator()), 2);
}

TEST_F(SpillableIndexTest, ReaderReturnsTheRecordsThenTheEndAndNeverReadsPastTheCount) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{2, {10, 20}}, {1, {20}}});
  ASSERT_TRUE(index->spill());
  const fs::path segment = index->segment_paths()[0];
  std::ofstream(segment, std::ios::binary | std::ios::app) << "trailing bytes";

  auto reader = SpillSegmentReader::open(segment);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->records_left(), 2u);
  auto first = read_record(*reader);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first, 10u);
  EXPECT_THAT((*first)->second, ElementsAre(2));
  auto second = read_record(*reader);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->first, 20u);
  EXPECT_THAT((*second)->second, ElementsAre(1, 2));
  auto end = read_record(*reader);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(SpillableIndexTest, ReaderTakesALongListInPieces) {
  // Longer than what a reader reserves ahead of reading, so the list grows while it is read.
  constexpr std::uint32_t kDocs = 200000;
  auto index = make_index(kNoLimit);
  for (std::uint32_t doc = 0; doc < kDocs; ++doc) {
    const std::uint32_t hash = 42;
    ASSERT_TRUE(index->add_document(kDocs - 1 - doc, std::span(&hash, 1)));
  }
  ASSERT_TRUE(index->spill());
  auto reader = SpillSegmentReader::open(index->segment_paths()[0]);
  ASSERT_TRUE(reader);
  auto record = read_record(*reader);
  ASSERT_TRUE(record && *record);
  const Ids& ids = (*record)->second;
  ASSERT_EQ(ids.size(), kDocs);
  for (std::uint32_t i = 0; i < kDocs; ++i) ASSERT_EQ(ids[i], i);
}

// ----- The merge

TEST_F(SpillableIndexTest, MergeYieldsEachKeyOnceWithTheUnionOfSegmentsAndMemory) {
  auto index = make_index(kNoLimit);
  // Key 5 is in three segments and in memory; key 1 only in memory; key 9 only in the second segment;
  // doc 4 reaches key 5 twice, which the merge yields once.
  add_all(*index, {{8, {5}}, {2, {5, 7}}});
  ASSERT_TRUE(index->spill());
  add_all(*index, {{4, {5, 9}}});
  ASSERT_TRUE(index->spill());
  add_all(*index, {{6, {5}}, {4, {5}}, {0, {7}}});
  ASSERT_TRUE(index->spill());
  add_all(*index, {{1, {1, 5}}, {3, {5}}, {9, {1}}});
  const fs::path spill_dir = index->spill_dir();

  EXPECT_EQ(merge_all(std::move(index)), (Postings{
                                             {1, {1, 9}},
                                             {5, {1, 2, 3, 4, 6, 8}},
                                             {7, {0, 2}},
                                             {9, {4}},
                                         }));
  EXPECT_FALSE(fs::exists(spill_dir));
}

TEST_F(SpillableIndexTest, WithoutASpillTheMapComesOutSortedByKeyAndId) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{7, {300, 2, 40}}, {3, {40}}, {5, {40, 300}}, {1, {40}}, {9, {40}}, {0, {40}}});
  EXPECT_EQ(merge_all(std::move(index)), (Postings{{2, {7}}, {40, {0, 1, 3, 5, 7, 9}}, {300, {5, 7}}}));
}

TEST_F(SpillableIndexTest, AnEmptyBuildYieldsAnEmptyStream) {
  EXPECT_TRUE(merge_all(make_index(kNoLimit)).empty());
}

TEST_F(SpillableIndexTest, AnEmptySegmentIsASourceWithNothingToGive) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{1, {5}}});
  ASSERT_TRUE(index->spill());
  std::ofstream(index->segment_paths()[0], std::ios::binary | std::ios::trunc).write("\0\0\0\0", 4);
  add_all(*index, {{2, {6}}});
  EXPECT_EQ(merge_all(std::move(index)), (Postings{{6, {2}}}));
}

TEST_F(SpillableIndexTest, DroppingTheMergeRemovesTheSpillDirectoryWithItsOpenSegments) {
  auto index = make_index(kNoLimit);
  for (std::uint32_t doc = 0; doc < 3; ++doc) {
    add_all(*index, {{doc, {doc, 100}}});
    ASSERT_TRUE(index->spill());
  }
  const fs::path spill_dir = index->spill_dir();
  auto merged = MergedPostingsIter::create(std::move(*index));
  ASSERT_TRUE(merged);
  auto first = (*merged)->next();  // every segment is open and part-read
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(fs::exists(spill_dir / "segment_00000002.bin"));
  merged->reset();
  EXPECT_FALSE(fs::exists(spill_dir));
}

TEST_F(SpillableIndexTest, DroppingTheIndexWithoutAMergeRemovesTheSpillDirectory) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{0, {1}}});
  ASSERT_TRUE(index->spill());
  const fs::path spill_dir = index->spill_dir();
  index.reset();
  EXPECT_FALSE(fs::exists(spill_dir));
}

// ----- Segments that cannot be read back or written

TEST_F(SpillableIndexTest, ASegmentCutShortFailsTheMergeInsteadOfEndingIt) {
  // Two segments: the first holds keys 1 and 2 (doc 0), the second key 3 (doc 1). Sizes: 4 + 2 * 12 = 28.
  struct Row {
    const char* name;
    std::uintmax_t cut_to;
    bool fails_construction;
  };
  const Row rows[] = {
      {"empty file", 0, true},
      {"inside the record count", 2, true},
      {"after the record count", 4, true},
      {"inside the first record's ids", 14, true},
      {"between records", 16, false},
      {"inside the second record's head", 20, false},
      {"inside the last id", 27, false},
  };
  for (const Row& row : rows) {
    auto index = make_index(kNoLimit);
    add_all(*index, {{0, {1, 2}}});
    ASSERT_TRUE(index->spill());
    add_all(*index, {{1, {3}}});
    ASSERT_TRUE(index->spill());
    const fs::path segment = index->segment_paths()[0];
    ASSERT_EQ(fs::file_size(segment), 28u);
    fs::resize_file(segment, row.cut_to);
    const fs::path spill_dir = index->spill_dir();

    auto merged = MergedPostingsIter::create(std::move(*index));
    if (row.fails_construction) {
      ASSERT_FALSE(merged) << row.name;
      EXPECT_THAT(merged.error().message(), HasSubstr("unexpected end of spill file")) << row.name;
      EXPECT_FALSE(fs::exists(spill_dir)) << row.name;
      continue;
    }
    ASSERT_TRUE(merged) << row.name << ": " << merged.error().message();
    auto drained = drain(**merged);
    ASSERT_FALSE(drained) << row.name;
    EXPECT_THAT(drained.error().message(), HasSubstr("unexpected end of spill file")) << row.name;
    // Asked again, the stream does not pretend to have ended normally.
    EXPECT_FALSE((*merged)->next()) << row.name;
  }
}

TEST_F(SpillableIndexTest, AMissingSegmentFailsTheMergeConstruction) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{0, {1}}});
  ASSERT_TRUE(index->spill());
  const fs::path segment = index->segment_paths()[0];
  fs::remove(segment);
  auto merged = MergedPostingsIter::create(std::move(*index));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "failed to open spill file: " + common::path_display(segment));
  ASSERT_EQ(merged.error().chain().size(), 2u);
  EXPECT_THAT(merged.error().chain()[1], HasSubstr(" (os error "));
}

TEST_F(SpillableIndexTest, ASegmentThatCannotBeCreatedFailsTheAdditionAndEveryLaterMerge) {
  auto index = make_index(/*limit=*/76 * 2);
  add_all(*index, {{0, {1}}});
  // The spill directory vanishes under the build: the segment cannot be created.
  fs::remove_all(index->spill_dir());
  const Ids hashes = {2};
  auto added = index->add_document(1, hashes);
  ASSERT_FALSE(added);
  const fs::path segment = index->spill_dir() / "segment_00000000.bin";
  EXPECT_EQ(added.error().message(), "failed to create spill file: " + common::path_display(segment));
  ASSERT_EQ(added.error().chain().size(), 2u);
  EXPECT_THAT(added.error().chain()[1], HasSubstr(" (os error "));
  EXPECT_TRUE(index->segment_paths().empty());

  // The postings of that spill are lost: even if a caller dropped the error, no merge may be made.
  fs::create_directory(index->spill_dir());
  add_all(*index, {{2, {3}}});
  auto merged = MergedPostingsIter::create(std::move(*index));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "failed to create spill file: " + common::path_display(segment));
}

#ifndef _WIN32
TEST_F(SpillableIndexTest, ASegmentThatCannotBeWrittenFailsWithTheSystemsError) {
  // The segment's name leads to a device that refuses every write with "no space left".
  // A map of two keys fails at the final flush; a map of several MiB over every shard fails while most
  // shards are still to be written, with the threads that sort them waiting to run ahead: the spill must
  // return rather than wait for them.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Ids spread(300000);
  for (std::uint32_t i = 0; i < spread.size(); ++i) spread[i] = i * 14316u;
  for (const Ids& keys : {Ids{1, 2}, spread}) {
    SCOPED_TRACE(keys.size());
    auto index = make_index(kNoLimit);
    fs::create_symlink("/dev/full", index->spill_dir() / "segment_00000000.bin");
    add_all(*index, {{0, keys}});
    const std::string told = "failed to write spill file: " +
                             common::path_display(index->spill_dir() / "segment_00000000.bin") +
                             ": No space left on device (os error 28)";
    auto spilled = index->spill();
    ASSERT_FALSE(spilled);
    EXPECT_EQ(spilled.error().text(), told);
    EXPECT_TRUE(index->segment_paths().empty());

    auto merged = MergedPostingsIter::create(std::move(*index));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text(), told);
  }
}
#endif

// ----- Many workers at once

TEST_F(SpillableIndexTest, ConcurrentWorkersUnderATinyLimitMergeToTheSingleThreadedResult) {
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kDocs = 600;
  // Small enough that every few documents cross it, so spills overlap with additions and with each other.
  constexpr std::uint64_t kTinyLimit = 16384;

  // Documents with overlapping hashes: some shared by many documents, some rare.
  std::vector<Ids> hashes(kDocs);
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (auto& doc : hashes) {
    std::set<std::uint32_t> unique;
    const std::uint32_t count = 1 + next() % 40;
    for (std::uint32_t i = 0; i < count; ++i) unique.insert(next() % 2 == 0 ? next() % 64 : next());
    doc.assign(unique.begin(), unique.end());
  }
  // A few files of generated numbers: more keys in one shard than a worker adds under one lock, so they go in
  // piece by piece, between other workers' documents, runs and spills; the same pieces in every such file.
  for (std::uint32_t doc = 5; doc < kDocs; doc += 97) {
    std::set<std::uint32_t> unique(hashes[doc].begin(), hashes[doc].end());
    for (std::uint32_t i = 0; i < 2 * SpillableIndex::kKeysPerLock + 3; ++i) unique.insert(0x40000000u + i * 3);
    hashes[doc].assign(unique.begin(), unique.end());
  }

  Postings reference;
  for (std::uint32_t doc = 0; doc < kDocs; ++doc) {
    for (std::uint32_t hash : hashes[doc]) reference[hash].push_back(doc);
  }

  struct Case {
    const char* name;
    std::uint64_t limit;
    std::size_t run_ids;
    // Words of each shard's batch when the workers gather documents in batches; 0 adds each at once.
    std::size_t batch_words = 0;
  };
  // Spills overlapping each other; the same with every shard's map in runs of a few documents; no spill, the
  // map left in memory in many runs per shard, or whole, with all 600 documents added in whatever order the
  // workers came; then the same through batches of a few documents per shard (the files of generated numbers
  // too large for one, so added at once between batches), added whenever they fill and the rest at the end.
  for (const Case& c :
       {Case{"tiny limit", kTinyLimit, PostingTable::kRunIds}, Case{"tiny limit, small runs", kTinyLimit, 7},
        Case{"no limit, small runs", kNoLimit, 7}, Case{"no limit, one run", kNoLimit, PostingTable::kRunIds},
        Case{"tiny limit, batches", kTinyLimit, PostingTable::kRunIds, 24},
        Case{"no limit, small runs, batches", kNoLimit, 7, 24}}) {
    SCOPED_TRACE(c.name);
    auto index = make_index(c.limit, c.run_ids);
    std::vector<std::thread> workers;
    std::atomic<std::uint32_t> next_doc{0};
    std::atomic<bool> failed{false};
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        std::optional<SpillableIndex::Batch> batch;
        if (c.batch_words != 0) batch.emplace(*index, c.batch_words);
        // Ids are handed out before a document is added, and workers add them in whatever order they finish;
        // taken in a scrambled order, every table sees ids out of order.
        for (std::uint32_t taken = next_doc++; taken < kDocs; taken = next_doc++) {
          const std::uint32_t doc = taken * 7 % kDocs;
          const auto added = batch ? batch->add_document(doc, hashes[doc]) : index->add_document(doc, hashes[doc]);
          if (!added) failed = true;
        }
        if (batch && !batch->finish()) failed = true;
      });
    }
    for (auto& worker : workers) worker.join();
    ASSERT_FALSE(failed);
    if (c.limit == kTinyLimit) {
      EXPECT_GT(index->segment_paths().size(), 10u);
    }
    // Each segment as written, before the merge (which would put a list in order again): every list ascending.
    for (const fs::path& segment : index->segment_paths()) {
      auto reader = SpillSegmentReader::open(segment);
      ASSERT_TRUE(reader) << reader.error().message();
      while (true) {
        auto record = read_record(*reader);
        ASSERT_TRUE(record) << record.error().message();
        if (!*record) break;
        const Ids& ids = (*record)->second;
        ASSERT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end())
            << "ids of key " << (*record)->first << " in " << segment << " are not ascending";
      }
    }
    // Every segment number taken belongs to a finished segment.
    EXPECT_EQ(index->segments_started(), index->segment_paths().size());

    EXPECT_EQ(merge_all(std::move(index)), reference);
  }
}

}  // namespace
}  // namespace pellum

// ----- Merge ranges

namespace pellum {
namespace {

// Keys at the edges of merge ranges, in several ranges of one shard and in the next shard, spread over three
// segments and the map left in memory; ranges between them are empty.
std::vector<Doc> range_edge_docs() {
  std::vector<Doc> docs;
  std::uint32_t doc = 0;
  for (std::uint32_t range : {0u, 1u, 63u, 64u, 2047u, 4095u}) {
    const std::uint32_t first = range << (32 - kMergeRangeBits);
    const std::uint32_t last = first + ((1u << (32 - kMergeRangeBits)) - 1);
    for (std::uint32_t key : {first, first + 1, last}) {
      // Each key in one to four of the sources, with ids that do not follow the order of the spills.
      for (std::uint32_t copy = 0; copy <= (key + range) % 4; ++copy) docs.push_back({(doc++ * 7919) % 1000, {key}});
    }
  }
  return docs;
}

TEST_F(SpillableIndexTest, SegmentsNoteWhereEveryRangeStartsAndRangesMergeToTheWholeStream) {
  const std::vector<Doc> docs = range_edge_docs();
  Postings reference;
  for (const Doc& doc : docs) reference[doc.hashes[0]].push_back(doc.id);
  for (auto& [key, ids] : reference) std::sort(ids.begin(), ids.end());

  // The map left in memory in runs of two ids, so that a range's keys are spread over several of them.
  auto make = [&] {
    auto index = make_index(kNoLimit, /*run_ids=*/2);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      add_all(*index, {docs[i]});
      if (i % 10 == 9 && i < 30) {
        EXPECT_TRUE(index->spill());
      }
    }
    return index;
  };

  auto index = make();
  ASSERT_EQ(index->segment_paths().size(), 3u);
  for (const SpillSegment& segment : index->segments()) {
    ASSERT_EQ(segment.range_offsets.size(), kMergeRanges + 1);
    ASSERT_EQ(segment.range_records.size(), kMergeRanges + 1);
    EXPECT_EQ(segment.range_offsets[kMergeRanges], fs::file_size(segment.path));
    EXPECT_EQ(segment.range_records[kMergeRanges], segment.records);
    // Read in order, record i of range r must lie between the noted starts of r and r + 1.
    auto reader = SpillSegmentReader::open(segment.path);
    ASSERT_TRUE(reader);
    std::uint64_t offset = 4;
    for (std::uint32_t i = 0; i < segment.records; ++i) {
      auto record = read_record(*reader);
      ASSERT_TRUE(record && *record);
      const std::uint32_t key = (*record)->first;
      const std::size_t range = merge_range_of(key);
      EXPECT_LE(segment.range_records[range], i) << "key " << key;
      EXPECT_LT(i, segment.range_records[range + 1]) << "key " << key;
      if (segment.range_records[range] == i) {
        EXPECT_EQ(segment.range_offsets[range], offset);
      }
      offset += 8 + 4 * (*record)->second.size();
    }
  }
  const fs::path spill_dir = index->spill_dir();
  EXPECT_EQ(merge_all(std::move(index)), reference);
  EXPECT_FALSE(fs::exists(spill_dir));

  // The same postings, the map sorted on a pool, then range by range on four threads at once, each range
  // holding only its own keys.
  ThreadPool pool(3);
  auto merged = MergedPostingsIter::create(std::move(*make()), &pool);
  ASSERT_TRUE(merged) << merged.error().message();
  PostingsRanges* ranges = (*merged)->ranges();
  ASSERT_NE(ranges, nullptr);
  ASSERT_EQ(ranges->range_count(), kMergeRanges);
  std::vector<Postings> by_range(kMergeRanges);
  std::atomic<std::size_t> next_range{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto scratch = ranges->make_scratch();
      for (std::size_t r = next_range++; r < kMergeRanges; r = next_range++) {
        auto done = ranges->merge_range(r, *scratch, [&](std::uint32_t key, std::span<const std::uint32_t> ids) {
          if (merge_range_of(key) != r) failed = true;
          by_range[r][key] = Ids(ids.begin(), ids.end());
          return common::Status{};
        });
        if (!done) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  Postings joined;
  for (const Postings& part : by_range) joined.insert(part.begin(), part.end());
  EXPECT_EQ(joined, reference);
}

TEST_F(SpillableIndexTest, ListsLongerThanASourcesBufferOrAcrossItsRefillsMergeWhole) {
  // Twenty segments, all in range 0, share the merge's read budget: each is read through a buffer of this
  // many words, so lists cross its refills, one ends exactly where it ends, and some are longer than it.
  constexpr std::uint32_t kSegments = 20;
  const auto buffer_words = static_cast<std::uint32_t>(
      std::max(kMinSourceBufferBytes, kMergeReadBudgetBytes / kSegments) / 4);
  const std::uint32_t long_list = buffer_words + buffer_words / 2;
  Postings reference;
  auto index = make_index(kNoLimit);
  std::uint32_t doc = 0;
  auto list = [&](std::vector<Doc>& docs, std::uint32_t key, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) docs.push_back({doc++, {key}});
  };
  for (std::uint32_t segment = 0; segment < kSegments; ++segment) {
    std::vector<Doc> docs;
    list(docs, 1, 1);  // a key of every segment: its record (3 words) opens every stretch
    if (segment == 7) {
      // Key 2's ids end the first buffer exactly (the stretch's first words: key 1's record and key 2's
      // head); key 4 fills the next from its start.
      list(docs, 2, buffer_words - 5);
      list(docs, 4, 100);
    } else if (segment == 8) {
      list(docs, 3, long_list);  // longer than the buffer, and in memory too
    } else if (segment == 9) {
      list(docs, 5, long_list);  // longer than the buffer, alone
    } else if (segment % 5 == 0) {
      // Records of a few ids each, more than one buffer holds: the first thousand keys of each segment are
      // its alone, the rest in the next such segment too.
      for (std::uint32_t key = 10 + segment * 200; key < 5000 + segment * 200; ++key) {
        list(docs, key, key % 3 == 0 ? 2 : 1);
      }
    }
    for (const Doc& d : docs) reference[d.hashes[0]].push_back(d.id);
    add_all(*index, docs);
    ASSERT_TRUE(index->spill());
  }
  const std::vector<Doc> in_memory = {{doc, {3}}, {doc + 1, {500}}, {doc + 2, {2000}}};
  for (const Doc& d : in_memory) reference[d.hashes[0]].push_back(d.id);
  add_all(*index, in_memory);
  EXPECT_EQ(merge_all(std::move(index)), reference);
}

TEST_F(SpillableIndexTest, ADamagedListComesOutAscendingWithEachIdOnce) {
  // The segment's list of key 7 is overwritten with ids out of order and one twice; the merge still yields
  // them ascending and distinct, whether the key is in that segment alone or in memory too.
  struct Row {
    const char* name;
    std::vector<Doc> in_memory;
    Ids expected;
  };
  const Row rows[] = {
      {"key in one source", {{9, {8}}}, {1, 3, 4}},
      {"key also in memory", {{9, {7}}}, {1, 3, 4, 9}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto index = make_index(kNoLimit);
    add_all(*index, {{1, {7}}, {2, {7}}, {3, {7}}, {4, {7}}});
    ASSERT_TRUE(index->spill());
    {
      // The record count, the head (key 7, four ids), then the ids.
      std::fstream file(index->segment_paths()[0], std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(12);
      const std::uint32_t damaged[] = {4, 1, 3, 1};
      file.write(reinterpret_cast<const char*>(damaged), sizeof damaged);
    }
    add_all(*index, row.in_memory);
    Postings postings = merge_all(std::move(index));
    EXPECT_EQ(postings[7], row.expected);
  }
}

TEST_F(SpillableIndexTest, ASegmentWhoseRecordCountChangedFailsTheMergeConstruction) {
  auto index = make_index(kNoLimit);
  add_all(*index, {{0, {1, 2}}});
  ASSERT_TRUE(index->spill());
  const fs::path segment = index->segment_paths()[0];
  {
    std::fstream file(segment, std::ios::binary | std::ios::in | std::ios::out);
    file.write("\1\0\0\0", 4);
  }
  const fs::path spill_dir = index->spill_dir();
  auto merged = MergedPostingsIter::create(std::move(*index));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "spill file does not hold what was written: " + common::path_display(segment));
  EXPECT_FALSE(fs::exists(spill_dir));
}

TEST_F(SpillableIndexTest, AReadFailureInOneRangeFailsTheParallelWriteAndRemovesTheSpillDirectory) {
  // Key 1 is in range 0; the record of key 0x80000000 (range 2048) is cut short, past what the merge
  // construction reads.
  auto index = make_index(kNoLimit);
  add_all(*index, {{0, {1, 0x80000000u}}, {1, {0x80000000u}}});
  ASSERT_TRUE(index->spill());
  add_all(*index, {{2, {1, 0x90000000u}}});
  const fs::path segment = index->segment_paths()[0];
  ASSERT_EQ(fs::file_size(segment), 4u + 12 + 16);
  fs::resize_file(segment, 4 + 12 + 10);
  const fs::path spill_dir = index->spill_dir();
  auto merged = MergedPostingsIter::create(std::move(*index));
  ASSERT_TRUE(merged) << merged.error().message();

  const fs::path cache = scratch_ / "cache";
  fs::create_directory(cache);
  ThreadPool pool(3);
  auto written = write_disk_index(cache, std::array<std::uint8_t, kCommitIdSize>{}, 1, {"a", "b", "c"},
                                  std::move(*merged), "github-sparse-freq", {}, &pool);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "unexpected end of spill file: " + common::path_display(segment));
  EXPECT_FALSE(fs::exists(spill_dir));
  EXPECT_TRUE(fs::is_empty(cache));
}

}  // namespace
}  // namespace pellum
