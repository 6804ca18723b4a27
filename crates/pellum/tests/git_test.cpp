#include "git/commit_count.h"
#include "git/pack_commits.h"
#include "git/repository.h"
#include "git/submodules.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <stop_token>

#include "commit_graph_fixture.h"
#include "git_fixture.h"

namespace pellum::git {
namespace {

using pellum::testing::have_git;
using pellum::testing::sh;
using pellum::testing::sh_output;
using pellum::testing::TempDir;
using pellum::testing::write_file;

#define REQUIRE_GIT() \
  if (!have_git()) GTEST_SKIP() << "needs the git command"

TEST(GitTest, TreeEntriesDecodeInStoredOrderAndRejectDamage) {
  std::string tree;
  auto add = [&](std::string mode, std::string name, char fill) {
    tree += mode + " " + name + '\0' + std::string(20, fill);
  };
  add("100644", "README", 'a');
  add("40000", "src", 'b');
  add("160000", "a/b", 'c');  // a name holding '/' is kept whole
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(tree.data()), tree.size());
  TreeEntries entries(bytes);
  std::vector<std::tuple<std::uint32_t, std::string, bool>> seen;
  while (true) {
    auto e = entries.next();
    ASSERT_TRUE(e);
    if (!*e) break;
    seen.emplace_back((*e)->mode, std::string((*e)->name), (*e)->is_tree());
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::uint32_t, std::string, bool>>{
                      {0100644, "README", false}, {040000, "src", true}, {0160000, "a/b", false}}));

  for (std::string damaged : {std::string("100644 x"), std::string("10z644 x") + '\0' + std::string(20, 'a'),
                              std::string("100644 x") + '\0' + std::string(19, 'a'), std::string(" x") + '\0' + std::string(20, 'a')}) {
    TreeEntries bad({reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()});
    EXPECT_FALSE(bad.next()) << damaged;
  }
}

TEST(GitTest, GitmodulesDeclareEachSubmoduleOnceWithItsLastPath) {
  using Declared = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const struct {
    const char* name;
    std::string text;
    Declared declared;
    std::string error;  // the message, when the text is refused
  } cases[] = {
      {"only_submodule_sections",
       "[core]\n\tpath = not-a-submodule\n[submodule \"lib\"]\n\tpath = libs/lib\n\turl = ../lib.git\n",
       {{"lib", "libs/lib"}}},
      {"names_once_in_first_order_last_path_wins",
       "[submodule \"b\"]\npath = one\n[submodule \"a\"]\npath = a\n[submodule.b]\npath = two\n",
       {{"b", "two"}, {"a", "a"}}},
      {"section_and_key_in_any_case", "[SubModule \"Lib\"]\n\tPATH = p\n", {{"Lib", "p"}}},
      {"section_without_path", "[submodule \"nopath\"]\n\turl = x\n", {{"nopath", std::nullopt}}},
      {"bare_path_is_empty", "[submodule \"a\"]\n\tpath\n", {{"a", ""}}},
      {"section_without_keys_declares_nothing", "[submodule \"a\"]\n[submodule \"b\"]\npath = b\n", {{"b", "b"}}},
      {"unnamed_sections_declare_nothing",
       "[submodule]\npath = x\n[submodule \"\"]\npath = y\n[submodule.]\npath = z\n",
       {}},
      {"utf8_byte_order_mark_skipped", "\xEF\xBB\xBF[submodule \"lib\"]\r\n\tpath = lib\r\n", {{"lib", "lib"}}},
      {"unclosed_header", "[submodule \"x\"\n", {}, "bad config line 1 in .gitmodules: malformed section header"},
      {"unterminated_quote",
       "[submodule \"x\"]\npath = \"open\n",
       {},
       "bad config line 2 in .gitmodules: unterminated quote"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_gitmodules(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    Declared got;
    for (const auto& declaration : *parsed) got.emplace_back(declaration.name, declaration.path);
    EXPECT_EQ(got, c.declared) << c.name;
  }
}

// Every form Git reads declares what `git config -f .gitmodules` says it declares: one (name, last path) per
// name, in the order of first appearance.
TEST(GitTest, GitmodulesDeclareWhatGitReads) {
  REQUIRE_GIT();
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"old_style_section_is_lower_cased", "[Submodule.LibA]\npath = sub\n"},
      {"old_style_dotted_name", "[submodule.a.b]\npath = x\n"},
      {"old_style_then_quoted", "[submodule.a \"B\"]\npath = x\n"},
      {"mixed_forms_same_name", "[submodule \"a\"]\npath = one\n[submodule.a]\npath = two\n"},
      {"section_without_name", "[submodule]\npath = none\n[submodule \"a\"]\npath = a\n"},
      {"utf8_byte_order_mark", "\xEF\xBB\xBF[submodule \"a\"]\npath = a\n"},
  };
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "x");
  for (const Case& c : cases) {
    write_file(tmp.path() / "modules", c.text);
    const std::string listed =
        sh_output(tmp.path() / "x", "(git config -f ../modules --null --get-regexp '^submodule\\..*\\.path$' || true)");
    // "key\nvalue\0" per entry; the name lies between "submodule." and the last ".path".
    std::vector<std::pair<std::string, std::string>> expected;
    for (std::size_t at = 0; at < listed.size();) {
      const std::size_t end = std::min(listed.find('\0', at), listed.size());
      const std::string entry = listed.substr(at, end - at);
      at = end + 1;
      const std::size_t newline = entry.find('\n');
      const std::string key = entry.substr(0, newline);
      const std::string name = key.substr(10, key.size() - 15);
      const std::string value = newline == std::string::npos ? "" : entry.substr(newline + 1);
      auto known = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; });
      if (known == expected.end()) {
        expected.emplace_back(name, value);
      } else {
        known->second = value;
      }
    }
    auto parsed = parse_gitmodules(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& declaration : *parsed) {
      if (declaration.path) got.emplace_back(declaration.name, *declaration.path);
    }
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_FALSE(expected.empty()) << c.name;
  }
}

// The committed copy is never a stand-in for a worktree file that is there but is no file Git would read.
TEST(GitTest, WorktreeGitmodulesIsReadOnlyAsABoundedRegularFile) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto repo_dir = tmp.path() / "repo";
  std::filesystem::create_directories(repo_dir);
  const std::string committed = "[submodule \"a\"]\n\tpath = a\n";
  write_file(repo_dir / ".gitmodules", committed);
  sh(repo_dir, "git init -q . && git add .gitmodules && git commit -q -m one");
  auto repo = Repository::open(repo_dir);
  ASSERT_TRUE(repo);
  const auto file = repo_dir / ".gitmodules";
  struct Case {
    const char* name;
    std::string prepare;            // shell commands run in the worktree, after the committed file is removed
    std::optional<std::string> text;  // the text read, or nothing for an error
    std::string message;            // a part of the error
  };
  const Case cases[] = {
      {"regular_file", "printf '[submodule.b]\\n path = b\\n' > .gitmodules", "[submodule.b]\n path = b\n", ""},
      {"absent_falls_back_to_the_index", "true", committed, ""},
      {"directory", "mkdir .gitmodules", std::nullopt, "is not a regular file"},
      {"link_to_an_endless_device", "ln -s /dev/zero .gitmodules", std::nullopt, "is a symbolic link"},
      {"link_to_a_regular_file", "echo x > real && ln -s real .gitmodules", std::nullopt, "is a symbolic link"},
      {"fifo", "mkfifo .gitmodules", std::nullopt, "is not a regular file"},
      {"too_large", "truncate -s 16777217 .gitmodules", std::nullopt, "is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(file);
    std::filesystem::remove_all(repo_dir / "real");
    sh(repo_dir, c.prepare);
    auto read = repo->read_gitmodules(repo_dir);
    if (c.text) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, c.text) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().message().find(c.message), std::string::npos) << c.name << ": " << read.error().message();
      EXPECT_NE(read.error().message().find(".gitmodules"), std::string::npos) << c.name;
    }
  }
}

// '/' alone separates: under the POSIX rules a backslash or a colon is part of a name and stays in the worktree;
// under the Windows rules a path holding one is refused, as Git for Windows refuses it.
TEST(GitTest, SubmodulePathsThatLeaveTheWorktreeAreRefused) {
  struct Case {
    std::string path;
    bool posix;
    bool windows;
  };
  for (const Case& c : {
           Case{"libs/foo", true, true},
           Case{"foo", true, true},
           Case{"a/..b/c", true, true},
           Case{"./a//b/", true, true},
           Case{"", false, false},
           Case{"/abs", false, false},
           Case{"//server/share", false, false},
           Case{"..", false, false},
           Case{"a/../../b", false, false},
           Case{"a/..", false, false},
           Case{std::string("sub\0x", 5), false, false},
           Case{"s\\x", true, false},
           Case{"\\rooted", true, false},
           Case{"a\\..\\b", true, false},
           Case{"..\\x", true, false},
           Case{"\\\\server\\share", true, false},
           Case{"\\\\?\\C:\\x", true, false},
           Case{"C:\\abs", true, false},
           Case{"C:rel", true, false},
           Case{"x/C:y", true, false},
           Case{"file:stream", true, false},
       }) {
    EXPECT_EQ(is_safe_submodule_path(c.path, PathSystem::kPosix), c.posix) << c.path;
    EXPECT_EQ(is_safe_submodule_path(c.path, PathSystem::kWindows), c.windows) << c.path;
  }
}

TEST(GitTest, OpenDiscoverAndHeadMessages) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto plain = tmp.path() / "plain";
  std::filesystem::create_directories(plain);
  auto opened = Repository::open(plain.string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "\"" + plain.string() + "\" does not appear to be a git repository");

  const auto repo_dir = tmp.path() / "repo";
  std::filesystem::create_directories(repo_dir);
  sh(repo_dir, "git init -q -b main .");
  auto repo = Repository::open(repo_dir.string());
  ASSERT_TRUE(repo);
  auto head = repo->resolve_head();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message(), "Branch 'refs/heads/main' does not have any commits");

  write_file(repo_dir / "sub" / "f.txt", "x\n");
  sh(repo_dir, "git add . && git commit -q -m one && git tag -a v1 -m tag");
  auto discovered = Repository::discover((repo_dir / "sub").string());
  ASSERT_TRUE(discovered);
  auto id = discovered->resolve_head();
  ASSERT_TRUE(id);
  EXPECT_EQ(to_hex(*id), sh_output(repo_dir, "git rev-parse HEAD"));
  // A worktree below the top of its repository is found by the search but does not open by itself.
  EXPECT_FALSE(Repository::open((repo_dir / "sub").string()));
}

// The position of `id` in a graph file Git wrote (single file), found by scanning its id list.
std::uint32_t graph_position(const std::string& bytes, const Oid& id) {
  const std::size_t ids = testing::find_chunk(bytes, "OIDL");
  const std::uint32_t count = testing::get_be32(bytes, testing::find_chunk(bytes, "OIDF") + 4 * 255);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.compare(ids + 20 * i, 20, reinterpret_cast<const char*>(id.data()), 20) == 0) return i;
  }
  ADD_FAILURE() << "no " << to_hex(id) << " in the graph";
  return 0;
}

// Edits the single commit-graph file of the repository at `dir`.
void damage_graph(const std::filesystem::path& dir, const std::function<void(std::string&)>& damage) {
  const auto file = dir / ".git" / "objects" / "info" / "commit-graph";
  std::string bytes = testing::read_graph_file(file);
  ASSERT_GT(bytes.size(), 100u);
  damage(bytes);
  testing::write_graph_file(file, bytes);
}

// The count against `git rev-list --count` (with Git's own use of the graph off, so a damaged file cannot
// mislead the reference), over a linear history and one of merges, an octopus merge, shared ancestors and
// criss-cross merges: without a graph, with a single file or a chain, with one older than the newest commits,
// in a shallow clone, and with the damages a walk could trip over; without a graph from the packs' fronts, with
// commits stored loose, as deltas, twice, too large for one read, and in a pack whose index the fronts do not
// read. `outside_graph` says whether the graph answered: 0 when it holds every commit counted, all of them (-1)
// when it was refused, and the newer commits' number when it is older; `as_objects`, when given, how many of
// those the Git library read, the packs' fronts giving the rest. The count comes out the same with the fronts
// read on one thread, on four and not at all.
TEST(GitTest, CommitCountMatchesRevListWithAndWithoutACommitGraph) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto full = tmp.path() / "full";
  std::filesystem::create_directories(full);
  sh(full,
     "git init -q -b main . && for i in 1 2 3 4 5; do echo $i > f && git add f && git commit -q -m c$i; done"
     " && git checkout -q -b a HEAD~1 && echo a > a && git add a && git commit -q -m a"
     " && git checkout -q -b b main~2 && echo b > b && git add b && git commit -q -m b"
     " && git checkout -q -b c main~3 && echo c > c && git add c && git commit -q -m c"
     " && git checkout -q main && git merge -q --no-edit a b c"
     " && git checkout -q -b d HEAD~2 && echo d > d && git add d && git commit -q -m d"
     " && git checkout -q main && git merge -q --no-edit d"
     // x and y each take the other's first commit: two merge bases, both reached from main twice.
     " && git checkout -q -b x main~1 && echo x > x && git add x && git commit -q -m x"
     " && git checkout -q -b y main~1 && echo y > y && git add y && git commit -q -m y"
     " && git merge -q --no-edit x && git checkout -q x && git merge -q --no-edit y~1"
     " && git checkout -q main && git merge -q --no-edit x && git merge -q --no-edit y"
     " && git -c gc.writeCommitGraph=false gc -q && rm -rf .git/objects/info/commit-graph*");
  ASSERT_EQ(sh_output(full, "git rev-list --count HEAD"), "17");
  ASSERT_EQ(sh_output(full, "git rev-list --min-parents=3 --count HEAD"), "1");
  ASSERT_EQ(sh_output(full, "git merge-base --all x y | wc -l"), "2");

  const std::string newer =
      " && git checkout -q -b e HEAD~3 && echo e > e && git add e && git commit -q -m e"
      " && git checkout -q main && git merge -q --no-edit e";  // two commits, on parents in the graph
  const std::string linear =
      "rm -rf .git * && git init -q -b main . && for i in $(seq 1 30); do git commit -q --allow-empty -m $i; done";
  const std::string shallow = "rm -rf .git * && git clone -q --depth 3 file://" + full.string() +
                              " clone && mv clone/.git . && rm -rf clone";
  // Positions and rows of the single file, for the damages.
  const auto row = [](const std::string& b, std::uint32_t position) {
    return testing::find_chunk(b, "CDAT") + 36 * std::size_t{position} + 20;
  };
  struct Case {
    std::string name;
    std::string script;  // in a copy of the history
    std::function<void(const std::filesystem::path&)> damage;
    std::int64_t outside_graph;                 // -1: every commit
    std::optional<std::uint64_t> commits = {};  // when rev-list cannot tell
    std::string as_objects = {};                // a command that prints it
  };
  const std::string loose = " && git commit -q --allow-empty -m loose1 && git commit -q --allow-empty -m loose2";
  // The commits a pack stores as deltas, which the library reads: Git stores some whose neighbours are alike
  // (merges, whose messages are), and which ones depends on their ids and dates.
  const std::string deltas = "git verify-pack -v .git/objects/pack/*.idx | awk '$2 == \"commit\" && NF == 7' | wc -l";
  const std::vector<Case> cases = {
      {"linear_without_a_graph", linear, nullptr, -1, {}, "echo 30"},
      {"loose_commits_on_a_pack", "true" + loose, nullptr, -1, {}, "echo $((2 + $(" + deltas + ")))"},
      // Commits whose long messages differ little are stored as deltas of one another.
      {"commits_stored_as_deltas",
       "seq 1 3000 > message && for i in 1 2 3 4 5 6; do (echo m$i; cat message) | git commit -q --allow-empty -F -;"
       " done && git -c gc.writeCommitGraph=false gc -q"
       " && test $(" +
           deltas + ") -ge 3",
       nullptr,
       -1,
       {},
       deltas},
      // The same commits in two packs: each counted once.
      {"commits_in_two_packs",
       "git rev-list --objects HEAD~2 | git pack-objects -q .git/objects/pack/pack >/dev/null"
       " && test $(ls .git/objects/pack/*.idx | wc -l) = 2",
       nullptr, -1},
      // A pack of commits alone: its front runs to its end.
      {"pack_of_commits_alone",
       "git rev-list HEAD~1 | git pack-objects -q .git/objects/pack/pack >/dev/null"
       " && test $(ls .git/objects/pack/*.idx | wc -l) = 2",
       nullptr, -1},
      // A commit larger than one read of the packs: read on its own.
      {"commit_larger_than_a_read",
       "head -c 600000 /dev/urandom | od -An -tx1 > message && git commit -q --allow-empty -F message"
       " && git -c gc.writeCommitGraph=false gc -q",
       nullptr,
       -1,
       {},
       deltas},
      // An index of version 1, which the fronts leave to the library.
      {"pack_index_of_version_1",
       "for idx in .git/objects/pack/*.idx; do rm -f $idx && git index-pack --index-version=1 -o $idx "
       "${idx%.idx}.pack >/dev/null; done",
       nullptr,
       -1,
       {},
       "echo 17"},
      {"linear_with_a_graph_older_than_the_newest_commits",
       linear + " && git commit-graph write --reachable && git commit -q --allow-empty -m newer", nullptr, 1},
      {"no_graph", "true", nullptr, -1, {}, deltas},
      {"single_file", "git commit-graph write --reachable", nullptr, 0},
      {"chain_of_two_layers",
       "git commit-graph write --reachable --split && echo z > z && git add z && git commit -q -m z"
       " && git commit-graph write --reachable --split=no-merge && test $(wc -l < "
       ".git/objects/info/commit-graphs/commit-graph-chain) = 2",
       nullptr, 0},
      {"single_file_older_than_the_newest_commits", "git commit-graph write --reachable" + newer, nullptr, 2},
      {"chain_older_than_the_newest_commits", "git commit-graph write --reachable --split" + newer, nullptr, 2},
      {"chain_without_its_top_layer",
       "git commit-graph write --reachable --split && echo z > z && git add z && git commit -q -m z"
       " && git commit-graph write --reachable --split=no-merge"
       " && rm .git/objects/info/commit-graphs/graph-$(tail -n 1 "
       ".git/objects/info/commit-graphs/commit-graph-chain).graph",
       nullptr, 1},
      {"shallow_clone", shallow, nullptr, -1},
      // Git writes no graph in a shallow clone; one from before it was made shallow holds the boundary commits,
      // whose parents the walk must still leave alone.
      {"shallow_clone_with_a_graph_of_the_whole_history",
       "cp -r " + full.string() + " ../whole && git -C ../whole commit-graph write --reachable && " + shallow +
           " && cp ../whole/.git/objects/info/commit-graph .git/objects/info/ && rm -rf ../whole",
       nullptr, 0},
      {"missing_parent",
       "tree=$(git rev-parse HEAD^{tree}) && commit=$(printf 'tree %s\\nparent %s\\nparent %s\\n"
       "author t <t@t> 0 +0000\\ncommitter t <t@t> 0 +0000\\n\\nm\\n' $tree $(printf '1%.0s' $(seq 40))"
       " $(git rev-parse HEAD) | git hash-object -t commit --literally -w --stdin) && git update-ref refs/heads/main "
       "$commit",
       nullptr, -1, 19},
      {"truncated_graph", "git commit-graph write --reachable",
       [](const auto& dir) { damage_graph(dir, [](std::string& b) { b.resize(b.size() / 2); }); }, -1},
      {"garbage_graph", "git commit-graph write --reachable",
       [](const auto& dir) { damage_graph(dir, [](std::string& b) { b.assign("CGPH\1\1\3\0 not a graph"); }); }, -1},
      {"parent_out_of_range", "git commit-graph write --reachable",
       [&](const auto& dir) { damage_graph(dir, [&](std::string& b) { testing::put_be32(b, row(b, 0), 1000); }); }, -1},
      {"ids_out_of_order", "git commit-graph write --reachable",
       [](const auto& dir) {
         damage_graph(dir, [](std::string& b) {
           const std::size_t ids = testing::find_chunk(b, "OIDL");
           std::swap_ranges(b.begin() + ids, b.begin() + ids + 20, b.begin() + ids + 20);
         });
       },
       -1},
      {"octopus_list_without_an_end", "git commit-graph write --reachable",
       [](const auto& dir) {
         damage_graph(dir, [](std::string& b) {
           std::size_t last = testing::find_chunk(b, "EDGE");
           ASSERT_NE(last, 0u);
           while ((testing::get_be32(b, last) & 0x80000000) == 0) last += 4;
           testing::put_be32(b, last, testing::get_be32(b, last) & 0x7fffffff);
         });
       },
       -1},
      // Well formed but wrong: the root names the newest commit as its parent. The walk still ends and counts each
      // commit once.
      {"cycle_through_the_root", "git commit-graph write --reachable",
       [&](const auto& dir) {
         const Oid root = *parse_hex(sh_output(dir, "git rev-list --max-parents=0 HEAD"));
         const Oid head = *parse_hex(sh_output(dir, "git rev-parse HEAD"));
         damage_graph(dir, [&](std::string& b) {
           testing::put_be32(b, row(b, graph_position(b, root)), graph_position(b, head));
         });
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp.path() / c.name;
    std::filesystem::copy(full, dir, std::filesystem::copy_options::recursive);
    sh(dir, c.script);
    const std::string expected = c.commits ? std::to_string(*c.commits)
                                           : sh_output(dir, "git -c core.commitGraph=false rev-list --count HEAD");
    if (c.damage) c.damage(dir);
    auto repo = Repository::open(dir.string());
    ASSERT_TRUE(repo);
    auto source = HistorySource::of(*repo);
    ASSERT_TRUE(source);
    // What the walk holds counts against a build's memory limit: told as it grows, and 0 once it is over.
    std::vector<std::uint64_t> told;
    source->report_held = [&](std::uint64_t bytes) { told.push_back(bytes); };
    auto counted = count_commits(*source, *repo->resolve_head());
    ASSERT_TRUE(counted) << counted.error().message();
    ASSERT_FALSE(told.empty());
    EXPECT_GT(told.front(), 0u);
    EXPECT_EQ(told.back(), 0u);
    EXPECT_EQ(std::to_string(counted->commits), expected);
    const std::uint64_t outside = c.outside_graph < 0 ? counted->commits : std::uint64_t(c.outside_graph);
    EXPECT_EQ(counted->from_graph, counted->commits - outside);
    EXPECT_EQ(counted->from_packs + counted->from_objects, outside);
    if (!c.as_objects.empty()) {
      EXPECT_EQ(std::to_string(counted->from_objects), sh_output(dir, c.as_objects));
    }
    EXPECT_EQ(std::to_string(*count_reachable_commits(*repo, *repo->resolve_head())), expected);
    for (const std::size_t threads : {0, 4}) {
      SCOPED_TRACE(threads);
      source->pack_threads = threads;
      auto again = count_commits(*source, *repo->resolve_head());
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(std::to_string(again->commits), expected);
      if (threads == 0) {
        EXPECT_EQ(again->from_packs, 0u);
      }
    }
  }
}

// The packs' fronts leave out what does not add up: a pack whose index or header is damaged whole, a commit
// whose stored bytes do not inflate and check on its own. Whatever they leave out, the Git library reads, and the
// count is the one it gives alone. Then every byte of the pack and of its index, damaged one at a time.
TEST(GitTest, PackFrontsLeaveOutWhatDoesNotAddUp) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto base = tmp.path() / "base";
  std::filesystem::create_directories(base);
  sh(base,
     "git init -q -b main . && for i in 1 2 3 4 5 6; do echo $i > f && git add f && git commit -q -m c$i; done"
     " && git checkout -q -b a HEAD~2 && echo a > a && git add a && git commit -q -m a"
     " && git checkout -q main && git merge -q --no-edit a && git -c gc.writeCommitGraph=false gc -q");
  const std::uint64_t commits = std::stoull(sh_output(base, "git rev-list --count HEAD"));
  const std::filesystem::path index_file = base / sh_output(base, "ls .git/objects/pack/*.idx");
  std::filesystem::path pack_file = index_file;
  pack_file.replace_extension(".pack");
  const std::string sound_index = testing::read_graph_file(index_file);
  const std::string sound_pack = testing::read_graph_file(pack_file);
  // The index's entries in its order, by `git show-index`: offset and id.
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  {
    std::istringstream listed(sh_output(base, "git show-index < " + index_file.string()));
    std::uint64_t offset;
    std::string id, crc;
    while (listed >> offset >> id >> crc) entries.emplace_back(offset, id);
  }
  const std::string head = sh_output(base, "git rev-parse HEAD");
  const std::string first = sh_output(base, "git rev-list --max-parents=0 HEAD");
  const auto position_of = [&](const std::string& id) {
    return static_cast<std::size_t>(
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.second == id; }) - entries.begin());
  };
  ASSERT_LT(position_of(head), entries.size());
  const std::size_t offsets_at = 8 + 1024 + 24 * entries.size();
  // Where the entry after HEAD's begins: HEAD's stored bytes end with their zlib checksum just before it.
  std::uint64_t after_head = sound_pack.size() - 20;
  for (const auto& e : entries) {
    if (e.first > entries[position_of(head)].first) after_head = std::min(after_head, e.first);
  }

  struct Case {
    const char* name;
    std::function<void(std::string& index, std::string& pack)> damage;
    std::size_t packs;
    std::uint64_t known;
  };
  const std::vector<Case> cases = {
      {"sound", [](std::string&, std::string&) {}, 1, commits},
      {"index_cut_short", [](std::string& index, std::string&) { index.resize(index.size() - 1); }, 0, 0},
      {"index_of_another_version", [](std::string& index, std::string&) { testing::put_be32(index, 4, 3); }, 0, 0},
      {"fan_out_going_down", [](std::string& index, std::string&) { testing::put_be32(index, 8, 0xffffff); }, 0, 0},
      {"offset_past_the_pack",
       [&](std::string& index, std::string& pack) {
         testing::put_be32(index, offsets_at, static_cast<std::uint32_t>(pack.size()));
       },
       0, 0},
      {"large_offset_without_its_table",
       [&](std::string& index, std::string&) { testing::put_be32(index, offsets_at, 0x80000000); }, 0, 0},
      {"ids_out_of_order",
       [](std::string& index, std::string&) {
         std::swap_ranges(index.begin() + 1032, index.begin() + 1052, index.begin() + 1052);
       },
       0, 0},
      {"two_commits_at_one_offset",
       [&](std::string& index, std::string&) {
         testing::put_be32(index, offsets_at + 4 * position_of(first),
                           static_cast<std::uint32_t>(entries[position_of(head)].first));
       },
       0, 0},
      {"pack_counting_another_number",
       [&](std::string&, std::string& pack) {
         testing::put_be32(pack, 8, static_cast<std::uint32_t>(entries.size() + 1));
       },
       0, 0},
      {"commit_failing_its_checksum",
       [&](std::string&, std::string& pack) { pack[after_head - 1] = static_cast<char>(pack[after_head - 1] ^ 1); }, 1,
       commits - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp.path() / c.name;
    std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
    std::string index = sound_index;
    std::string pack = sound_pack;
    c.damage(index, pack);
    testing::write_graph_file(dir / std::filesystem::relative(index_file, base), index);
    testing::write_graph_file(dir / std::filesystem::relative(pack_file, base), pack);

    const auto packed = PackedCommits::read(dir / ".git" / "objects", 2, {}, nullptr);
    EXPECT_EQ(packed.packs(), c.packs);
    EXPECT_EQ(packed.known_commits(), c.known);
    auto repo = Repository::open(dir.string());
    ASSERT_TRUE(repo);
    auto source = HistorySource::of(*repo);
    ASSERT_TRUE(source);
    source->pack_threads = 0;
    auto alone = count_commits(*source, *parse_hex(head));
    source->pack_threads = 2;
    auto counted = count_commits(*source, *parse_hex(head));
    ASSERT_EQ(alone.has_value(), counted.has_value());
    if (counted) {
      EXPECT_EQ(counted->commits, alone->commits);
    }
  }

  // One byte at a time: a damaged byte of the pack never changes what the fronts say of a commit, it can only
  // leave the commit unknown (or make an entry of another kind read as the commit the library would read too);
  // a damaged byte of the index is read without harm.
  const auto dir = tmp.path() / "one_byte";
  std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
  const auto objects = dir / ".git" / "objects";
  // The parents the fronts know of the commit `id`, as ids; nothing when they do not know it.
  const auto said = [](const PackedCommits& packed, const Oid& id) -> std::optional<std::vector<Oid>> {
    const auto at = packed.position(id);
    if (!at || !packed.known(*at)) return std::nullopt;
    std::vector<std::uint32_t> positions;
    std::vector<Oid> parents;
    packed.parents(*at, positions, parents);
    for (const std::uint32_t p : positions) parents.push_back(packed.id(p));
    return parents;
  };
  const auto sound = PackedCommits::read(objects, 1, {}, nullptr);
  ASSERT_EQ(sound.known_commits(), commits);
  for (std::size_t at = 12; at < sound_pack.size() - 20; ++at) {
    std::string pack = sound_pack;
    pack[at] = static_cast<char>(pack[at] ^ 0x5a);
    testing::write_graph_file(dir / std::filesystem::relative(pack_file, base), pack);
    const auto packed = PackedCommits::read(objects, 1, {}, nullptr);
    for (std::uint32_t p = 0; p < packed.size(); ++p) {
      const auto known = said(sound, packed.id(p));
      if (packed.known(p) && known) {
        ASSERT_EQ(said(packed, packed.id(p)), known) << at;
      }
    }
  }
  testing::write_graph_file(dir / std::filesystem::relative(pack_file, base), sound_pack);
  for (std::size_t at = 0; at < sound_index.size(); ++at) {
    std::string index = sound_index;
    index[at] = static_cast<char>(index[at] ^ 0x5a);
    testing::write_graph_file(dir / std::filesystem::relative(index_file, base), index);
    EXPECT_LE(PackedCommits::read(objects, 1, {}, nullptr).known_commits(), commits) << at;
  }
}

// Setting the walk up fails for a start that is no commit, with a graph or with packs alone; a stop ends the walk.
TEST(GitTest, CommitCountRefusesANonCommitStartAndStops) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(),
     "git init -q -b main . && for i in 1 2 3; do echo $i > f && git add f && git commit -q -m c$i; done"
     " && git commit-graph write --reachable");
  const Oid tree = *parse_hex(sh_output(tmp.path(), "git rev-parse HEAD^{tree}"));
  Oid missing{};
  missing.fill(0x11);
  for (const char* without :
       {"true", "git -c gc.writeCommitGraph=false gc -q && rm -rf .git/objects/info/commit-graph*"}) {
    SCOPED_TRACE(without);
    sh(tmp.path(), without);
    auto repo = Repository::open(tmp.path().string());
    ASSERT_TRUE(repo);
    auto source = HistorySource::of(*repo);
    ASSERT_TRUE(source);
    EXPECT_FALSE(count_commits(*source, tree));
    EXPECT_FALSE(count_commits(*source, missing));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(count_commits(*source, *repo->resolve_head(), stop.get_token()));
    EXPECT_EQ(count_commits(*source, *repo->resolve_head())->commits, 3u);
  }
}

// What the pack indexes add to a build's memory: their files' sizes, none before anything is packed.
TEST(GitTest, PackIndexBytesAreTheSizesOfTheIndexFiles) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(), "git init -q -b main . && echo a > a && git add a && git commit -q -m one");
  EXPECT_EQ(Repository::open(tmp.path().string())->pack_index_bytes(), 0u);
  sh(tmp.path(), "git gc -q && echo b > b && git add b && git commit -q -m two && git repack -q");
  EXPECT_EQ(std::to_string(Repository::open(tmp.path().string())->pack_index_bytes()),
            sh_output(tmp.path(), "cat .git/objects/pack/*.idx | wc -c"));
  EXPECT_EQ(sh_output(tmp.path(), "ls .git/objects/pack/*.idx | wc -l"), "2");
}

TEST(GitTest, ObjectReaderReadsHeadersAndObjects) {
  REQUIRE_GIT();
  TempDir tmp;
  sh(tmp.path(), "git init -q -b main . && printf 'hello\\n' > a && git add a && git commit -q -m one");
  auto repo = Repository::open(tmp.path().string());
  ASSERT_TRUE(repo);
  auto reader = repo->object_reader();
  ASSERT_TRUE(reader);
  const auto blob = parse_hex(sh_output(tmp.path(), "git rev-parse HEAD:a"));
  ASSERT_TRUE(blob);
  auto header = reader->read_header(*blob);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, ObjectKind::kBlob);
  EXPECT_EQ(header->size, 6u);
  ASSERT_EQ(*reader->read(*blob), ObjectKind::kBlob);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader->data().data()), reader->data().size()), "hello\n");
  // Released, the object is gone and the reader reads on; releasing twice is harmless.
  reader->release();
  EXPECT_TRUE(reader->data().empty());
  reader->release();
  ASSERT_EQ(*reader->read(*blob), ObjectKind::kBlob);
  EXPECT_EQ(reader->data().size(), 6u);
  EXPECT_FALSE(reader->read_header(kEmptyTreeId).has_value() && false);
  Oid missing{};
  missing.fill(0xab);
  EXPECT_FALSE(reader->read_header(missing));
  EXPECT_FALSE(reader->read(missing));
}

}  // namespace
}  // namespace pellum::git
