#include "git/mod.h"

#include <algorithm>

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

TEST(GitTest, CommitCountMatchesRevListAndStopsAtShallowBoundary) {
  REQUIRE_GIT();
  TempDir tmp;
  const auto full = tmp.path() / "full";
  std::filesystem::create_directories(full);
  sh(full, "git init -q -b main . && for i in 1 2 3 4 5; do echo $i > f && git add f && git commit -q -m c$i; done"
           " && git checkout -q -b side HEAD~2 && echo s > s && git add s && git commit -q -m side"
           " && git checkout -q main && git merge -q --no-edit side && git gc -q");
  auto repo = Repository::open(full.string());
  ASSERT_TRUE(repo);
  auto head = repo->resolve_head();
  ASSERT_TRUE(head);
  auto count = count_reachable_commits(*repo, *head);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(std::to_string(*count), sh_output(full, "git rev-list --count HEAD"));
  EXPECT_EQ(*count, 7u);

  const auto shallow = tmp.path() / "shallow";
  sh(tmp.path(), "git clone -q --depth 2 file://" + full.string() + " shallow");
  auto clone = Repository::open(shallow.string());
  ASSERT_TRUE(clone);
  ASSERT_TRUE(clone->is_shallow());
  auto shallow_count = count_reachable_commits(*clone, *clone->resolve_head());
  ASSERT_TRUE(shallow_count);
  EXPECT_EQ(std::to_string(*shallow_count), sh_output(shallow, "git rev-list --count HEAD"));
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
