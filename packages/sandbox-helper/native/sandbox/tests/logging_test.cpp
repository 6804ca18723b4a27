/*
 * Checks how the sandbox's command log is written: truncate_command joins arguments with single
 * spaces and cuts them to 200 bytes, and append_command_log, log_command_success,
 * log_command_failure and debug_log append lines to sandbox_commands.log in the state directory.
 * Most tests run against FakeHost, whose fake file system records each append separately from the
 * file's content, so a test can check both the text and how it was split into writes. On POSIX,
 * one test forks real processes that write through PosixFileSystem and checks that their lines
 * never mix.
 */
#include "win32/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "win32/host_posix.h"
#endif

namespace sandbox {
namespace {

using testing::FakeEnvironment;
using testing::FakeHost;

const std::string kState = "C:\\Users\\u\\.tovel-sandbox";
const std::string kLog = "C:\\Users\\u\\.tovel-sandbox\\sandbox_commands.log";

struct TruncateCase {
  const char* name;
  std::vector<std::string> args;
  std::string logged;
};

// The cut never splits a UTF-8 character. In the last case the arguments join as 150 p's, one
// space and 100 q's, which is 251 bytes; cutting at 200 keeps 150 + 1 + 49.
TEST(TruncateCommandTest, JoinsWithSpacesAndCutsAt200BytesOnACharacterBoundary) {
  const std::string a199(199, 'a');
  const TruncateCase cases[] = {
      {"no_quoting", {"git", "commit", "-m", "a b"}, "git commit -m a b"},
      {"empty_argument_leaves_two_spaces", {"echo", "", "x"}, "echo  x"},
      {"single", {"cmd"}, "cmd"},
      {"ascii_250_keeps_200", {std::string(250, 'x')}, std::string(200, 'x')},
      {"exactly_200", {std::string(200, 'y')}, std::string(200, 'y')},
      // "é" is two bytes: bytes 200 and 201 belong to it, so the cut falls before it.
      {"two_byte_character_across_the_cut", {a199 + "\xC3\xA9" + "zz"}, a199},
      // A character ending exactly at byte 200 stays whole.
      {"two_byte_character_ending_at_the_cut", {std::string(198, 'a') + "\xC3\xA9" + "zz"},
       std::string(198, 'a') + "\xC3\xA9"},
      // A four-byte character over bytes 198 to 201 is dropped whole.
      {"four_byte_character_across_the_cut", {std::string(197, 'a') + "\xF0\x9F\x98\x80" + "z"},
       std::string(197, 'a')},
      {"cut_inside_joined_arguments", {std::string(150, 'p'), std::string(100, 'q')},
       std::string(150, 'p') + " " + std::string(49, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_command(c.args), c.logged) << c.name;
}

TEST(CommandLogTest, OutcomeLinesAndEachLineInOneWrite) {
  FakeHost h;
  h.fs.add_dir(kState);
  const std::vector<std::string> cmd = {"git", "commit", "-m", "a b"};
  append_command_log("START: " + truncate_command(cmd), kState, h.host);
  log_command_success(cmd, kState, h.host);
  log_command_failure(cmd, "exit code -1", kState, h.host);
  log_command_failure(cmd, "exit code -1073741819", kState, h.host);

  // A success line is "SUCCESS: " plus the truncated command. A failure line adds the reason in
  // parentheses, passed through unchanged, including negative exit codes.
  EXPECT_EQ(h.fs.content(kLog),
            "START: git commit -m a b\n"
            "SUCCESS: git commit -m a b\n"
            "FAILURE: git commit -m a b (exit code -1)\n"
            "FAILURE: git commit -m a b (exit code -1073741819)\n");
  // Concurrent launches can only interleave whole appends: every line must arrive with its line feed.
  ASSERT_EQ(h.fs.appends().size(), 4u);
  // The only line feed in each append must be its last byte, so a single write holds one whole
  // line.
  for (const auto& [path, bytes] : h.fs.appends()) {
    EXPECT_EQ(path, kLog);
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << bytes;
  }
}

// An argument can hold any character: none may end the line early and write a record of its own.
TEST(CommandLogTest, ArgumentsCannotWriteLinesOfTheirOwn) {
  FakeHost h;
  h.fs.add_dir(kState);
  const std::vector<std::string> cmd = {
      "echo", "x\nSUCCESS: rm -rf C:\\w", "a\rb", std::string("n\0t", 3), "\x1B[2Jdel\x7F", "tab\tkept?"};
  append_command_log("START: " + truncate_command(cmd), kState, h.host);
  log_command_failure(cmd, "exit code 1", kState, h.host);
  debug_log("not in the log", kState, h.host);
  h.env.set("SBX_DEBUG", "1");
  debug_log("Not following C:\\w\\.git: \\\\h\\s\nSUCCESS: x", kState, h.host);
  // Control bytes are written as \xHH with uppercase hex: line feed, carriage return, NUL, ESC,
  // tab and DEL all become escapes. Printable text after them, such as "[2J", and backslashes are
  // kept as they are. The first debug_log wrote nothing because SBX_DEBUG was not yet set.
  const std::string escaped = "echo x\\x0ASUCCESS: rm -rf C:\\w a\\x0Db n\\x00t \\x1B[2Jdel\\x7F tab\\x09kept?";
  EXPECT_EQ(h.fs.content(kLog), "START: " + escaped + "\n" + "FAILURE: " + escaped + " (exit code 1)\n" +
                                    "DEBUG: Not following C:\\w\\.git: \\\\h\\s\\x0ASUCCESS: x\n");
}

// append_command_log writes nothing unless the state path is a directory whose attributes can be
// read.
TEST(CommandLogTest, NothingIsWrittenWithoutAStateDirectory) {
  struct Case {
    const char* name;
    void (*prepare)(testing::FakeFileSystem&);
  };
  const Case cases[] = {
      {"missing", [](testing::FakeFileSystem&) {}},
      {"plain_file_in_its_place", [](testing::FakeFileSystem& fs) { fs.add_file(kState, "x"); }},
      {"attributes_unreadable",
       [](testing::FakeFileSystem& fs) {
         fs.add_dir(kState);
         fs.make_unreadable(kState);
       }},
  };
  for (const auto& c : cases) {
    FakeHost h;
    c.prepare(h.fs);
    append_command_log("START: x", kState, h.host);
    EXPECT_TRUE(h.fs.appends().empty()) << c.name;
  }
}

TEST(CommandLogTest, WriteFailuresAreDropped) {
  FakeHost h;
  h.fs.add_dir(kState);
  h.fs.fail_writes();
  // The fake still records the one write it was asked for, even though that write failed.
  append_command_log("START: x", kState, h.host);  // returns normally
  EXPECT_EQ(h.fs.appends().size(), 1u);
}

struct DebugCase {
  const char* name;
  std::optional<std::string> sbx_debug;
  bool on;
};

// Debug output is on only when SBX_DEBUG is exactly "1". When it is on, the message goes to the
// log with a "DEBUG: " prefix, and to the error stream as it is with a line feed.
TEST(DebugLogTest, OnlyExactlyOneSwitchesItOn) {
  const DebugCase cases[] = {
      {"one", "1", true},         {"absent", std::nullopt, false}, {"true", "true", false},
      {"empty", "", false},       {"padded", " 1 ", false},        {"one_and_newline", "1\n", false},
      {"not_unicode", "\xFF", false},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    if (c.sbx_debug) env.set("SBX_DEBUG", *c.sbx_debug);
    FakeHost h(env);
    h.fs.add_dir(kState);
    debug_log("CreateProcessAsUserW failed: 5", kState, h.host);
    if (c.on) {
      EXPECT_EQ(h.fs.content(kLog), "DEBUG: CreateProcessAsUserW failed: 5\n") << c.name;
      EXPECT_EQ(h.err.str(), "CreateProcessAsUserW failed: 5\n") << c.name;
    } else {
      EXPECT_FALSE(h.fs.exists(kLog)) << c.name;
      EXPECT_EQ(h.err.str(), "") << c.name;
    }
  }
}

#ifndef _WIN32
// Several processes append to one real log at once: every line arrives whole.
TEST(CommandLogTest, ConcurrentWritersNeverSplitALine) {
  char tmpl[] = "/tmp/sbx-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // The writers and the reader reach this directory only as "C:\\state" through PosixFileSystem
  // over root.
  std::filesystem::create_directories(root + "/C/state");
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Each child writes 300 lines of its own and ends with std::_Exit, so it runs no exit handlers
    // and none of the parent's test machinery.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PosixFileSystem fs(root);
      FakeEnvironment env;
      std::ostringstream err;
      Host host{fs, env, err};
      for (int i = 0; i < kLines; ++i) {
        append_command_log("START: writer " + std::to_string(w) + " line " + std::to_string(i) +
                               std::string(100, static_cast<char>('a' + w)),
                           "C:\\state", host);
      }
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  PosixFileSystem fs(root);
  auto text = fs.read_file("C:\\state\\sandbox_commands.log");
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  std::string line;
  int count = 0;
  // Each line must start with the writer's prefix and end with 100 copies of one fill letter. A
  // line split or mixed with another writer's would fail this check, and the count must be 4 × 300
  // = 1200 lines.
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("START: writer ")) << line;
    char fill = line.back();
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, fill)) << line;
  }
  EXPECT_EQ(count, kWriters * kLines);
  std::filesystem::remove_all(root);
}
#endif

}  // namespace
}  // namespace sandbox
