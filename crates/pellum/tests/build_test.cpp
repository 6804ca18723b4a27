// Indexing passes and whole builds over fixture repositories made with the git command.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "build_command.h"
#include "disk_index.h"
#include "filter.h"
#include "git/repository.h"
#include "git_fixture.h"
#include "held_memory.h"
#include "index_build.h"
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

  std::vector<std::string> paths;
  const auto collect = [&paths](const std::string& path, const git::TreeEntry&) { paths.push_back(path); };
  ASSERT_TRUE(git::walk_tree(*reader, head_of(tmp.path()), collect));
  EXPECT_EQ(paths, (std::vector<std::string>{"README", "link", "z.txt", "src/a.c", "docs/api/notes.md", "src/b/deep.c"}));

  // Anything but a commit is refused before anything is visited.
  paths.clear();
  const auto tree = *git::parse_hex(sh_output(tmp.path(), "git rev-parse HEAD^{tree}"));
  EXPECT_FALSE(git::walk_tree(*reader, tree, collect));
  EXPECT_FALSE(git::walk_tree(*reader, git::kEmptyTreeId, collect));
  EXPECT_TRUE(paths.empty());
}

// Writes a tree object of the given entries as they stand, around Git's checks of names and order.
std::string write_raw_tree(const std::filesystem::path& repo,
                           const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  std::string bytes;
  for (const auto& [mode, name, id] : entries) {
    const auto oid = git::parse_hex(id);
    EXPECT_TRUE(oid) << id;
    bytes += mode + " " + name + '\0' + std::string(oid->begin(), oid->end());
  }
  write_file(repo.parent_path() / "raw-tree", bytes);
  return sh_output(repo, "git hash-object -t tree --literally -w ../raw-tree");
}

// A tree that holds a name twice (Git's fsck refuses it, a clone does not check) or reaches one path twice
// through a stored name with '/' in it: the walk sends each path once, for the entry it meets first, so the
// document is the same in every run rather than whichever worker reached the table first.
TEST(TreeWalkTest, SendsEachPathOnceForTheFirstEntryThatReachesIt) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto repo_dir = tmp.path() / "repo";
  sh(tmp.path(), "git init -q repo");
  const auto blob = [&](const std::string& text) {
    return sh_output(repo_dir, "printf '" + text + "\\n' | git hash-object -w --stdin");
  };
  const std::string first = blob("first text"), second = blob("second text"), third = blob("third text");
  const std::string file = "100644", dir = "40000", link = "160000";
  const std::string inner_second = write_raw_tree(repo_dir, {{file, "x", second}});
  const std::string inner_third = write_raw_tree(repo_dir, {{file, "x", third}});
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> root;
    std::vector<std::pair<std::string, std::string>> sent;  // path, blob
  };
  const std::vector<Case> cases = {
      {"a name twice", {{file, "a", first}, {file, "a", second}}, {{"a", first}}},
      {"a name twice, apart and out of order",
       {{file, "b", third}, {file, "a", first}, {dir, "c", inner_second}, {file, "a", second}},
       {{"b", third}, {"a", first}, {"c/x", second}}},
      {"a gitlink and a file of one name", {{link, "m", first}, {file, "m", second}}, {{"m", first}}},
      {"a file and a directory of one name", {{file, "d", first}, {dir, "d", inner_second}}, {{"d", first}}},
      {"a directory and a file of one name", {{dir, "d", inner_second}, {file, "d", first}}, {{"d/x", second}}},
      {"a directory twice", {{dir, "d", inner_second}, {dir, "d", inner_third}}, {{"d/x", second}}},
      {"a stored name with '/' and the directory it names",
       {{dir, "d", inner_second}, {file, "d/x", first}},
       {{"d/x", first}}},
      {"a directory with '/' in its name and the directories it names",
       {{dir, "d", write_raw_tree(repo_dir, {{dir, "e", inner_second}})}, {dir, "d/e", inner_third}},
       {{"d/e/x", third}}},
      {"names that only look alike",
       {{file, "a", first}, {file, "a ", second}, {file, "A", third}},
       {{"a", first}, {"a ", second}, {"A", third}}},
  };
  auto repo = git::Repository::open(repo_dir.string());
  ASSERT_TRUE(repo);
  auto reader = repo->object_reader();
  ASSERT_TRUE(reader);
  for (const Case& c : cases) {
    const std::string tree = write_raw_tree(repo_dir, c.root);
    const auto commit = git::parse_hex(sh_output(repo_dir, "git commit-tree " + tree + " -m odd"));
    ASSERT_TRUE(commit) << c.name;
    std::vector<std::pair<std::string, std::string>> sent;
    ASSERT_TRUE(git::walk_tree(*reader, *commit, [&sent](const std::string& path, const git::TreeEntry& entry) {
      sent.emplace_back(path, git::to_hex(entry.id));
    })) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
  }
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
  auto admitted = index_tree_parallel(*builder, *repo, head_of(repo_dir), std::nullopt, filter, pool);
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
  auto admitted = index_tree_parallel(*builder, *repo, head_of(tmp.path()), std::nullopt, filter, pool);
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
  auto admitted = index_tree_parallel(*builder, *repo, head_of(tmp.path()), std::nullopt, filter, pool);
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

// The table counts against a build's memory limit: what it holds grows with its paths and is given back when
// they are taken, and a table that stops reporting leaves nothing behind.
TEST(DocumentTableTest, TellsTheBuildWhatItHolds) {
  HeldMemory held;
  DocumentTable table;
  table.report_to(&held);
  ASSERT_TRUE(table.add("src/a.c"));
  const std::uint64_t one = held.bytes();
  EXPECT_GT(one, 0u);
  for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(table.add("dir" + std::to_string(i % 300) + "/" + std::to_string(i)));
  EXPECT_GT(held.bytes(), one + 20'000u);
  EXPECT_EQ(table.take_paths().size(), 20'001u);
  EXPECT_EQ(held.bytes(), 0u);
  ASSERT_TRUE(table.add("b"));
  EXPECT_GT(held.bytes(), 0u);
  table.report_to(nullptr);
  EXPECT_EQ(held.bytes(), 0u);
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

// However the workers' adds interleave, the count is whole and the names shown are the least in byte order.
TEST(UnreadableFilesTest, CountsEveryAddAndKeepsTheLeastPaths) {
  UnreadableFiles files;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&files, t] {
        for (int i = 999; i >= 0; --i) files.add("dir/" + std::to_string(i * 4 + t));
      });
    }
  }
  EXPECT_EQ(files.count(), 4000u);
  EXPECT_EQ(files.first(), (std::vector<std::string>{"dir/0", "dir/1", "dir/10"}));
}

TEST(UnreadableFilesTest, WarningNamesTheFirstQuoted) {
  struct Case {
    const char* name;
    std::uint64_t count;
    std::vector<std::string> first;
    std::string warning;
  };
  const std::string are = "files could not be read from the repository and are not indexed";
  for (const Case& c : std::vector<Case>{
           {"none", 0, {}, ""},
           {"one",
            1,
            {"b.txt"},
            "Warning: 1 file could not be read from the repository and is not indexed (\"b.txt\")\n"},
           {"all shown", 2, {"a", "b"}, "Warning: 2 " + are + " (\"a\", \"b\")\n"},
           {"more than shown",
            280,
            {"a/b.c", "d/e.h", "f"},
            "Warning: 280 " + are + " (first: \"a/b.c\", \"d/e.h\", \"f\", ...)\n"},
           {"none shown", 5, {}, "Warning: 5 " + are + " (first: ...)\n"},
           {"names that could mislead",
            3,
            {"a, b", "new\nline\x1b[2J", "libs/foo\\src/\"q\".c"},
            "Warning: 3 " + are + " (\"a, b\", \"new\\nline\\u001b[2J\", \"libs/foo\\\\src/\\\"q\\\".c\")\n"},
       }) {
    EXPECT_EQ(unreadable_files_warning(c.count, c.first), c.warning) << c.name;
  }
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
  auto built = build_index(make_builder(cache, commit), std::move(*repo), super.string(), commit, cache, filter, pool);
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
      auto built = build_index(make_builder(cache, commit, limit), std::move(*repo), super.string(), commit, cache,
                               filter, pool);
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

// A submodule is opened at the directory its path names, with '/' alone between names (on Linux a backslash is
// part of a name, as Git checks it out), and never through a link, which may lead out of the worktree.
TEST(BuildIndexTest, SubmodulesAreOpenedAtTheirOwnDirectoriesAndNeverThroughALink) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto& root = tmp.path();
  sh(root,
     "git init -q lib && cd lib && echo 'library source text' > lib.c && git add . && git commit -q -m lib && "
     "cd .. && git clone -q lib outside/lib");
  // Declared and recorded in HEAD's tree, each at the commit of lib; the worktree then gets a real clone at
  // plain and at the literal s\x, a link as the last name (linked) and as a name on the way (via), a file on
  // the way (file), and the nested directory t/y that the path t\y is not.
  sh(root,
     "git init -q super && cd super && echo 'super project text' > s.c && L=$(git -C ../lib rev-parse HEAD) && "
     "i=0 && for p in plain linked via/lib 's\\x' 't\\y' file/lib; do i=$((i+1)) && "
     "git update-index --add --cacheinfo \"160000,$L,$p\" && git config -f .gitmodules submodule.n$i.path \"$p\"; "
     "done && git add s.c .gitmodules && git commit -q -m s && "
     "git clone -q ../lib plain && git clone -q ../lib 's\\x' && mkdir t && git clone -q ../lib t/y && "
     "ln -s ../outside/lib linked && ln -s ../outside via && echo 'not a directory' > file");
  const auto super = root / "super";
  auto repo = git::Repository::open(super.string());
  ASSERT_TRUE(repo);
  const auto commit = head_of(super);
  const auto cache = root / "cache";
  std::filesystem::create_directories(cache);
  NoFilter filter;
  ThreadPool pool(2);
  auto built = build_index(make_builder(cache, commit), std::move(*repo), super.string(), commit, cache, filter, pool);
  ASSERT_TRUE(built) << built.error().message();
  // s.c, .gitmodules and six gitlinks; lib.c twice.
  EXPECT_EQ(built->admitted, 10u);
  EXPECT_EQ(built->unreadable, 0u) << "a gitlink's commit is no file that could not be read";
  auto dump = testing::dump_index(built->index.final_dir());
  ASSERT_TRUE(dump) << dump.error().message();
  std::set<std::string> paths;
  for (const auto& [path, keys] : *dump) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{".gitmodules", "s.c", "plain\\lib.c", "s\\x\\lib.c"}));
}

// A file whose blob cannot be read is left out of the index: the build counts it and names the first few in
// path order for the warning. Not finding a gitlink's commit, which lives in the submodule, is no such fault.
TEST(BuildIndexTest, FilesWhoseBlobCannotBeReadAreCountedAndNamed) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto& root = tmp.path();
  sh(root,
     "git init -q src && cd src && mkdir c && for f in a.txt b.txt c/d.txt e.txt; do "
     "echo \"the text of $f\" > $f; done && git add . && "
     "git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,module && "
     "git commit -q -m one && git config uploadpack.allowFilter true");
  const std::string b = sh_output(root / "src", "git rev-parse HEAD:b.txt");
  const std::string loose = ".git/objects/" + b.substr(0, 2) + "/" + b.substr(2);
  struct Case {
    const char* name;
    std::string make;  // run in the parent folder, making the repository `repo`
    std::uint64_t unreadable;
    std::vector<std::string> first;
    std::set<std::string> documents;
  };
  const std::vector<Case> cases = {
      {"nothing missing", "cp -r src repo", 0, {}, {"a.txt", "b.txt", "c/d.txt", "e.txt"}},
      {"a loose object removed", "cp -r src repo && rm repo/" + loose, 1, {"b.txt"}, {"a.txt", "c/d.txt", "e.txt"}},
      {"a loose object damaged",
       "cp -r src repo && chmod u+w repo/" + loose + " && printf 'not zlib' > repo/" + loose,
       1,
       {"b.txt"},
       {"a.txt", "c/d.txt", "e.txt"}},
      // The entry's header in the pack still reads; its compressed bytes do not.
      {"a pack entry damaged",
       "cp -r src repo && cd repo && git gc -q && pack=$(ls .git/objects/pack/*.pack) && chmod u+w $pack && "
       "offset=$(git verify-pack -v ${pack%.pack}.idx | awk '$1 == \"" +
           b +
           "\" {print $5}') && "
           "printf 'XXXXXXXX' | dd of=$pack bs=1 seek=$((offset + 4)) conv=notrunc 2>/dev/null",
       1,
       {"b.txt"},
       {"a.txt", "c/d.txt", "e.txt"}},
      {"a partial clone without a checkout",
       "git clone -q --filter=blob:none --no-checkout file://$PWD/src repo",
       4,
       {"a.txt", "b.txt", "c/d.txt"},
       {}},
  };
  NoFilter filter;
  ThreadPool pool(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh(root, "rm -rf repo && " + c.make);
    const auto repo_dir = root / "repo";
    auto repo = git::Repository::open(repo_dir.string());
    ASSERT_TRUE(repo);
    const auto commit = head_of(repo_dir);
    const auto cache = root / "cache";
    std::filesystem::remove_all(cache);
    std::filesystem::create_directories(cache);
    auto built = build_index(make_builder(cache, commit), std::move(*repo), repo_dir.string(), commit, cache, filter,
                             pool);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->admitted, 5u);
    EXPECT_EQ(built->unreadable, c.unreadable);
    EXPECT_EQ(built->unreadable_first, c.first);
    auto dump = testing::dump_index(built->index.final_dir());
    ASSERT_TRUE(dump) << dump.error().message();
    std::set<std::string> paths;
    for (const auto& [path, keys] : *dump) paths.insert(path);
    EXPECT_EQ(paths, c.documents);
  }
}

// The build command says on standard error, after its other lines, how many files it could not read.
TEST(BuildIndexTest, TheBuildCommandWarnsOfFilesItCouldNotRead) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(),
     "git init -q repo && cd repo && echo 'the text of a' > a.txt && echo 'the text of b' > b.txt && "
     "git add . && git commit -q -m one");
  const auto repo_dir = tmp.path() / "repo";
  const std::string b = sh_output(repo_dir, "git rev-parse HEAD:b.txt");
  Build build;
  build.worktree = repo_dir.string();
  build.memory_limit = 64;
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "b.txt removed" : "nothing removed");
    if (removed) sh(repo_dir, "rm .git/objects/" + b.substr(0, 2) + "/" + b.substr(2));
    // A cache of its own each time: the first run's complete index would otherwise be reused as it stands.
    const auto cache = tmp.path() / (removed ? "cache-removed" : "cache-whole");
    std::filesystem::create_directories(cache);
    build.cache_path = cache.string();
    std::vector<std::string> notes;
    const std::string line = run_build(build, [&](std::string_view note) { notes.emplace_back(note); });
    EXPECT_TRUE(line.starts_with(removed ? "{\"success\":[1," : "{\"success\":[2,")) << line;
    ASSERT_EQ(notes.size(), removed ? 2u : 1u);
    EXPECT_TRUE(notes[0].starts_with("Using memory-bounded indexing")) << notes[0];
    if (removed) {
      EXPECT_EQ(notes[1], "Warning: 1 file could not be read from the repository and is not indexed (\"b.txt\")\n");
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
    auto built = build_index(make_builder(cache, commit, 4096), std::move(*opened), repo_dir.string(), commit, cache,
                             filter, pool);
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
  auto built = build_index(make_builder(cache, commit), std::move(*repo), repo_dir.string(), commit, cache, filter,
                           pool);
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
    auto built = build_index(make_builder(cache, commit), std::move(*repo), dir.string(), commit, cache, filter, pool);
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
  auto built = build_index(make_builder(tmp.path(), missing), std::move(*repo), tmp.path().string(), missing,
                           tmp.path(), filter, pool);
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
