// pellumctl.exe end to end under Windows (Wine), over repositories the host made beforehand.
#ifdef _WIN32

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utf8.h"
#include "win_handle.h"

namespace pellum {
namespace {

// Milliseconds, so each pellumctl.exe run gets two minutes before it is terminated.
constexpr DWORD kProgramTimeoutMs = 120000;

// Everything one run leaves behind: its exit status and the raw bytes of standard output and
// standard error, read back from files after the child has ended.
struct ProgramRun {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Directory of the test executable itself (a null module handle means the current process), where
// pellumctl.exe must sit; resizing to n drops the unused tail of the MAX_PATH buffer.
std::filesystem::path program_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer).parent_path();
}

// Reads the whole file as bytes; binary mode keeps any carriage return the program wrote, so the
// tests can insist on a bare line feed. A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates the file for writing with bInheritHandle set, so the child, started with
// handle inheritance, can use it as its standard output or error.
common::UniqueHandle inheritable_file(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return common::UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Runs pellumctl.exe with arguments that need no quoting.
ProgramRun pellumctl(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
  // Each argument is converted from WTF-8 to UTF-16 and wrapped in plain double quotes without
  // escaping, so an embedded quote or a trailing backslash would change how the child splits its
  // command line.
  std::wstring command = L"\"" + (program_dir() / "pellumctl.exe").wstring() + L"\"";
  for (const auto& a : args) command += L" \"" + common::wtf8_to_wstring(a) + L"\"";
  const auto out_path = scratch / "out.txt";
  const auto err_path = scratch / "err.txt";
  ProgramRun run;
  {
    auto out = inheritable_file(out_path);
    auto err = inheritable_file(err_path);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // STARTF_USESTDHANDLES takes all three handles from si, so standard input is passed on from
    // the test explicitly.
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    PROCESS_INFORMATION pi{};
    // Inheritance must be TRUE for the child to receive the two file handles; CreateProcessW may
    // write into the command line buffer, which is why a mutable wstring's data is passed.
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    common::UniqueHandle process(pi.hProcess);
    common::UniqueHandle thread(pi.hThread);
    // A hung program fails its test instead of stalling the whole run.
    if (WaitForSingleObject(process.get(), kProgramTimeoutMs) != WAIT_OBJECT_0) {
      TerminateProcess(process.get(), 1);
      ADD_FAILURE() << "pellumctl.exe did not finish";
    }
    // The tests expect 0 whenever a result line is written, even one that carries an error, and 2
    // for a usage error.
    GetExitCodeProcess(process.get(), &run.exit_code);
  }
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

// Escapes only backslash and double quote, as a JSON string needs for these paths; a\b becomes
// a\\b.
std::string json_escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

class PellumctlWindowsTest : public ::testing::Test {
 protected:
  // The scratch directory is named by process id, so concurrent test processes do not share
  // out.txt and err.txt.
  void SetUp() override {
    const char* dir = std::getenv("PELLUM_FIXTURES");
    if (dir == nullptr) GTEST_SKIP() << "PELLUM_FIXTURES names no fixture repositories";
    fixtures_ = dir;
    scratch_ = std::filesystem::temp_directory_path() / ("pellumctl-win-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ignored;
    // scratch_ is still empty when SetUp skipped, so nothing is removed; the error_code overload
    // keeps a failed removal from throwing.
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
  }
  // Joins with a backslash, the separator in the paths the program's results are compared with.
  std::string fixture(const char* name) const { return fixtures_ + "\\" + name; }

  std::string fixtures_;
  std::filesystem::path scratch_;
};

TEST_F(PellumctlWindowsTest, IndexesIntoTheExtendedLengthCacheAndReusesIt) {
  // repo.head holds the commit id the cache directory is named by; trailing CR and LF are stripped
  // before it goes into a path.
  std::string head = slurp(fixture("repo.head"));
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  const std::string dir = "\\\\?\\" + fixture("repo") + "\\.git\\tovel\\pellum\\" + head;
  // JSON escaping doubles every backslash, so the prefix appears as four backslashes, a question
  // mark and two more backslashes in the expected line.
  const std::string expected = "{\"success\":[2,\"" + json_escaped(dir) + "\"],\"error\":null}\n";

  // -M 0 asks for a memory limit below the minimum, so standard error must start with the warning
  // that 64MB is used instead.
  const ProgramRun first = pellumctl({"build", "-w", fixture("repo"), "-M", "0"}, scratch_);
  EXPECT_EQ(first.exit_code, 0u);
  EXPECT_EQ(first.out, expected);  // a line feed alone ends the line
  EXPECT_TRUE(first.err.starts_with("Warning: memory limit 0MB is below minimum (64MB), using 64MB instead\n"
                                    "Using memory-bounded indexing with 64MB limit (spill dir: \\\\?\\"))
      << first.err;
  // The reported path is turned back into a wide path to check that index.bin was written where
  // the result says.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(common::wtf8_to_wstring(dir)) / "index.bin"));

  // The linked worktree shares the main repository's cache, so its index is the one just written.
  const ProgramRun linked = pellumctl({"build", "-w", fixture("linked")}, scratch_);
  EXPECT_EQ(linked.out, expected);
}

TEST_F(PellumctlWindowsTest, ErrorsAreReportedInTheResultLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error_prefix;
  };
  // Each failure still exits with 0 and writes one result line whose success is null; the missing
  // worktree expects no prefix because its message starts with the system's wording, checked
  // below. 39 'a' plus 'g' makes a 40-character commit id whose last character is not hex.
  const std::vector<Case> cases = {
      {"missing worktree", {"build", "-w", fixture("nope")}, ""},
      {"not a repository", {"build", "-w", fixture("plain")}, "failed to open Git repository: "},
      {"unborn branch", {"build", "-w", fixture("unborn")}, "Branch 'refs/heads/main' does not have any commits"},
      {"non-hex commit", {"build", "-w", fixture("repo"), "-c", std::string(39, 'a') + "g"}, "Invalid character encountered"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = pellumctl(c.args, scratch_);
    EXPECT_EQ(run.exit_code, 0u) << c.name;
    EXPECT_TRUE(run.out.starts_with("{\"success\":null,\"error\":\"" + c.error_prefix)) << c.name << ": " << run.out;
    EXPECT_TRUE(run.out.ends_with("\"}\n")) << c.name << ": " << run.out;
  }
  // A worktree that is not there is named after the system's reason.
  const ProgramRun missing = pellumctl({"build", "-w", fixture("nope")}, scratch_);
  // The quotes around the path are escaped inside the JSON error string, so they appear as
  // backslash-quote.
  EXPECT_NE(missing.out.find(" at path \\\""), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("nope\\\"\"}"), std::string::npos) << missing.out;
  // This argument list is rejected as a usage error: status 2 and no result line on standard
  // output.
  const ProgramRun usage = pellumctl({"build", "--filter", "any"}, scratch_);
  EXPECT_EQ(usage.exit_code, 2u);
  EXPECT_TRUE(usage.out.empty());
}

}  // namespace
}  // namespace pellum

#endif  // _WIN32
