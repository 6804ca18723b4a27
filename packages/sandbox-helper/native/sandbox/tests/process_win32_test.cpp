// The process, job and security adapters on a Windows system (Wine in CI). Wine neither keeps file DACLs nor
// enforces restricted tokens, so what is checked here is what the calls hand over and give back; the ACL
// decisions themselves are tested natively.
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utf8.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/token.h"
#include "win_command_line.h"

namespace sandbox {
namespace {

// Takes this test executable's own path, cuts it after its last backslash and appends the child's
// file name, so the echo child must sit beside the test binary; the result is WTF-8 to match the
// argument lists.
std::string echo_child_path() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L'\\') + 1);
  return common::utf16_to_wtf8(dir + L"sandbox_echo_child.exe");
}

// Sets a variable of this process for the test's lifetime.
class ScopedVariable {
 public:
  // Only the name pointer is kept, so it must outlive the object; the literals passed here do. The
  // destructor deletes the variable rather than restoring any earlier value.
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// Standard input from NUL and standard output into a pipe while the child is started; the child inherits
// them through spawn_sandboxed_process like the launcher's real standard handles.
class RedirectedStdHandles {
 public:
  // The current handles are saved before they are replaced, so restore can put each back; standard
  // error is pointed at NUL only when the saved handle is not valid, and a valid one is left in
  // place.
  RedirectedStdHandles() {
    saved_in_ = GetStdHandle(STD_INPUT_HANDLE);
    saved_out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    saved_err_ = GetStdHandle(STD_ERROR_HANDLE);
    nul_.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
    CreatePipe(read_.receive(), write_.receive(), nullptr, 0);
    SetStdHandle(STD_INPUT_HANDLE, nul_.get());
    SetStdHandle(STD_OUTPUT_HANDLE, write_.get());
    if (!common::UniqueHandle::is_valid(saved_err_)) SetStdHandle(STD_ERROR_HANDLE, nul_.get());
  }
  ~RedirectedStdHandles() { restore(); }

  // Puts the real handles back and drops the pipe's write end, so the read sees the end of the output once
  // the child has gone.
  void restore() {
    SetStdHandle(STD_INPUT_HANDLE, saved_in_);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
    SetStdHandle(STD_ERROR_HANDLE, saved_err_);
    write_.reset();
  }

  // Loops until ReadFile fails or returns no bytes, which happens once every write end is closed;
  // call it only after restore, or this process's own write end keeps the read waiting.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
  }

 private:
  HANDLE saved_in_, saved_out_, saved_err_;
  common::UniqueHandle nul_, read_, write_;
};

class Win32ProcessTest : public ::testing::Test {
 protected:
  // The directory name joins the process id with this fixture's address, giving each fixture
  // instance its own directory under the temp path; TearDown removes it, ignoring errors.
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    state_dir_ = std::filesystem::path(std::wstring(temp, n)) /
                 (L"sbx_process_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                  std::to_wstring(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(state_dir_);
    // A failing ASSERT here ends SetUp, and gtest then does not run the test body.
    auto cap = sid_from_string("S-1-5-21-101-202-303-404");
    ASSERT_TRUE(cap);
    cap_ = std::move(*cap);
    auto token = create_restricted_token(cap_.get());
    ASSERT_TRUE(token) << token.error().message();
    token_ = std::move(token->token);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
  }

  std::string state_dir() const { return common::utf16_to_wtf8(state_dir_.wstring()); }
  // Read in binary so line ends stay as written; an absent log reads as an empty string, which the
  // debug tests use to tell whether anything was logged.
  std::string command_log() const {
    std::ifstream in(state_dir_ / L"sandbox_commands.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the echo child in its job under the token and gives back what it wrote (empty when it did not start).
  std::string run_echo(const std::vector<std::string>& args, const ChildEnv& env) {
    // The handles are redirected only around the start; restoring them right after drops this
    // process's pipe write end, so read_all ends once the child does.
    RedirectedStdHandles io;
    auto started = start_in_job(token_.get(), args, state_dir(), env, state_dir());
    io.restore();
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return {};
    }
    // The output is read before waiting: a child that writes more than the pipe holds would
    // otherwise block while the test waits on it.
    std::string out = io.read_all();
    auto code = wait_for_exit_code(started->process.process());
    // value_or(-1) turns a failed wait into a mismatch with 0 instead of an unchecked access.
    EXPECT_EQ(code.value_or(-1), 0);
    return out;
  }

  std::filesystem::path state_dir_;
  OwnedSid cap_;
  common::UniqueHandle token_;
};

// Path and PATH differ only by case and apple has an empty value, so the ordering and empty-value
// rules are seen in a real child; Zeta carries non-ASCII characters through.
ChildEnv echo_env() {
  return {{"Path", "lower"}, {"PATH", "C:\\windows\\system32"}, {"apple", ""}, {"Zeta", "\u00FC\u3000x"}};
}

// The "name=value" entries of an environment block, in order, without those that the system itself puts into
// every new process (Wine adds its own WINE* variables, SystemDrive and SystemRoot).
std::vector<std::string> block_entries(std::u16string_view block) {
  // Stops at an empty entry, which is the second NUL of the terminator, or at the end of the view;
  // entries go through utf16_to_wtf8 so lone surrogates survive the comparison.
  std::vector<std::string> entries;
  while (!block.empty() && block.front() != u'\0') {
    size_t end = block.find(u'\0');
    std::string entry = common::utf16_to_wtf8(block.substr(0, end));
    block.remove_prefix(end + 1);
    if (entry.starts_with("WINE") || entry.starts_with("SystemDrive=") || entry.starts_with("SystemRoot=")) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The echo child's record split into its command line and its environment block; both empty when the record
// is cut short.
struct EchoRecord {
  std::u16string line, block;
};
// The record is a 4-byte unit count in native byte order, that many UTF-16 units of command line,
// then the environment block filling the rest. With a count of 5 and 30 bytes in all, the line
// takes bytes 4 to 13 and the block gets (30 - 4 - 10) / 2 = 8 units; an odd trailing byte is
// dropped by the halving.
EchoRecord echo_record(const std::string& out) {
  std::uint32_t units = 0;
  if (out.size() < 4) return {};
  std::memcpy(&units, out.data(), 4);
  if (out.size() < 4 + 2 * size_t{units}) return {};
  EchoRecord record{.line = std::u16string(units, u'\0'),
                    .block = std::u16string((out.size() - 4 - 2 * units) / 2, u'\0')};
  std::memcpy(record.line.data(), out.data() + 4, 2 * size_t{units});
  std::memcpy(record.block.data(), out.data() + 4 + 2 * units, 2 * record.block.size());
  return record;
}

TEST_F(Win32ProcessTest, ChildUnderTheRestrictedTokenSeesItsExactCommandLineAndEnvironment) {
  // The arguments hold a space, an empty argument, an embedded quote, a trailing backslash inside
  // an argument with a space, and non-ASCII text, all of which need quoting or escaping for the
  // line to come back equal to build_command_line.
  std::vector<std::string> args = {echo_child_path(), "echo", "a b", "", "q\"uote", "C:\\tail dir\\", "\u00FC\u3000x"};
  ChildEnv env = echo_env();
  auto [line, block] = echo_record(run_echo(args, env));

  EXPECT_EQ(common::utf16_to_wtf8(line), common::build_command_line(args));
  // Checked before filtering, because block_entries stops at the first empty entry and would not
  // notice a missing second NUL.
  ASSERT_TRUE(block.ends_with(std::u16string_view(u"\0\0", 2)));
  EXPECT_EQ(block_entries(block), block_entries(build_environment_block(env)));
  EXPECT_EQ(block_entries(block),
            (std::vector<std::string>{"apple=", "PATH=C:\\windows\\system32", "Path=lower", "Zeta=\u00FC\u3000x"}));
}

TEST_F(Win32ProcessTest, ExitStatusComesBackWithAll32Bits) {
  RedirectedStdHandles io;
  // The child is asked to exit with the hex status C0000005; read as a signed 32-bit value,
  // 0xC0000005 is -1073741819, so the top bit must survive the wait.
  std::vector<std::string> args = {echo_child_path(), "exit", "C0000005"};
  auto started = start_in_job(token_.get(), args, state_dir(), echo_env(), state_dir());
  io.restore();
  ASSERT_TRUE(started) << started.error().message();
  auto code = wait_for_exit_code(started->process.process());
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, -1073741819);
}

TEST_F(Win32ProcessTest, ClosingTheJobEndsTheRunningChild) {
  RedirectedStdHandles io;
  std::vector<std::string> args = {echo_child_path(), "sleep"};
  auto started = start_in_job(token_.get(), args, state_dir(), echo_env(), state_dir());
  io.restore();
  ASSERT_TRUE(started) << started.error().message();
  // The zero-timeout wait shows the sleeping child is still running before the job is dropped, so
  // its end afterwards comes from closing the job.
  EXPECT_EQ(WaitForSingleObject(started->process.process(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  started->job.reset();
  // A bound only so that a broken kill-on-close fails instead of hanging the run; not a speed check.
  EXPECT_EQ(WaitForSingleObject(started->process.process(), 60'000), WAIT_OBJECT_0);
}

TEST_F(Win32ProcessTest, ProcessIsCreatedSuspendedAndEndedWhenDroppedBeforeItsResume) {
  RedirectedStdHandles io;
  std::vector<std::string> args = {echo_child_path(), "echo"};
  auto spawned = spawn_sandboxed_process(token_.get(), args, state_dir(), echo_env(), state_dir());
  io.restore();
  ASSERT_TRUE(spawned) << spawned.error().message();
  EXPECT_TRUE(spawned->suspended());
  // The handle is duplicated so the process can still be observed after the owning object is
  // destroyed inside the block below.
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), spawned->process(), GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  common::UniqueHandle process(copy);
  { auto dropped = std::move(*spawned); }
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  DWORD status = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &status));
  // Exit code 1 and no output show the process was ended while suspended, not resumed.
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(io.read_all(), "");  // it never ran
}

TEST_F(Win32ProcessTest, NetworkRateRefusalIsADebugLineWithSbxDebug) {
  // With SBX_DEBUG set, the refusal is written to the command log in the state directory; an empty
  // log means the rate control was accepted and the test skips.
  ScopedVariable debug(L"SBX_DEBUG", L"1");
  auto job = create_job_object(state_dir());
  ASSERT_TRUE(job) << job.error().message();
  std::string log = command_log();
  if (log.empty()) GTEST_SKIP() << "this system accepts the network rate control";
  EXPECT_TRUE(log.starts_with("DEBUG: SetInformationJobObject (NetRateControlInformation) failed: ")) << log;
  EXPECT_TRUE(log.ends_with(" - continuing anyway\n")) << log;
}

TEST_F(Win32ProcessTest, FailedStartWritesItsDebugLineAndNamesTheCode) {
  ScopedVariable debug(L"SBX_DEBUG", L"1");
  RedirectedStdHandles io;
  // The program path contains a space, so the logged command quotes it; since the file does not
  // exist the start fails with code 2. The returned error names only the code, while the log line
  // carries the full create_process_failure_line text.
  std::vector<std::string> args = {state_dir() + "\\missing program.exe", "x"};
  auto spawned = spawn_sandboxed_process(token_.get(), args, state_dir(), echo_env(), state_dir());
  io.restore();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message(), "CreateProcessAsUserW failed: 2");
  std::string log = command_log();
  EXPECT_TRUE(log.starts_with("DEBUG: CreateProcessAsUserW failed: 2 (")) << log;
  EXPECT_NE(log.find(") | cwd=" + state_dir() + " | cmd=\"" + args[0] + "\" x | env_u16_len="), std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with(" | si_flags=256\n")) << log;
}

TEST_F(Win32ProcessTest, CommandLineOfTheLimitStartsAndOneUnitMoreFailsBeforeAnyProcessExists) {
  std::vector<std::string> args = {echo_child_path(), "echo"};
  // base counts the line with its NUL. The appended argument of kCommandLineLimit - base units
  // adds one separating space too, so with a limit of 32767 the total is base + (32767 - base) + 1
  // = 32768, as the error below reports.
  const size_t base = common::command_line_units(common::build_command_line(args));  // with the terminating NUL
  // One unit over: refused before the system is asked, so no process exists and nothing is written.
  args.push_back(std::string(common::kCommandLineLimit - base, 'x'));
  ASSERT_EQ(common::command_line_units(common::build_command_line(args)), common::kCommandLineLimit + 1);
  {
    RedirectedStdHandles io;
    auto spawned = spawn_sandboxed_process(token_.get(), args, state_dir(), echo_env(), state_dir());
    io.restore();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message(),
              "Command line too long: 32768 UTF-16 units with its terminating NUL, more than the Windows limit of "
              "32767");
    EXPECT_EQ(io.read_all(), "");
  }
  // At the limit: 32,766 units and the NUL reach the command whole.
  args.back().pop_back();
  const std::u16string line = echo_record(run_echo(args, echo_env())).line;
  EXPECT_EQ(line.size(), common::kCommandLineLimit - 1);
  EXPECT_EQ(common::utf16_to_wtf8(line), common::build_command_line(args));
}

TEST_F(Win32ProcessTest, MissingStandardInputFailsBeforeAnyProcessExists) {
  RedirectedStdHandles io;
  // Cleared after the redirection is set up, so restore still puts back the saved handle.
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  std::vector<std::string> args = {echo_child_path(), "echo"};
  auto spawned = spawn_sandboxed_process(token_.get(), args, state_dir(), echo_env(), state_dir());
  io.restore();
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().message().starts_with("GetStdHandle failed: ")) << spawned.error().message();
}

TEST(Win32ErrorMessageTest, SystemTextWithoutLineBreakOrTheFallback) {
  std::string known = win32_error_message(2);
  EXPECT_FALSE(known.empty());
  EXPECT_FALSE(known.starts_with("Win32 error"));
  EXPECT_NE(known.back(), '\n');
  EXPECT_NE(known.back(), '\r');
  // Codes without system text fall back to the code in decimal, taken as signed: 0x7FFFFFFF shows
  // as 2147483647 and -1 stays -1.
  EXPECT_EQ(win32_error_message(0x7FFFFFFF), "Win32 error 2147483647");
  EXPECT_EQ(win32_error_message(-1), "Win32 error -1");
}

// Reads the NUL device's DACL back and counts access-allowed entries whose SID matches; a second
// grant must not add another. Where the device or its DACL cannot be read the test skips instead
// of failing.
TEST(NulDeviceTest, GrantingTwiceLeavesAtMostOneEntryForTheSid) {
  auto cap = sid_from_string("S-1-5-21-7-7-7-7");
  ASSERT_TRUE(cap);
  grant_nul_device_access(cap->get());
  grant_nul_device_access(cap->get());
  common::UniqueHandle device(CreateFileW(L"\\\\.\\NUL", READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) GTEST_SKIP() << "the device cannot be opened here";
  PACL dacl = nullptr;
  common::LocalMemory<void> descriptor;
  if (GetSecurityInfo(device.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      descriptor.receive()) != ERROR_SUCCESS ||
      dacl == nullptr) {
    GTEST_SKIP() << "the device's DACL cannot be read here";
  }
  int entries_for_sid = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&ace->SidStart, cap->get())) ++entries_for_sid;
  }
  EXPECT_LE(entries_for_sid, 1);
}

TEST(RevokePathAccessTest, MissingPathReturnsNormally) {
  auto cap = sid_from_string("S-1-5-21-7-7-7-7");
  ASSERT_TRUE(cap);
  // Nothing is asserted: the call only has to return for a path that does not exist.
  revoke_path_access("C:\\definitely\\not\\here", cap->get());
}

}  // namespace
}  // namespace sandbox

#endif  // _WIN32
