// The commit-graph reader over files made byte by byte: what a sound file and a sound chain answer, and that
// every damage a walk could trip over makes load() refuse the file (the count then reads objects instead).
#include "git/commit_graph.h"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "commit_graph_fixture.h"
#include "index_test_support.h"

namespace pellum::git {
namespace {

using testing::find_chunk;
using testing::get_be32;
using testing::graph_bytes;
using testing::graph_id;
using testing::put_be32;
using testing::TempDir;
using testing::write_graph_file;

constexpr std::uint32_t kNoParent = 0x70000000;
constexpr std::uint32_t kFlag = 0x80000000;

// Six commits in id order, so their positions are 0 to 5: a root, a chain, a second id under one first byte,
// an ordinary merge and an octopus merge of four parents (three of them in EDGE).
std::vector<testing::GraphCommit> sample_commits() {
  return {{graph_id(0x10), {}},  {graph_id(0x20), {0}},    {graph_id(0x20, 1), {1}},
          {graph_id(0x30), {0}}, {graph_id(0x40), {2, 3}}, {graph_id(0xf0), {4, 0, 1, 3}}};
}

std::vector<std::uint32_t> parents_of(CommitGraph& graph, const Oid& id) {
  auto at = graph.position(id);
  EXPECT_TRUE(at && *at);
  std::vector<std::uint32_t> out;
  EXPECT_TRUE(graph.parents(**at, out));
  return out;
}

std::filesystem::path single_file(const std::filesystem::path& objects) { return objects / "info" / "commit-graph"; }
std::filesystem::path chain_dir(const std::filesystem::path& objects) { return objects / "info" / "commit-graphs"; }

void write_chain(const std::filesystem::path& objects, const std::vector<std::pair<Oid, std::string>>& layers) {
  std::string chain;
  for (const auto& [hash, bytes] : layers) {
    chain += to_hex(hash) + "\n";
    write_graph_file(chain_dir(objects) / ("graph-" + to_hex(hash) + ".graph"), bytes);
  }
  write_graph_file(chain_dir(objects) / "commit-graph-chain", chain);
}

TEST(CommitGraphTest, ASoundFileAnswersPositionsAndParentsInOrder) {
  TempDir tmp;
  const auto objects = tmp.path() / "objects";
  auto none = CommitGraph::load(objects);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  write_graph_file(single_file(objects), graph_bytes(sample_commits()));
  auto graph = CommitGraph::load(objects);
  ASSERT_TRUE(graph) << graph.error().message();
  ASSERT_TRUE(*graph);
  EXPECT_EQ((*graph)->size(), 6u);
  EXPECT_EQ((*graph)->layers(), 1u);
  EXPECT_EQ(*(*graph)->position(graph_id(0x20, 1)), 2u);
  EXPECT_EQ(*(*graph)->position(graph_id(0xf0)), 5u);
  EXPECT_FALSE(*(*graph)->position(graph_id(0x20, 2)));  // between two listed ids
  EXPECT_FALSE(*(*graph)->position(graph_id(0x00)));     // under an empty first byte
  EXPECT_FALSE(*(*graph)->position(graph_id(0xff)));
  EXPECT_EQ(parents_of(**graph, graph_id(0x10)), std::vector<std::uint32_t>{});
  EXPECT_EQ(parents_of(**graph, graph_id(0x20)), std::vector<std::uint32_t>{0});
  EXPECT_EQ(parents_of(**graph, graph_id(0x40)), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(parents_of(**graph, graph_id(0xf0)), (std::vector<std::uint32_t>{4, 0, 1, 3}));
}

// Each damage is one a walk would trip over: reading outside the file or the parents, a lookup that misses a
// commit the graph holds (counted twice then), or a list without an end.
struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class CommitGraphDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(CommitGraphDamageTest, IsRefused) {
  TempDir tmp;
  const auto objects = tmp.path() / "objects";
  std::string bytes = graph_bytes(sample_commits());
  GetParam().apply(bytes);
  write_graph_file(single_file(objects), bytes);
  auto graph = CommitGraph::load(objects);
  EXPECT_FALSE(graph) << "loaded " << (*graph ? (*graph)->size() : 0) << " commits";
}

// Byte offsets of the sample's chunks: the id of position i is at OIDL + 20 i, its parents at CDAT + 36 i + 20.
std::size_t ids_at(const std::string& b, std::size_t i) { return find_chunk(b, "OIDL") + 20 * i; }
std::size_t row_at(const std::string& b, std::size_t i) { return find_chunk(b, "CDAT") + 36 * i + 20; }

INSTANTIATE_TEST_SUITE_P(
    Damages, CommitGraphDamageTest,
    ::testing::Values(
        Damage{"empty", [](std::string& b) { b.clear(); }},
        Damage{"cut_in_half", [](std::string& b) { b.resize(b.size() / 2); }},
        Damage{"cut_before_the_trailer", [](std::string& b) { b.resize(b.size() - 20); }},
        Damage{"no_signature", [](std::string& b) { b[0] = 'X'; }},
        Damage{"unknown_version", [](std::string& b) { b[4] = 2; }},
        Damage{"sha256", [](std::string& b) { b[5] = 2; }},
        Damage{"base_layers_in_a_single_file", [](std::string& b) { b[7] = 1; }},
        Damage{"chunk_table_past_the_end", [](std::string& b) { b[6] = static_cast<char>(200); }},
        Damage{"chunk_past_the_end", [](std::string& b) { put_be32(b, 8 + 12 + 4, 0x7fffffff); }},
        Damage{"chunks_out_of_order",
               [](std::string& b) {
                 // OIDL's offset after CDAT's: OIDF then runs backwards into it.
                 put_be32(b, 8 + 12 + 8, get_be32(b, 8 + 24 + 8) + 36);
               }},
        Damage{"required_chunk_missing", [](std::string& b) { b.replace(8 + 24, 4, "XXXX"); }},
        Damage{"chunk_given_twice", [](std::string& b) { b.replace(8 + 36, 4, "OIDL"); }},
        Damage{"fanout_decreasing", [](std::string& b) { put_be32(b, find_chunk(b, "OIDF") + 4 * 0x10, 5); }},
        Damage{"fanout_total_not_the_ids",
               [](std::string& b) { put_be32(b, find_chunk(b, "OIDF") + 4 * 255, 7); }},
        Damage{"too_many_commits_claimed",
               [](std::string& b) {
                 for (int i = 0xf0; i < 256; ++i) put_be32(b, find_chunk(b, "OIDF") + 4 * i, CommitGraph::kMaxCommits + 1);
               }},
        Damage{"id_filed_under_another_byte", [](std::string& b) { b[ids_at(b, 3)] = 0x31; }},
        Damage{"ids_out_of_order", [](std::string& b) { b[ids_at(b, 1) + 1] = 5; }},
        Damage{"id_listed_twice", [](std::string& b) { b.replace(ids_at(b, 2), 20, b.substr(ids_at(b, 1), 20)); }},
        Damage{"parent_past_the_commits", [](std::string& b) { put_be32(b, row_at(b, 1), 6); }},
        Damage{"parent_far_past_the_commits", [](std::string& b) { put_be32(b, row_at(b, 1), 0x6fffffff); }},
        Damage{"flagged_first_parent", [](std::string& b) { put_be32(b, row_at(b, 1), kFlag); }},
        Damage{"second_parent_without_a_first",
               [](std::string& b) {
                 put_be32(b, row_at(b, 4), kNoParent);  // the merge's second parent stays
               }},
        Damage{"octopus_list_past_the_edges", [](std::string& b) { put_be32(b, row_at(b, 5) + 4, kFlag | 3); }},
        Damage{"octopus_without_edges", [](std::string& b) { b.replace(8 + 36, 4, "ZZZZ"); }},
        Damage{"edge_past_the_commits", [](std::string& b) { put_be32(b, find_chunk(b, "EDGE"), 6); }},
        Damage{"edge_list_without_an_end",
               [](std::string& b) { put_be32(b, find_chunk(b, "EDGE") + 8, get_be32(b, find_chunk(b, "EDGE") + 8) & ~kFlag); }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A walk reads each octopus list once: lists shared between commits are refused once they have been read more
// often than the file holds entries, however many commits point at them.
TEST(CommitGraphTest, OctopusListsSharedBetweenCommitsFailTheWalk) {
  TempDir tmp;
  const auto objects = tmp.path() / "objects";
  std::string bytes = graph_bytes(
      {{graph_id(0x10), {}}, {graph_id(0x20), {0}}, {graph_id(0x30), {1, 0, 0}}, {graph_id(0x40), {2, 0}}});
  // The last commit's second parent becomes the third's list: two commits on one list of two entries.
  put_be32(bytes, find_chunk(bytes, "CDAT") + 36 * 3 + 24, kFlag | 0);
  write_graph_file(single_file(objects), bytes);
  auto graph = CommitGraph::load(objects);
  ASSERT_TRUE(graph && *graph);
  std::vector<std::uint32_t> out;
  ASSERT_TRUE((*graph)->parents(2, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 0, 0}));
  EXPECT_TRUE((*graph)->parents(1, out));  // no list: no entry read
  EXPECT_FALSE((*graph)->parents(3, out));
}

// A chain: positions run on through the layers, a layer's parents reach into the layers below, and a layer
// that is missing or malformed ends the chain there, as Git reads it.
TEST(CommitGraphTest, AChainIsReadUpToItsFirstBadLayer) {
  const Oid base_hash = graph_id(0xaa), top_hash = graph_id(0xbb);
  const std::string base = graph_bytes({{graph_id(0x10), {}}, {graph_id(0x50), {0}}}, {}, base_hash);
  const std::vector<testing::GraphCommit> top_commits = {{graph_id(0x20), {1}}, {graph_id(0x30), {2, 0, 1}}};
  const std::string top = graph_bytes(top_commits, std::span(&base_hash, 1), top_hash);

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::size_t layers;  // 0: refused or none
  };
  const auto bad_top = [&](std::function<void(std::string&)> damage) {
    return [&, damage](const std::filesystem::path& objects) {
      std::string bytes = top;
      damage(bytes);
      write_chain(objects, {{base_hash, base}, {top_hash, bytes}});
    };
  };
  const std::vector<Case> cases = {
      {"sound",
       [&](const auto& objects) {
         write_chain(objects, {{base_hash, base}, {top_hash, top}});
       },
       2},
      {"top_missing",
       [&](const auto& objects) {
         write_chain(objects, {{base_hash, base}, {top_hash, top}});
         std::filesystem::remove(chain_dir(objects) / ("graph-" + to_hex(top_hash) + ".graph"));
       },
       1},
      {"top_on_another_base", bad_top([](std::string& b) { b[find_chunk(b, "BASE")] ^= 1; }), 1},
      {"top_naming_no_base", bad_top([](std::string& b) { b[7] = 0; }), 1},
      {"top_not_the_named_file", bad_top([](std::string& b) { b[b.size() - 1] ^= 1; }), 1},
      {"top_parent_past_its_layers", bad_top([](std::string& b) { put_be32(b, find_chunk(b, "CDAT") + 20, 4); }), 1},
      {"garbage_line_after_the_base",
       [&](const auto& objects) {
         write_chain(objects, {{base_hash, base}, {top_hash, top}});
         write_graph_file(chain_dir(objects) / "commit-graph-chain",
                          to_hex(base_hash) + "\nnot a hash\n" + to_hex(top_hash) + "\n");
       },
       1},
      {"base_missing",
       [&](const auto& objects) {
         write_chain(objects, {{base_hash, base}, {top_hash, top}});
         std::filesystem::remove(chain_dir(objects) / ("graph-" + to_hex(base_hash) + ".graph"));
       },
       0},
      {"one_commit_in_two_layers",
       [&](const auto& objects) {
         const std::string twice = graph_bytes({{graph_id(0x50), {1}}}, std::span(&base_hash, 1), top_hash);
         write_chain(objects, {{base_hash, base}, {top_hash, twice}});
       },
       0},
      {"a_bad_single_file_leaves_the_chain",
       [&](const auto& objects) {
         write_chain(objects, {{base_hash, base}, {top_hash, top}});
         write_graph_file(single_file(objects), "CGPH");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto objects = tmp.path() / "objects";
    c.make(objects);
    auto graph = CommitGraph::load(objects);
    if (c.layers == 0) {
      EXPECT_FALSE(graph && *graph);
      continue;
    }
    ASSERT_TRUE(graph) << graph.error().message();
    ASSERT_TRUE(*graph);
    EXPECT_EQ((*graph)->layers(), c.layers);
    EXPECT_EQ((*graph)->size(), 2 * c.layers);
    EXPECT_EQ(parents_of(**graph, graph_id(0x50)), std::vector<std::uint32_t>{0});
    if (c.layers == 2) {
      EXPECT_EQ(*(*graph)->position(graph_id(0x30)), 3u);
      EXPECT_EQ(parents_of(**graph, graph_id(0x20)), std::vector<std::uint32_t>{1});
      EXPECT_EQ(parents_of(**graph, graph_id(0x30)), (std::vector<std::uint32_t>{2, 0, 1}));
    } else {
      EXPECT_FALSE(*(*graph)->position(graph_id(0x30)));
    }
  }
}

// What stands where the file should be: a directory is an error, and so a fall back to objects, never a hang
// or a crash.
TEST(CommitGraphTest, ADirectoryInPlaceOfTheFileIsRefused) {
  TempDir tmp;
  const auto objects = tmp.path() / "objects";
  std::filesystem::create_directories(single_file(objects));
  EXPECT_FALSE(CommitGraph::load(objects));
}

}  // namespace
}  // namespace pellum::git
