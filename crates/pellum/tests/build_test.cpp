// Indexing passes and whole builds over fixture repositories made with the git command.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "disk_index.h"
#include "filter.h"
#include "git/mod.h"
#include "git_fixture.h"
#include "index_builder.h"
#include "index_dump.h"
#include "ngrams.h"
#include "pool.h"
#include "spillable_index.h"
#include "temp_dir.h"

namespace pellum {
namespace {

using testing::have_git;
using testing::sh;
using testing::sh_output;
using testing::TempDir;
using testing::write_file;

#define REQUIRE_GIT() \
  if (!have_git()) GTEST_SKIP() << "needs the git command"

std::unique_ptr<IndexBuilder> make_builder(const std::filesystem::path& spill_parent, const git::Oid& commit,
                                           std::uint64_t limit_bytes = std::uint64_t{64} << 20) {
  auto spill = pellum::TempDir::create_in(spill_parent, kSpillDirPrefix);
  EXPECT_TRUE(spill);
  return std::make_unique<IndexBuilder>("", commit, std::make_unique<SparseFreqScheme>(),
                                        std::make_unique<SpillableIndex>(limit_bytes, std::move(*spill)));
}

git::Oid head_of(const std::filesystem::path& dir) { return *git::parse_hex(sh_output(dir, "git rev-parse HEAD")); }

TEST(TreeWalkTest, SendsEntriesBreadthFirstInStoredOrder) {
  REQUIRE_GIT();
  TempDir tmp;
  write_file(tmp.path() / "README", "r\n");
  write_file(tmp.path() / "src" / "b" / "deep.c", "d\n");
  write_file(tmp.path() / "src" / "a.c", "a\n");
  write_file(tmp.path() / "docs" / "api" / "notes.md", "n\n");
  write_file(tmp.path() / "z.txt", "z\n");
  sh(tmp.path(), "git init -q . && ln -s z.txt link && git add . && git commit -q -m one");
  auto repo = git::Repository::open(tmp.path().string());
  ASSERT_TRUE(repo);
  auto reader = repo->object_reader();
  ASSERT_TRUE(reader);

  BoundedChannel<TreeEntryTask> channel(1024);
  ASSERT_TRUE(git::walk_tree(*reader, head_of(tmp.path()), channel));
  channel.close();
  std::vector<std::string> paths;
  while (auto task = channel.receive()) paths.push_back(task->path);
  EXPECT_EQ(paths, (std::vector<std::string>{"README", "link", "z.txt", "src/a.c", "docs/api/notes.md", "src/b/deep.c"}));

  // Anything but a commit is refused before anything is sent.
  BoundedChannel<TreeEntryTask> other(16);
  const auto tree = *git::parse_hex(sh_output(tmp.path(), "git rev-parse HEAD^{tree}"));
  EXPECT_FALSE(git::walk_tree(*reader, tree, other));
  EXPECT_FALSE(git::walk_tree(*reader, git::kEmptyTreeId, other));
}

TEST(IndexPassTest, AdmitsCountsAndSkipsFilesAsIndexed) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto repo_dir = tmp.path() / "repo";
  struct File {
    std::string path;
    std::string content;
    bool document;  // becomes a document
  };
  const std::string exact_limit = std::string(2 * 1024 * 1024 - 1, 'x') + "\n";  // one line over 1024: skipped
  std::string big_but_short_lines;
  while (big_but_short_lines.size() < 2 * 1024 * 1024) big_but_short_lines += "short line here\n";
  big_but_short_lines.resize(2 * 1024 * 1024);
  const std::vector<File> files = {
      {"plain.txt", "hello world\nsecond line\n", true},
      {"crlf.txt", "alpha beta\r\ngamma\r\n", true},
      {"exactly-2MiB.txt", big_but_short_lines, true},
      {"over-2MiB.txt", big_but_short_lines + "x", false},
      {"one-long-line.txt", exact_limit, false},
      {"avg-1024.txt", std::string(1024, 'a') + "\n" + std::string(1025, 'b') + "\n", true},
      {"avg-1025.txt", std::string(1025, 'c') + "\n", false},
      {"empty.txt", "", false},
      {"only-breaks.txt", "\n\n\n", false},
      {"short-lines.txt", "ab\nc\n", false},
      {"latin1.txt", "caf\xE9 au lait\n", false},
  };
  for (const auto& f : files) write_file(repo_dir / f.path, f.content);
  sh(tmp.path(), "git init -q repo && cd repo && git add . && git commit -q -m one");
  // A path that is not UTF-8 is neither counted nor indexed.
  sh(repo_dir, "printf 'bad name here\\n' > \"$(printf 'n\\377.txt')\" && git add -A && git commit -q -m two");

  auto repo = git::Repository::open(repo_dir.string());
  ASSERT_TRUE(repo);
  auto builder = make_builder(tmp.path(), head_of(repo_dir));
  NoFilter filter;
  ThreadPool pool(3);
  auto admitted = git::index_tree_parallel(*builder, *repo, head_of(repo_dir), std::nullopt, filter, pool);
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_EQ(*admitted, files.size());
  EXPECT_FALSE(builder->take_failure());

  auto paths = builder->documents.take_paths();
  std::set<std::string> got(paths.begin(), paths.end());
  std::set<std::string> want;
  for (const auto& f : files) {
    if (f.document) want.insert(f.path);
  }
  EXPECT_EQ(got, want);
}

TEST(IndexPassTest, FilterSeesThePathAndRefusalsAreNotCounted) {
  REQUIRE_GIT();
  TempDir tmp;
  write_file(tmp.path() / ".hidden" / "a.txt", "some text here\n");
  write_file(tmp.path() / "src" / "b.txt", "more text here\n");
  sh(tmp.path(), "git init -q . && git add . && git commit -q -m one");
  auto repo = git::Repository::open(tmp.path().string());
  auto builder = make_builder(tmp.path(), head_of(tmp.path()));
  HiddenFileFilter filter;
  ThreadPool pool(2);
  auto admitted = git::index_tree_parallel(*builder, *repo, head_of(tmp.path()), std::nullopt, filter, pool);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted, 1u);
  EXPECT_EQ(builder->documents.take_paths(), std::vector<std::string>{"src/b.txt"});
}

TEST(IndexPassTest, OneThreadPoolFinishesAWideTree) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(), "git init -q . && for i in $(seq 1 700); do echo \"line $i of text\" > f$i.txt; done && git add . && git commit -q -m wide");
  auto repo = git::Repository::open(tmp.path().string());
  auto builder = make_builder(tmp.path(), head_of(tmp.path()));
  NoFilter filter;
  ThreadPool pool(1);
  auto admitted = git::index_tree_parallel(*builder, *repo, head_of(tmp.path()), std::nullopt, filter, pool);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted, 700u);
  EXPECT_EQ(builder->documents.size(), 700u);
}

TEST(DocumentTableTest, KeepsOnlyTheFirstOfEqualPaths) {
  DocumentTable table;
  EXPECT_EQ(*table.add("a"), 0u);
  EXPECT_EQ(*table.add("libs/foo\\src"), 1u);
  EXPECT_EQ(*table.add("a"), std::nullopt);
  EXPECT_EQ(*table.add("b"), 2u);
  EXPECT_EQ(table.take_paths(), (std::vector<std::string>{"a", "libs/foo\\src", "b"}));
}

// Paths are stored as directory and name, one after the other in chunks: the cases cross chunk ends, take
// chunks of their own, share directories and names, and hold bytes a C string would cut short.
TEST(DocumentTableTest, KeepsEveryKindOfPathWhole) {
  const std::string long_path = "deep/" + std::string(200'000, 'x') + "/end.c";
  // A record is 8 bytes of directory number and length, then the name: this one fills a 64 KiB chunk exactly.
  const std::string almost_a_chunk(64 * 1024 - 8, 'y');
  const std::vector<std::string> paths = {
      "",
      std::string("with\0nul", 9),
      std::string("nul\0", 4),
      "not-utf8-\xff\xfe",
      long_path,
      "after/the/long/one",
      "dir/" + std::string(100'000, 'n'),
      almost_a_chunk,
      almost_a_chunk + "z",
      "short",
      long_path.substr(0, long_path.size() - 1),
      // Kept as directory and name: either separator ends the directory, and each is kept as it was.
      "a/b",
      "a\\b",
      "a/b/",
      "a/b\\",
      "/",
      "\\",
      "b",
      "x/a/b",
      "a/b/c",
      "libs/foo\\src/a/b",
      "libs/foo\\src\\a/b",
  };
  DocumentTable table;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto id = table.add(paths[i]);
    ASSERT_TRUE(id && *id) << i;
    EXPECT_EQ(**id, i);
  }
  for (const std::string& path : paths) {
    auto again = table.add(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt) << path.substr(0, 20);
  }
  EXPECT_EQ(table.size(), paths.size());
  EXPECT_EQ(table.take_paths(), paths);
  // Taken, the table starts again from id 0.
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(**table.add("short"), 0u);
  EXPECT_EQ(table.take_paths(), std::vector<std::string>{"short"});
}

// Many threads add overlapping sets of paths, enough to grow the lookup table many times: every path gets one
// id, ids are dense, and the paths come back in id order.
TEST(DocumentTableTest, GivesEachPathOneIdUnderConcurrentAdds) {
  constexpr int kThreads = 8;
  constexpr int kPaths = 40'000;
  DocumentTable table;
  std::vector<std::vector<std::pair<std::uint32_t, std::string>>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread adds half of all paths, in an order of its own, so that each path is raced for.
        for (int i = 0; i < kPaths; ++i) {
          const int n = (i * 7919 + t * 104729) % kPaths;
          if ((n + t) % 2 != 0) continue;
          const std::string path = "dir" + std::to_string(n % 97) + "/file" + std::to_string(n) + ".c";
          auto id = table.add(path);
          ASSERT_TRUE(id);
          if (*id) got[t].emplace_back(**id, path);
        }
      });
    }
  }
  std::map<std::uint32_t, std::string> by_id;
  for (const auto& list : got) {
    for (const auto& [id, path] : list) EXPECT_TRUE(by_id.emplace(id, path).second) << "id " << id << " twice";
  }
  ASSERT_EQ(by_id.size(), static_cast<std::size_t>(kPaths));
  EXPECT_EQ(by_id.rbegin()->first, static_cast<std::uint32_t>(kPaths - 1));
  const std::vector<std::string> paths = table.take_paths();
  ASSERT_EQ(paths.size(), by_id.size());
  for (const auto& [id, path] : by_id) EXPECT_EQ(paths[id], path);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
}

TEST(LineSplitTest, CutsAtLineFeedsAndDropsACarriageReturnOnlyBeforeOne) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{
           {"crlf", "a\r\nb", {"a", "b"}},
           {"lone cr", "a\rb", {"a\rb"}},
           {"trailing cr", "a\nb\r", {"a", "b\r"}},
           {"one lf", "a\n", {"a"}},
           {"two lf", "a\n\n", {"a", ""}},
           {"empty", "", {}},
       }) {
    std::vector<std::string> lines;
    for_each_line(c.content, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, c.lines) << c.name;
  }
  EXPECT_EQ(document_path("libs/foo", "src/a.rs"), "libs/foo\\src/a.rs");
  EXPECT_EQ(document_path("libs/foo/", "a.rs"), "libs/foo/a.rs");
}

// A whole build over a superproject with submodules: present, missing, refused and nested.
TEST(BuildIndexTest, SubmodulesAreIndexedAtTheirGitlinks) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto& root = tmp.path();
  sh(root, "git init -q nested && cd nested && echo 'nested file text' > n.txt && git add . && git commit -q -m n");
  sh(root, "git init -q lib && cd lib && echo 'library source text' > lib.c && git add . && "
           "git -c protocol.file.allow=always submodule add -q ../nested deep && git commit -q -m lib");
  sh(root, "git init -q other && cd other && echo 'other module text' > o.c && git add . && git commit -q -m o");
  sh(root, "git init -q super && cd super && echo 'super project text' > s.c && git add . && git commit -q -m s && "
           "git -c protocol.file.allow=always submodule add -q ../lib libs/lib && "
           "git -c protocol.file.allow=always submodule add -q ../other gone && git commit -q -m subs && "
           "rm -rf gone && git config -f .gitmodules submodule.evil.path ../other && git add .gitmodules && "
           "git commit -q -m evil");
  const auto super = root / "super";
  auto repo = git::Repository::open(super.string());
  ASSERT_TRUE(repo);
  const auto commit = head_of(super);
  const auto cache = root / "cache";
  std::filesystem::create_directories(cache);
  NoFilter filter;
  ThreadPool pool(4);
  auto built = git::build_index(make_builder(cache, commit), std::move(*repo), super.string(), commit, cache, filter, pool);
  ASSERT_TRUE(built) << built.error().message();
  // s.c, .gitmodules, and the two gitlinks in the superproject; lib.c, .gitmodules and the nested gitlink.
  EXPECT_EQ(built->admitted, 7u);
  auto dump = testing::dump_index(built->index.final_dir());
  ASSERT_TRUE(dump) << dump.error().message();
  std::set<std::string> paths;
  for (const auto& [path, keys] : *dump) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{".gitmodules", "s.c", "libs/lib\\.gitmodules", "libs/lib\\lib.c"}));
  EXPECT_FALSE(std::filesystem::exists(cache / "pellum-spill-x"));
  for (const auto& entry : std::filesystem::directory_iterator(cache)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("pellum-spill-")) << "spill directory left behind";
  }
}

// With no ".gitmodules" in the worktree the submodules come from the Git index, read beside the first pass
// when it is small against the memory limit and after it otherwise: the same submodules either way, and an
// index that cannot be read fails the build either way, however far the pass got.
TEST(BuildIndexTest, SubmodulesFromTheGitIndexAreFoundAndItsFailureFailsTheBuildBesideThePassOrAfterIt) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto& root = tmp.path();
  sh(root, "git init -q lib && cd lib && echo 'library source text' > lib.c && git add . && git commit -q -m lib");
  sh(root, "git init -q super && cd super && for i in $(seq 1 40); do seq $i $((i*9)) > f$i.txt; done && "
           "git add . && git commit -q -m s && git -c protocol.file.allow=always submodule add -q ../lib lib && "
           "git commit -q -m sub && rm .gitmodules");
  const auto super = root / "super";
  const auto commit = head_of(super);
  NoFilter filter;
  ThreadPool pool(4);
  // 4 KiB: the index is larger than a sixteenth of it, and the map spills all along.
  for (const std::uint64_t limit : {std::uint64_t{64} << 20, std::uint64_t{4096}}) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(std::to_string(limit) + (damaged ? " bytes, damaged index" : " bytes"));
      if (damaged) sh(super, "cp .git/index ../index.good && printf 'DIRC garbage' > .git/index");
      const auto cache = root / ("cache" + std::to_string(limit) + (damaged ? "d" : ""));
      std::filesystem::create_directories(cache);
      auto repo = git::Repository::open(super.string());
      ASSERT_TRUE(repo);
      auto built = git::build_index(make_builder(cache, commit, limit), std::move(*repo), super.string(), commit,
                                    cache, filter, pool);
      if (damaged) {
        sh(super, "mv ../index.good .git/index");
        ASSERT_FALSE(built);
        EXPECT_NE(built.error().message().find("index"), std::string::npos) << built.error().message();
        continue;
      }
      ASSERT_TRUE(built) << built.error().message();
      // 40 files, .gitmodules and the gitlink; the submodule's lib.c.
      EXPECT_EQ(built->admitted, 43u);
      auto dump = testing::dump_index(built->index.final_dir());
      ASSERT_TRUE(dump) << dump.error().message();
      EXPECT_TRUE(dump->contains("lib\\lib.c"));
    }
  }
}

TEST(BuildIndexTest, OneThreadAndManyThreadsGiveTheSameIndexUnderSpills) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(), "git init -q repo && cd repo && for d in a b c d; do mkdir $d; for i in $(seq 1 60); do "
                 "seq $i $((i*7)) | sed \"s/^/$d word /\" > $d/f$i.txt; done; done && git add . && git commit -q -m m "
                 "&& git gc -q && echo 'loose object text' > loose.txt && git add . && git commit -q -m loose");
  const auto repo_dir = tmp.path() / "repo";
  const auto commit = head_of(repo_dir);
  NoFilter filter;
  std::vector<std::map<std::string, std::vector<std::uint32_t>>> dumps;
  for (std::size_t threads : {1, 8}) {
    const auto cache = tmp.path() / ("cache" + std::to_string(threads));
    std::filesystem::create_directories(cache);
    ThreadPool pool(threads);
    // A tiny limit forces many spills, so segments and memory are merged too.
    // Each build closes the repository it is given.
    auto opened = git::Repository::open(repo_dir.string());
    ASSERT_TRUE(opened);
    auto built =
        git::build_index(make_builder(cache, commit, 4096), std::move(*opened), repo_dir.string(), commit, cache, filter, pool);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->admitted, 241u);
    auto dump = testing::dump_index(built->index.final_dir());
    ASSERT_TRUE(dump) << dump.error().message();
    dumps.push_back(*dump);
  }
  EXPECT_EQ(dumps[0].size(), 241u);
  EXPECT_EQ(dumps[0], dumps[1]);
}

// Every document holds exactly the distinct hashes of its lines, however its grams repeat: within a line,
// across lines, across documents indexed one after another by the same worker, and in a file long enough to
// be cut back to its distinct hashes while it is read.
TEST(BuildIndexTest, EachDocumentHoldsTheDistinctHashesOfItsLines) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto repo_dir = tmp.path() / "repo";
  std::mt19937 random(7);
  auto random_words = [&](int count) {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "return", "int", "x", "{", "}", "for", "(i)"};
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(kWords[random() % 10]) + (random() % 8 == 0 ? "\n" : " ");
    return text + "\n";
  };
  std::map<std::string, std::string> files = {
      {"same-1.txt", "the same line\nthe same line\n"},
      {"same-2.txt", "the same line\nthe same line\n"},
      {"repeats-in-line.txt", "abcabcabcabcabcabcabcabc abcabcabc\n"},
      {"words.txt", random_words(2000)},
  };
  std::string long_file;
  for (int i = 0; long_file.size() < 1'500'000; ++i) long_file += random_words(12) + std::to_string(i) + "\n";
  files["long.txt"] = long_file;
  for (const auto& [path, content] : files) write_file(repo_dir / path, content);
  sh(tmp.path(), "git init -q repo && cd repo && git add . && git commit -q -m one");

  auto repo = git::Repository::open(repo_dir.string());
  ASSERT_TRUE(repo);
  const auto commit = head_of(repo_dir);
  const auto cache = tmp.path() / "cache";
  std::filesystem::create_directories(cache);
  NoFilter filter;
  ThreadPool pool(1);
  auto built = git::build_index(make_builder(cache, commit), std::move(*repo), repo_dir.string(), commit, cache, filter, pool);
  ASSERT_TRUE(built) << built.error().message();
  auto dump = testing::dump_index(built->index.final_dir());
  ASSERT_TRUE(dump) << dump.error().message();
  ASSERT_EQ(dump->size(), files.size());

  SparseFreqScheme scheme;
  for (const auto& [path, content] : files) {
    std::vector<std::uint32_t> hashes;
    for_each_line(content, [&](std::string_view line) { scheme.gram_hashes(line, hashes); });
    std::set<std::uint32_t> want(hashes.begin(), hashes.end());
    const auto& got = dump->at(path);
    EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), want) << path;
    EXPECT_EQ(got.size(), want.size()) << path << ": a key listed twice";
  }
}

// The commit count runs beside the passes and lands in metadata.json as git_revision, whether the commits come
// from objects or from a commit-graph that is older than the newest of them, and whether the passes or the
// count end first (a tree of many files, a history of many commits).
TEST(BuildIndexTest, GitRevisionIsTheCommitCountCountedBesideThePasses) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(),
     "git init -q -b main wide && cd wide && for i in $(seq 1 300); do echo \"file $i text\" > f$i.txt; done"
     " && git add . && git commit -q -m wide");
  sh(tmp.path(),
     "git init -q -b main deep && cd deep && (for i in $(seq 1 2000); do"
     " printf 'commit refs/heads/main\\ncommitter t <t@t> %d +0000\\ndata 1\\nc\\n\\n' $i; done)"
     " | git fast-import --quiet && git reset -q && echo 'one file text' > a.txt && git add . &&"
     " git commit -q -m files && git commit-graph write --reachable && git commit -q --allow-empty -m newer");
  for (const char* name : {"wide", "deep"}) {
    SCOPED_TRACE(name);
    const auto dir = tmp.path() / name;
    auto repo = git::Repository::open(dir.string());
    ASSERT_TRUE(repo);
    const auto commit = head_of(dir);
    const auto cache = tmp.path() / (std::string("cache-") + name);
    std::filesystem::create_directories(cache);
    NoFilter filter;
    ThreadPool pool(4);
    auto built = git::build_index(make_builder(cache, commit), std::move(*repo), dir.string(), commit, cache, filter,
                                  pool);
    ASSERT_TRUE(built) << built.error().message();
    auto metadata = parse_metadata_json(testing::read_file(built->index.final_dir() / kMetadataFileName));
    ASSERT_TRUE(metadata) << metadata.error().message();
    EXPECT_EQ(std::to_string(metadata->git_revision), sh_output(dir, "git rev-list --count HEAD"));
  }
}

TEST(BuildIndexTest, MissingCommitFailsWithTheReadersMessage) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(), "git init -q . && echo 'text here' > a && git add . && git commit -q -m one");
  auto repo = git::Repository::open(tmp.path().string());
  git::Oid missing{};
  missing.fill(0x11);
  NoFilter filter;
  ThreadPool pool(2);
  auto built = git::build_index(make_builder(tmp.path(), missing), std::move(*repo), tmp.path().string(), missing, tmp.path(),
                                filter, pool);
  ASSERT_FALSE(built);
  EXPECT_FALSE(built.error().message().empty());
}

}  // namespace
}  // namespace pellum

namespace pellum {
namespace {

TEST(SortUniqueTest, AgreesWithAComparisonSortAtEverySize) {
  std::mt19937 random(7);
  std::vector<std::uint32_t> scratch;
  for (std::size_t size : {0, 1, 5, 63, 64, 65, 1023, 1024, 1025, 4095, 4096, 4097, 200000}) {
    for (std::uint32_t range : {16u, 70000u, 0xFFFFFFFFu}) {
      std::vector<std::uint32_t> values(size);
      for (auto& v : values) v = static_cast<std::uint32_t>(random() % (static_cast<std::uint64_t>(range) + 1));
      std::vector<std::uint32_t> expected = values;
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      sort_unique(values, scratch);
      EXPECT_EQ(values, expected) << size << " values below " << range;
    }
  }
}

}  // namespace
}  // namespace pellum

namespace pellum {
namespace {

TEST(ThreadPoolTest, RunsOnEveryThreadCarriesExceptionsAndEndsWithoutWork) {
  // Pools made and dropped at once: the program's early error paths do this, and it must never hang.
  for (int i = 0; i < 50; ++i) ThreadPool pool(4);

  ThreadPool pool(5);
  std::vector<int> ran(5, 0);
  pool.broadcast([&](std::size_t index) { ++ran[index]; });
  pool.broadcast([&](std::size_t index) { ++ran[index]; });
  EXPECT_EQ(ran, std::vector<int>(5, 2));
  EXPECT_THROW(pool.broadcast([](std::size_t index) {
                 if (index == 3) throw std::runtime_error("worker failed");
               }),
               std::runtime_error);
  pool.broadcast([&](std::size_t index) { ++ran[index]; });  // still serves after a failed job
  EXPECT_EQ(ran, std::vector<int>(5, 3));
}

}  // namespace
}  // namespace pellum
