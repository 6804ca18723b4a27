/*
 * Tests the git config reader on fixed rows and, where a git binary can be run, against git
 * itself: each accepted text must also be listed the same by git config --list --null, and each
 * refused text must make git fail on the same line. as_git_lists turns parsed entries into git's
 * listing so both outputs compare byte for byte; git_reads writes the text into a scratch
 * directory and captures git's output or error.
 */
#include "git_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "scratch_dir.h"

namespace common::git_config {

// Prints an Entry as a tuple of all its fields so an EXPECT_EQ mismatch shows each one; it lives
// in Entry's own namespace so gtest finds it by argument-dependent lookup.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << ::testing::PrintToString(std::tie(e.section, e.subsection, e.key, e.value, e.line));
}

namespace {

// Short name for rows whose subsection or value is absent.
constexpr std::nullopt_t kNone = std::nullopt;

// The entries as `git config --list --null` prints them: "name\nvalue\0", or "name\0" for a bare key.
std::string as_git_lists(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    // The name is section, then .subsection if any, then the key; a key before any section has an
    // empty section and so no leading dot.
    std::string name = e.section;
    if (e.subsection) name += "." + *e.subsection;
    if (!name.empty()) name += ".";
    out += name + e.key;
    if (e.value) out += "\n" + *e.value;
    out += '\0';
  }
  return out;
}

struct GitRead {
  // Whether git exited with status 0.
  bool ok;
  std::string listed;  // --list --null when it read the text, its message otherwise
};

// What the git command reads from `text`, the reference for the format; nothing where it cannot be run.
std::optional<GitRead> git_reads(std::string_view text) {
#ifdef _WIN32
  (void)text;
  return std::nullopt;  // the Windows build's tests run under Wine, where the host's git cannot be started
#else
  // Checked once per process; without git each row checks only its own entries.
  static const bool found = std::system("git --version >/dev/null 2>&1") == 0;
  if (!found) return std::nullopt;
  testing::ScratchDir dir;
  // Written in binary mode so the CRLF rows reach git byte for byte.
  std::ofstream(dir.path() / "config", std::ios::binary) << text;
  // On failure git's stderr is copied into out and the shell exits 1, so listed holds the error
  // text whenever ok is false.
  const std::string command = "cd '" + dir.path().string() +
                              "' && git config -f config --null --list >out 2>err || { cat err >out; exit 1; }";
  // std::system returns the shell's status, 0 only when git config succeeded.
  const bool ok = std::system(command.c_str()) == 0;
  std::ifstream out(dir.path() / "out", std::ios::binary);
  return GitRead{ok, std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>())};
#endif
}

// Each row is read the same by git, when it can be run: these rows pin Git's reading, not only ours.
TEST(GitConfigTest, ReadsEveryKeyAsGitDoes) {
  const struct {
    const char* name;
    std::string_view text;
    std::vector<Entry> entries;  // section, subsection, key, value, line
  } cases[] = {
      {"empty_text", "", {}},
      {"comments_and_blank_lines", "# one\n\n  ; two\n[a]\n\t# three\n", {}},
      {"section_and_key_lower_cased_value_kept",
       "[Core]\n\tHooksPath = ~/Hooks\n[user]\nname = A B\n",
       {{"core", kNone, "hookspath", "~/Hooks", 2}, {"user", kNone, "name", "A B", 4}}},
      {"quoted_subsection_keeps_case",
       "[includeIf \"gitdir:~/Work/\"]\n\tpath = w.inc\n",
       {{"includeif", "gitdir:~/Work/", "path", "w.inc", 2}}},
      {"backslash_in_subsection_takes_next_character",
       "[a \"q \\\"x\\\" \\\\ \\n\"]\nk = 1\n",
       {{"a", "q \"x\" \\ n", "k", "1", 2}}},
      {"empty_quoted_subsection", "[a \"\"]\nk = 1\n", {{"a", "", "k", "1", 2}}},
      {"old_dotted_form_lower_cased", "[Submodule.LibA]\npath = x\n", {{"submodule", "liba", "path", "x", 2}}},
      {"old_dotted_form_cut_at_first_dot", "[a.B.c]\nk = 1\n", {{"a", "b.c", "k", "1", 2}}},
      {"old_dotted_form_then_quoted", "[a.B \"C\"]\nk = 1\n", {{"a", "b.C", "k", "1", 2}}},
      {"key_before_any_section", "k = 1\n[a]\nk = 2\n", {{"", kNone, "k", "1", 1}, {"a", kNone, "k", "2", 3}}},
      {"bare_key_and_empty_values",
       "[core]\n  bare\n  empty =\n  spaced =   \n",
       {{"core", kNone, "bare", kNone, 2}, {"core", kNone, "empty", "", 3}, {"core", kNone, "spaced", "", 4}}},
      {"key_of_letters_digits_and_dashes", "[a]\n\tMy-Key2 = y\n", {{"a", kNone, "my-key2", "y", 2}}},
      {"key_on_the_header_line", "[a] k = v\n", {{"a", kNone, "k", "v", 1}}},
      {"headers_on_one_line", "[a] [b \"c\"]k=v # note\n", {{"b", "c", "k", "v", 1}}},
      {"comment_after_header", "[a] ; note\n  k = v\n", {{"a", kNone, "k", "v", 2}}},
      {"inline_comments",
       "[a]\nk = v # c\nj = v;c\nq = \"a # b ; c\" # d\n",
       {{"a", kNone, "k", "v", 2}, {"a", kNone, "j", "v", 3}, {"a", kNone, "q", "a # b ; c", 4}}},
      {"white_space_dropped_at_ends_kept_between", "[a]\nk =   one  two   \n", {{"a", kNone, "k", "one  two", 2}}},
      {"quotes_keep_white_space_and_join_parts",
       "[a]\nk = \"  padded  \"\nj = a\" b \"c\n",
       {{"a", kNone, "k", "  padded  ", 2}, {"a", kNone, "j", "a b c", 3}}},
      {"escapes",
       "[a]\nk = a\\tb\\nc\\\\d\\\"e\\bf\nq = \"\\\"x\\\"\"\n",
       {{"a", kNone, "k", "a\tb\nc\\d\"e\bf", 2}, {"a", kNone, "q", "\"x\"", 3}}},
      {"continuation_lines",
       "[a]\nk = one \\\n  two\nj = \"x\\\ny\" \\\n\\\nz\nl = 1\n",
       {{"a", kNone, "k", "one   two", 2}, {"a", kNone, "j", "xy z", 4}, {"a", kNone, "l", "1", 8}}},
      {"continued_onto_the_empty_last_line", "[a]\nk = v\\\n", {{"a", kNone, "k", "v", 2}}},
      {"last_line_without_line_end", "[a]\nk = v", {{"a", kNone, "k", "v", 2}}},
      {"crlf_line_ends",
       "[Core]\r\n\tBare\r\n\tk = v \r\n\tq = \"a b\" ; c\r\n[a \"B\"]\r\nk=1\r\n",
       {{"core", kNone, "bare", kNone, 2},
        {"core", kNone, "k", "v", 3},
        {"core", kNone, "q", "a b", 4},
        {"a", "B", "k", "1", 6}}},
      // A reader that stopped here would miss what follows, which git goes on to read.
      {"continuation_before_crlf",
       "[core]\r\n\tk = a\\\r\nb\r\n\thooksPath = h\r\n",
       {{"core", kNone, "k", "ab", 2}, {"core", kNone, "hookspath", "h", 4}}},
      // As PowerShell 5's "Set-Content -Encoding UTF8" writes a file: a reader that refused it would miss it all.
      {"utf8_byte_order_mark_at_the_start",
       "\xEF\xBB\xBF[core]\r\n\thooksPath = h\r\n",
       {{"core", kNone, "hookspath", "h", 2}}},
      {"utf8_byte_order_mark_before_a_key", "\xEF\xBB\xBFk = 1\n", {{"", kNone, "k", "1", 1}}},
  };
  for (const auto& c : cases) {
    auto entries = parse(c.text, "config");
    // A refused row stops the test, naming the row and the reader's message.
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().message();
    EXPECT_EQ(*entries, c.entries) << c.name;
    // Git's reading is compared as listing text, which also tells a bare key from an empty value.
    if (auto git = git_reads(c.text)) {
      // If git refuses a text this reader accepts, git's message is shown.
      EXPECT_TRUE(git->ok) << c.name << ": " << git->listed;
      EXPECT_EQ(as_git_lists(*entries), git->listed) << c.name;
    }
  }
}

// Git refuses each row too, when it can be run, on the same line.
TEST(GitConfigTest, RefusesMalformedLinesNamingSourceAndLine) {
  const struct {
    const char* name;
    std::string_view text;
    std::string message;
  } cases[] = {
      {"header_without_closing_bracket", "[a\n", "bad config line 1 in .git/config: malformed section header"},
      {"header_with_text_after_quote", "[a \"x\" ]\n", "bad config line 1 in .git/config: malformed section header"},
      {"header_with_two_words", "[a b]\n", "bad config line 1 in .git/config: malformed section header"},
      {"header_with_underscore", "[a]\n[a_b]\n", "bad config line 2 in .git/config: malformed section header"},
      {"empty_header", "[]\n", "bad config line 1 in .git/config: malformed section header"},
      {"unterminated_subsection", "[a \"x]\n", "bad config line 1 in .git/config: unterminated section name"},
      {"subsection_ending_in_backslash", "[a \"x\\\n", "bad config line 1 in .git/config: unterminated section name"},
      {"key_with_dot", "[a]\nk.j = 1\n", "bad config line 2 in .git/config: malformed key"},
      {"value_without_key", "[a]\n = 1\n", "bad config line 2 in .git/config: malformed key"},
      {"two_words", "[a]\nk j\n", "bad config line 2 in .git/config: malformed key"},
      {"no_key_after_header", "[a] =1\n", "bad config line 1 in .git/config: malformed key"},
      {"unknown_escape", "[a]\nk = x\\q\n", "bad config line 2 in .git/config: invalid escape"},
      {"unterminated_quote", "[a]\nk = \"open\nj = 1\n", "bad config line 2 in .git/config: unterminated quote"},
      {"unterminated_quote_after_continuation", "[a]\nk = \\\n\"open\n",
       "bad config line 3 in .git/config: unterminated quote"},
      {"lines_after_continuation_counted", "[a]\nk = a\\\nb\n[x y]\n",
       "bad config line 4 in .git/config: malformed section header"},
      {"part_of_a_byte_order_mark", "\xEF\xBB[a]\n", "bad config line 1 in .git/config: malformed key"},
      {"byte_order_mark_twice", "\xEF\xBB\xBF\xEF\xBB\xBF[a]\n", "bad config line 1 in .git/config: malformed key"},
      {"byte_order_mark_after_the_start", "[a]\n\xEF\xBB\xBFk = 1\n",
       "bad config line 2 in .git/config: malformed key"},
  };
  for (const auto& c : cases) {
    auto entries = parse(c.text, ".git/config");
    ASSERT_FALSE(entries) << c.name;
    EXPECT_EQ(entries.error().message(), c.message) << c.name;
    if (auto git = git_reads(c.text)) {
      // Git must refuse the text as well.
      EXPECT_FALSE(git->ok) << c.name;
      // "fatal: bad config line 2 in file config"
      const std::string line = c.message.substr(0, c.message.find(" in "));
      EXPECT_NE(git->listed.find(line + " in file"), std::string::npos) << c.name << ": " << git->listed;
    }
  }
}

}  // namespace
}  // namespace common::git_config
