// The pellumctl program end to end: its command line, its result line, and what it leaves behind.
#include <functional>
#include <regex>

#include "build_command.h"
#include "git_fixture.h"
#include "index_dump.h"
#include "unicode.h"

#include <csignal>
#include <set>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pellum {
namespace {

#ifndef _WIN32

using testing::have_git;
using testing::read_file;
using testing::sh;
using testing::sh_output;
using testing::TempDir;
using testing::write_file;

struct ProgramRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs the pellumctl binary with `args` (each passed as one argument).
ProgramRun pellumctl(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
  std::string command = "'" PELLUMCTL_PATH "'";
  for (const auto& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  const auto out = scratch / ".out";
  const auto err = scratch / ".err";
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  ProgramRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

#define REQUIRE_PROGRAM() \
  if (!have_git()) GTEST_SKIP() << "needs the git command and the native program"

TEST(PellumctlCommandLineTest, ExitCodesAndStreams) {
  REQUIRE_PROGRAM();
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;       // the parser's text goes to standard output (help) rather than standard error
    const char* contains;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, 2, false, "Usage: pellumctl <COMMAND>"},
      {"help", {"--help"}, 0, true, "Pellum index management tool"},
      {"build help",
       {"build", "-h"},
       0,
       true,
       "[possible values: no-filter, hidden-file-filter, ripgrep-default-filter]"},
      {"help subcommand", {"help", "build"}, 0, true, "Defaults to 25% of total system RAM"},
      {"unknown subcommand", {"index"}, 2, false, "unrecognized subcommand"},
      {"filter in other case",
       {"build", "--filter", "No-Filter"},
       2,
       false,
       "no-filter, hidden-file-filter, ripgrep-default-filter"},
      {"negative limit",
       {"build", "-M", "-5"},
       2,
       false,
       "error: invalid value '-5' for '--memory-limit <MB>': a memory limit cannot be negative"},
      {"negative limit attached",
       {"build", "--memory-limit=-5"},
       2,
       false,
       "error: invalid value '-5' for '--memory-limit <MB>': a memory limit cannot be negative"},
      {"option for a limit",
       {"build", "-M", "-w", "."},
       2,
       false,
       "error: a value is required for '--memory-limit <MB>' but none was supplied"},
      {"fractional limit", {"build", "--memory-limit=1.5"}, 2, false, "invalid digit found in string"},
      {"empty limit", {"build", "--memory-limit="}, 2, false, "cannot parse integer from empty string"},
      {"limit past 64 bits", {"build", "-M", "18446744073709551616"}, 2, false, "number too large"},
      {"commit twice", {"build", "-c", "a", "--commit", "b"}, 2, false, "cannot be used multiple times"},
      {"empty worktree", {"build", "-w", ""}, 2, false, "a value is required for '--worktree <WORKTREE>'"},
      {"empty cache path", {"build", "--cache-path="}, 2, false, "a value is required for '--cache-path <CACHE_PATH>'"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = pellumctl(c.args, tmp.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    const std::string& text = c.on_stdout ? run.out : run.err;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE((c.on_stdout ? run.err : run.out).empty()) << c.name;
  }
}

TEST(PellumctlCommandLineTest, MemoryLimitParsingAndDefaults) {
  EXPECT_EQ(*parse_memory_limit("+512"), 512u);
  EXPECT_EQ(*parse_memory_limit("0007"), 7u);
  EXPECT_EQ(*parse_memory_limit("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1.5", " 1", "1+", "++1", "18446744073709551616"}) {
    EXPECT_FALSE(parse_memory_limit(bad)) << bad;
  }
  EXPECT_EQ(memory_limit_for_total(17179869184), "4096");
  EXPECT_EQ(memory_limit_for_total(17083203584), "4072");
  EXPECT_EQ(memory_limit_for_total(268435459), "64");
  EXPECT_EQ(memory_limit_for_total(0), "64");
  EXPECT_EQ(memory_limit_bytes(0), 67108864u);
  EXPECT_EQ(memory_limit_bytes(100), 104857600u);
  // A limit whose byte count does not fit saturates rather than wrapping to something tiny.
  EXPECT_EQ(memory_limit_bytes(std::uint64_t{1} << 44), UINT64_MAX);
}

TEST(PellumctlResultLineTest, EscapesAsJson) {
  EXPECT_EQ(format_build_output(std::make_pair(std::uint64_t{3}, std::string("C:\\a \"b\"")), std::nullopt),
            "{\"success\":[3,\"C:\\\\a \\\"b\\\"\"],\"error\":null}");
  EXPECT_EQ(format_build_output(std::nullopt, std::string("bad\x01\b\t\n\f\r caf\xC3\xA9")),
            "{\"success\":null,\"error\":\"bad\\u0001\\b\\t\\n\\f\\r caf\xC3\xA9\"}");
}

class PellumctlBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_git()) GTEST_SKIP() << "needs the git command";
    repo_ = tmp_.path() / "repo";
    sh(tmp_.path(), "git init -q -b main repo && cd repo && printf 'int main() {\\n  return 0;\\n}\\n' > main.c && "
                    "mkdir .hidden && echo 'hidden text file' > .hidden/h.txt && git add . && git commit -q -m one");
  }

  TempDir tmp_;
  std::filesystem::path repo_;
};

TEST_F(PellumctlBuildTest, IndexesHeadIntoTheDefaultCacheAndReusesIt) {
  const ProgramRun first = pellumctl({"build", "-w", repo_.string(), "-M", "64"}, tmp_.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m, std::regex(R"re(\{"success":\[(\d+),"([^"]+)"\],"error":null\}\n)re")))
      << first.out;
  EXPECT_EQ(m[1], "2");
  const std::filesystem::path dir = m[2].str();
  const auto head = sh_output(repo_, "git rev-parse HEAD");
  EXPECT_EQ(dir, std::filesystem::canonical(repo_) / ".git" / "tovel" / "pellum" / head);
  auto dump = testing::dump_index(dir);
  ASSERT_TRUE(dump) << dump.error().message();
  EXPECT_EQ(dump->size(), 2u);

  EXPECT_TRUE(std::regex_match(first.err, std::regex("Using memory-bounded indexing with 64MB limit \\(spill dir: .*"
                                                     "pellum-spill-[A-Za-z0-9]{6}\\)\n")))
      << first.err;
  for (const auto& entry : std::filesystem::directory_iterator(dir.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("pellum-spill-"));
    EXPECT_EQ(entry.path().filename().string().find(".staging."), std::string::npos);
  }

  // A complete index of the commit is reused as it is, whichever filter built it, and reported with its own
  // count (this filter admits one file): nothing is indexed, so there is no spill directory to announce.
  const auto written = std::filesystem::last_write_time(dir / "index.bin");
  const ProgramRun second = pellumctl({"build", "-w", repo_.string(), "--filter", "hidden-file-filter"}, tmp_.path());
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(std::filesystem::last_write_time(dir / "index.bin"), written);
}

// What is at the commit's place in the cache before a build, and what the build then reports: the index that
// is there when it is a complete one of this commit, else a fresh one. The result line's count is always the
// number of documents of the index it names.
TEST_F(PellumctlBuildTest, ResultLineNamesTheIndexOnDisk) {
  sh(repo_, "echo 'second file' > b.txt && git add b.txt && git commit -q -m two");
  const std::string head = sh_output(repo_, "git rev-parse HEAD");
  const std::string parent = sh_output(repo_, "git rev-parse HEAD~1");
  const auto make_fifo = [](const std::filesystem::path& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  };
  struct Case {
    const char* name;
    // Builds into the cache, then alters what is at the head's place.
    std::function<void(const std::filesystem::path& cache, const std::filesystem::path& place)> prepare;
    std::uint64_t count;
    bool indexed;  // a fresh index was built (announced on standard error) rather than the one there reused
  };
  const auto build_into = [&](const std::filesystem::path& cache, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"build", "-w", repo_.string(), "-C", cache.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun run = pellumctl(args, tmp_.path());
    ASSERT_TRUE(run.out.starts_with("{\"success\":[")) << run.out;
  };
  const std::vector<Case> cases = {
      {"built with another filter: reused with its own count",
       [&](const auto& cache, const auto&) {
         build_into(cache, {"-f", "hidden-file-filter"});
       },
       2, false},
      {"built without a filter", [&](const auto& cache, const auto&) { build_into(cache, {}); }, 3, false},
      {"another commit's index copied under this one's name",
       [&](const auto& cache, const auto& place) {
         build_into(cache, {"-c", parent});
         std::filesystem::copy(cache / parent, place);
       },
       3, true},
      {"a link to another commit's index under this one's name",
       [&](const auto& cache, const auto& place) {
         build_into(cache, {"-c", parent});
         std::filesystem::create_directory_symlink(cache / parent, place);
       },
       3, true},
      {"metadata.json is a FIFO",
       [&](const auto& cache, const auto& place) {
         build_into(cache, {});
         make_fifo(place / "metadata.json");
       },
       3, true},
      {"metadata.json is 8 GiB of holes",
       [&](const auto& cache, const auto& place) {
         build_into(cache, {});
         std::filesystem::resize_file(place / "metadata.json", std::uintmax_t{8} << 30);
       },
       3, true},
      {"index.bin cut short",
       [&](const auto& cache, const auto& place) {
         build_into(cache, {});
         std::filesystem::resize_file(place / "index.bin", std::filesystem::file_size(place / "index.bin") - 1);
       },
       3, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto cache = tmp_.path() / ("cache-" + std::to_string(n++));
    std::filesystem::create_directories(cache);
    const auto place = cache / head;
    c.prepare(cache, place);
    if (::testing::Test::HasFatalFailure()) return;
    const ProgramRun run = pellumctl({"build", "-w", repo_.string(), "-C", cache.string()}, tmp_.path());
    EXPECT_EQ(run.out, "{\"success\":[" + std::to_string(c.count) + ",\"" + place.string() + "\"],\"error\":null}\n")
        << c.name;
    EXPECT_EQ(run.err.find("(spill dir: ") != std::string::npos, c.indexed) << c.name << ": " << run.err;
    auto dump = testing::dump_index(place);
    ASSERT_TRUE(dump) << c.name << ": " << dump.error().message();
    EXPECT_EQ(dump->size(), c.count) << c.name;
    // Another commit's index stays as it was, whatever stood in for this one's.
    if (std::filesystem::exists(cache / parent)) {
      auto other = testing::dump_index(cache / parent);
      ASSERT_TRUE(other) << c.name << ": " << other.error().message();
      EXPECT_EQ(other->size(), 2u) << c.name;
    }
  }
}

TEST_F(PellumctlBuildTest, LinkedWorktreeUsesTheMainGitDirectory) {
  sh(repo_, "git worktree add -q ../linked");
  const ProgramRun run = pellumctl({"build", "--worktree", (tmp_.path() / "linked").string()}, tmp_.path());
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("\"" + (std::filesystem::canonical(repo_) / ".git" / "tovel" / "pellum").string() + "/"),
            std::string::npos)
      << run.out;
}

TEST_F(PellumctlBuildTest, ErrorsAreReportedInTheResultLine) {
  const auto plain = tmp_.path() / "plain";
  std::filesystem::create_directories(plain);
  sh(tmp_.path(), "git init -q -b main unborn");
  const std::string cache = (tmp_.path() / "cache").string();
  std::filesystem::create_directories(cache);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error_prefix;
    bool notes;  // the standard-error lines were printed before the failure
  };
  const std::vector<Case> cases = {
      {"missing worktree",
       {"build", "-w", (tmp_.path() / "nope").string()},
       "No such file or directory (os error 2) at path \\\"" + (tmp_.path() / "nope").string() + "\\\"\"",
       false},
      {"missing worktree named relative",
       {"build", "-w", "no-such-worktree"},
       "No such file or directory (os error 2) at path \\\"no-such-worktree\\\"\"",
       false},
      {"not a repository", {"build", "-w", plain.string()}, "failed to open Git repository: ", false},
      {"unborn branch",
       {"build", "-w", (tmp_.path() / "unborn").string()},
       "Branch 'refs/heads/main' does not have any commits",
       false},
      {"short commit",
       {"build", "-w", repo_.string(), "-c", std::string(39, 'a')},
       "A hash sized 39 hexadecimal characters is invalid",
       false},
      {"empty commit",
       {"build", "-w", repo_.string(), "-c", ""},
       "A hash sized 0 hexadecimal characters is invalid",
       false},
      {"non-hex commit",
       {"build", "-w", repo_.string(), "-c", std::string(39, 'a') + "g"},
       "Invalid character encountered",
       false},
      {"unknown commit", {"build", "-w", repo_.string(), "-C", cache, "-c", std::string(40, 'A')}, "", true},
      {"missing cache",
       {"build", "-w", repo_.string(), "-C", (tmp_.path() / "no-cache").string()},
       "cache directory \\\"" + (tmp_.path() / "no-cache").string() + "\\\" does not exist\"",
       false},
      {"cache is a file",
       {"build", "-w", repo_.string(), "-C", (repo_ / "main.c").string()},
       "cache directory \\\"" + (repo_ / "main.c").string() + "\\\" is not a directory\"",
       false},
  };
  for (const auto& c : cases) {
    const ProgramRun run = pellumctl(c.args, tmp_.path());
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_TRUE(run.out.starts_with("{\"success\":null,\"error\":\"" + c.error_prefix)) << c.name << ": " << run.out;
    EXPECT_TRUE(run.out.ends_with("\"}\n")) << c.name;
    EXPECT_EQ(!run.err.empty(), c.notes) << c.name << ": " << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "no-cache"));
  for (const auto& entry : std::filesystem::directory_iterator(cache)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("pellum-spill-")) << "spill directory left behind";
  }
}

// A result line that cannot be written is a failure of its own, told by its exit code and on standard error,
// whether the build succeeded or failed: standard output a full device, or closed (then no file the build
// opens takes its place and the line).
TEST_F(PellumctlBuildTest, AResultLineThatCannotBeWrittenExitsWithItsOwnCode) {
  const std::string cache = (tmp_.path() / "cache").string();
  std::filesystem::create_directories(cache);
  const std::string head = sh_output(repo_, "git rev-parse HEAD");
  const std::string err = (tmp_.path() / "lost.err").string();
  struct Case {
    const char* name;
    const char* stdout_to;
    const char* commit;
  };
  const Case cases[] = {
      {"full, built", ">/dev/full", head.c_str()},
      {"closed, built", ">&-", head.c_str()},
      {"full, failed", ">/dev/full", "bad"},
      {"closed, failed", ">&-", "bad"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(std::filesystem::path(cache) / head);
    const std::string command = "'" PELLUMCTL_PATH "' build -w '" + repo_.string() + "' -C '" + cache + "' -c " +
                                c.commit + " " + c.stdout_to + " 2>'" + err + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 74) << c.name << ": " << status;
    EXPECT_NE(read_file(err).find("pellumctl: the result line could not be written to standard output\n"),
              std::string::npos)
        << c.name << ": " << read_file(err);
    if (std::string_view(c.commit) == head) {
      auto dump = testing::dump_index(std::filesystem::path(cache) / head);
      ASSERT_TRUE(dump) << c.name << ": " << dump.error().message();
      EXPECT_EQ(dump->size(), 2u) << c.name;
    }
    for (const auto& entry : testing::dir_entries(cache)) EXPECT_EQ(entry, head) << c.name;
  }
}

TEST_F(PellumctlBuildTest, LowLimitWarnsAndUpperCaseCommitNamesTheSameIndex) {
  const std::string cache = (tmp_.path() / "cache").string();
  std::filesystem::create_directories(cache);
  std::string head = sh_output(repo_, "git rev-parse HEAD");
  const std::string upper = common::to_upper_ascii(head);
  const ProgramRun run = pellumctl({"build", "-w", repo_.string(), "-C", cache, "-c", upper, "-M", "0"}, tmp_.path());
  EXPECT_TRUE(run.err.starts_with("Warning: memory limit 0MB is below minimum (64MB), using 64MB instead\n"
                                  "Using memory-bounded indexing with 64MB limit (spill dir: "))
      << run.err;
  EXPECT_EQ(run.out, "{\"success\":[2,\"" + cache + "/" + head + "\"],\"error\":null}\n");
}

// A worktree whose name is not UTF-8 is reached as the system names it, its submodules too; only the messages
// show the name with a replacement character.
TEST_F(PellumctlBuildTest, WorktreeWhoseNameIsNotUtf8IsIndexedWithItsSubmodules) {
  sh(tmp_.path(), "git init -q -b main inner && cd inner && echo 'inner module text' > s.txt && git add . && "
                  "git commit -q -m s");
  const std::string name = "r_\xff";
  sh(tmp_.path(), "d=\"$(printf 'r_\\377')\" && git init -q -b main \"$d\" && cd \"$d\" && "
                  "echo 'hello world line' > a.txt && "
                  "git -c protocol.file.allow=always submodule add -q ../inner sub && "
                  "git add . && git commit -q -m one");
  const auto worktree = tmp_.path() / name;
  ASSERT_TRUE(std::filesystem::is_directory(worktree / ".git"));
  const std::string cache = (tmp_.path() / "cache").string();
  std::filesystem::create_directories(cache);
  const ProgramRun run = pellumctl({"build", "-w", worktree.string(), "-C", cache}, tmp_.path());
  const std::string head = sh_output(worktree, "git rev-parse HEAD");
  // a.txt and .gitmodules, then the submodule's s.txt; the filter admits the gitlink sub too, but it holds no
  // text and is no document.
  EXPECT_EQ(run.out, "{\"success\":[3,\"" + cache + "/" + head + "\"],\"error\":null}\n") << run.err;
  auto dump = testing::dump_index(std::filesystem::path(cache) / head);
  ASSERT_TRUE(dump) << dump.error().message();
  std::set<std::string> paths;
  for (const auto& [path, keys] : *dump) paths.insert(path);
  EXPECT_TRUE(paths.contains("sub\\s.txt"));

  // Without a cache path the index lands inside that worktree, whose path the result line cannot carry as text.
  const ProgramRun inside = pellumctl({"build", "-w", worktree.string()}, tmp_.path());
  EXPECT_TRUE(inside.out.starts_with("{\"success\":null,\"error\":\"the index directory's path is not valid Unicode: "))
      << inside.out;
  EXPECT_NE(inside.out.find("r_\xEF\xBF\xBD"), std::string::npos) << inside.out;
}

// A .gitmodules that is there but is no file Git would read fails the build rather than losing submodules.
TEST_F(PellumctlBuildTest, GitmodulesThatIsNoRegularFileFailsTheBuild) {
  const std::string cache = (tmp_.path() / "cache").string();
  std::filesystem::create_directories(cache);
  std::filesystem::create_directories(repo_ / ".gitmodules");
  const ProgramRun run = pellumctl({"build", "-w", repo_.string(), "-C", cache}, tmp_.path());
  EXPECT_EQ(run.out, "{\"success\":null,\"error\":\"cannot read '" +
                         (std::filesystem::canonical(repo_) / ".gitmodules").string() +
                         "': it is not a regular file\"}\n");
  EXPECT_TRUE(testing::dir_entries(cache).empty());
}

// Git refuses a repository owned by another user; the refusal says so rather than that there is none.
TEST_F(PellumctlBuildTest, RepositoryOfAnotherOwnerIsRefusedWithGitsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand the repository to another user";
  sh(tmp_.path(), "chown -R 65534:65534 repo");
  const std::string cache = (tmp_.path() / "cache").string();
  std::filesystem::create_directories(cache);
  const ProgramRun run = pellumctl({"build", "-w", repo_.string(), "-C", cache}, tmp_.path());
  sh(tmp_.path(), "chown -R 0:0 repo");
  EXPECT_TRUE(run.out.starts_with("{\"success\":null,\"error\":\"")) << run.out;
  EXPECT_EQ(run.out.find("Could not find a git repository"), std::string::npos) << run.out;
  const std::string reason =
      "detected dubious ownership in repository at '" + std::filesystem::canonical(repo_).string() + "'";
  EXPECT_NE(run.out.find(reason), std::string::npos)
      << run.out;
  // With a commit given, the open of the worktree says the same.
  sh(tmp_.path(), "chown -R 65534:65534 repo");
  const ProgramRun with_commit =
      pellumctl({"build", "-w", repo_.string(), "-C", cache, "-c", std::string(40, 'a')}, tmp_.path());
  sh(tmp_.path(), "chown -R 0:0 repo");
  EXPECT_NE(with_commit.out.find("detected dubious ownership"), std::string::npos) << with_commit.out;
}

// Git passes over a configuration file of the user's that the user may not read, and so does a build: a HOME
// the user may not search (one that `sudo -u` kept from another user), or a ~/.gitconfig the user may not
// read. As root the build runs as another user, whom the repository and the cache are handed to; otherwise the
// folder and the file are closed to this user.
TEST_F(PellumctlBuildTest, AUserConfigurationTheUserMayNotReadIsPassedOverAsGitDoes) {
  const bool root = geteuid() == 0;
  const std::string as_other = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  if (root && std::system((as_other + "test -x '" PELLUMCTL_PATH "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "needs setpriv and a program another user may run";
  }
  const auto cache = tmp_.path() / "cache";
  const auto home = tmp_.path() / "home";
  std::filesystem::create_directories(cache);
  std::filesystem::create_directories(home);
  write_file(home / ".gitconfig", "[user]\n\tname = someone\n");
  if (root) sh(tmp_.path(), "chown -R 65534:65534 repo cache");
  struct Case {
    const char* name;
    std::filesystem::perms home_perms;
    std::filesystem::perms file_perms;
  };
  using std::filesystem::perms;
  const Case cases[] = {
      {"a HOME the user may not search", root ? perms::owner_all : perms::none, perms::owner_read | perms::owner_write},
      {"a ~/.gitconfig the user may not read", perms::owner_all | perms::group_exec | perms::others_exec,
       root ? perms::owner_read | perms::owner_write : perms::none},
  };
  for (const Case& c : cases) {
    std::filesystem::permissions(home / ".gitconfig", c.file_perms);
    std::filesystem::permissions(home, c.home_perms);
    const std::string out = (tmp_.path() / "config.out").string();
    const std::string command = (root ? as_other : std::string()) + "env HOME='" + home.string() +
                                "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                                "' '" PELLUMCTL_PATH "' build -w '" + repo_.string() + "' -C '" + cache.string() +
                                "' >'" + out + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    std::filesystem::permissions(home, perms::owner_all);
    std::filesystem::permissions(home / ".gitconfig", perms::owner_read | perms::owner_write);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    EXPECT_TRUE(read_file(out).starts_with("{\"success\":[2,")) << c.name << ": " << read_file(out);
    std::filesystem::remove(out);
    if (root)
      sh(tmp_.path(), "rm -rf cache/* && chown -R 65534:65534 cache");
    else
      std::filesystem::remove_all(cache / sh_output(repo_, "git rev-parse HEAD"));
  }
  if (root) sh(tmp_.path(), "chown -R 0:0 repo cache");
}

// A build held up for good: one blob's loose object is a FIFO that nobody writes, so the worker that reads it
// waits while the spill directory exists. Started in the background; its standard error is watched.
class HeldBuild {
 public:
  HeldBuild(const std::filesystem::path& repo, const std::string& cache, const std::filesystem::path& err)
      : err_(err) {
    std::filesystem::remove(err);
    pid_ = fork();
    if (pid_ == 0) {
      // As a terminal's user would start it: the test runner itself may run with these ignored.
      for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      const std::string worktree = repo.string();
      execl(PELLUMCTL_PATH, PELLUMCTL_PATH, "build", "-w", worktree.c_str(), "-C", cache.c_str(), nullptr);
      _exit(127);
    }
  }
  ~HeldBuild() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (bounded) for the announcement of the spill directory.
  bool started() const {
    for (int i = 0; i < 1000; ++i) {
      if (read_file(err_).find("(spill dir: ") != std::string::npos) return true;
      usleep(10'000);
    }
    return false;
  }
  // Sends the signal and returns the wait status; a build still running after ten seconds is killed.
  int stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    waited_ = true;
    return status;
  }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

class PellumctlInterruptTest : public PellumctlBuildTest {
 protected:
  void SetUp() override {
    PellumctlBuildTest::SetUp();
    if (IsSkipped()) return;
    sh(repo_, "echo 'held back text' > held.txt && git add held.txt && git commit -q -m held");
    const std::string id = sh_output(repo_, "git rev-parse HEAD:held.txt");
    object_ = repo_ / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
    std::filesystem::rename(object_, tmp_.path() / "held-object");
    ASSERT_EQ(mkfifo(object_.c_str(), 0600), 0);
    cache_ = (tmp_.path() / "cache").string();
    std::filesystem::create_directories(cache_);
  }
  void release_object() {
    std::filesystem::remove(object_);
    std::filesystem::rename(tmp_.path() / "held-object", object_);
  }
  std::vector<std::string> cache_entries() const { return testing::dir_entries(cache_); }

  std::filesystem::path object_;
  std::string cache_;
};

// Told to stop, a build removes its spill directory and its lock before it ends as the signal says.
TEST_F(PellumctlInterruptTest, StoppedBuildsLeaveNothingBehind) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    HeldBuild build(repo_, cache_, tmp_.path() / "held.err");
    ASSERT_TRUE(build.started()) << signal;
    ASSERT_EQ(cache_entries().size(), 2u) << signal;  // the spill directory and its lock
    const int status = build.stop(signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    EXPECT_TRUE(cache_entries().empty()) << signal << ": " << cache_entries().front();
  }
}

// A killed build leaves its spill directory; the next build removes it, but never the one of a build that
// still runs beside it.
TEST_F(PellumctlInterruptTest, KilledBuildsLeftoversGoWithTheNextBuildButARunningOnesStay) {
  {
    HeldBuild killed(repo_, cache_, tmp_.path() / "killed.err");
    ASSERT_TRUE(killed.started());
    killed.stop(SIGKILL);
  }
  ASSERT_EQ(cache_entries().size(), 2u);
  const auto killed_leftovers = cache_entries();

  HeldBuild running(repo_, cache_, tmp_.path() / "running.err");
  ASSERT_TRUE(running.started());
  // The killed build's directory is gone once the running one has started; the running one's is there.
  const auto during = cache_entries();
  ASSERT_EQ(during.size(), 2u);
  EXPECT_NE(during, killed_leftovers);

  // Another build with another commit (an empty one) beside the running one.
  const std::string empty_commit = sh_output(repo_, "git commit-tree $(git mktree </dev/null) -m empty");
  const ProgramRun other = pellumctl({"build", "-w", repo_.string(), "-C", cache_, "-c", empty_commit}, tmp_.path());
  EXPECT_TRUE(other.out.starts_with("{\"success\":[0,")) << other.out;
  std::vector<std::string> expected = during;
  expected.push_back(empty_commit);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cache_entries(), expected);
  running.stop(SIGTERM);
  release_object();
  const ProgramRun last = pellumctl({"build", "-w", repo_.string(), "-C", cache_}, tmp_.path());
  EXPECT_TRUE(last.out.starts_with("{\"success\":[3,")) << last.out;
  EXPECT_EQ(cache_entries().size(), 2u);  // the two indexes, and nothing else
}

#endif  // !_WIN32

}  // namespace
}  // namespace pellum
