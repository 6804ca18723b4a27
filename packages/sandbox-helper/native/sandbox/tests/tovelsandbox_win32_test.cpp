// tovelsandbox.exe end to end on a Windows system (Wine in CI): the program is started as a host would start
// it, non-elevated and with a profile folder of its own under a fresh temporary directory, and runs the echo
// child program, or the proxy client behind its proxy child, as its command. Wine does not enforce restricted
// tokens or file DACLs, so what is checked is what the launcher hands over and leaves behind: exit codes, the
// command's environment, the state files, the proxy's decisions.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "proxied_client.h"
#include "utf8.h"
#include "win32/env.h"
#include "win32/logging.h"
#include "win32/process.h"
#include "win_handle.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

std::wstring exe_dir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L'\\') + 1);
  return dir;
}

std::string in_exe_dir(const wchar_t* name) {
  const std::wstring path = exe_dir() + name;
  return common::utf16_to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), path.size()));
}
std::string sandbox_exe() { return in_exe_dir(L"tovelsandbox.exe"); }
// The program with its profile folder read from USERPROFILE: the tests' own, under their temporary directory.
std::string own_profile_exe() { return in_exe_dir(L"sandbox_own_profile.exe"); }
std::string echo_child() { return in_exe_dir(L"sandbox_echo_child.exe"); }
std::string proxy_client() { return in_exe_dir(L"sandbox_proxy_client.exe"); }

std::string u8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool token_elevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// A token for starting the program: the test's own when it is not elevated; otherwise the limited token linked
// to it, which is what a host started without administrator rights runs with.
common::UniqueHandle start_token(bool elevated_wanted) {
  common::UniqueHandle own;
  OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, own.receive());
  if (token_elevated(own.get()) == elevated_wanted) {
    common::UniqueHandle primary;
    DuplicateTokenEx(own.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, primary.receive());
    return primary;
  }
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof linked, &size)) return {};
  common::UniqueHandle linked_token(linked.LinkedToken);
  if (token_elevated(linked_token.get()) != elevated_wanted) return {};
  common::UniqueHandle primary;
  DuplicateTokenEx(linked_token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                   primary.receive());
  return primary;
}

common::UniqueHandle inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  return common::UniqueHandle(
      CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition, 0, nullptr));
}

struct Outcome {
  DWORD code = 0;
  std::string out;
  std::string err;
};

class TovelsandboxTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = fs::path(temp) / ("tovelsandbox-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(GetTickCount64()));
    profile_ = root_ / "profile";
    workspace_ = root_ / "workspace";
    fs::create_directories(profile_);
    fs::create_directories(workspace_);
    fs::create_directories(root_ / "temp");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path state_dir() const { return profile_ / ".tovel-sandbox"; }
  std::string workspace() const { return u8(workspace_); }

  // Runs tovelsandbox.exe with `args`, the test's environment with USERPROFILE pointing at the temporary
  // profile, and the experimental switch set when asked.
  Outcome run(const std::vector<std::string>& args, bool with_switch = true, bool elevated = false,
              const std::string& program = own_profile_exe()) {
    ChildEnv env = load_child_env(environment_entries());
    env["USERPROFILE"] = u8(profile_);
    // The test's profile lies inside the user's temp folder, which no launch may open for writing; a real
    // profile holds its temp folder, not the other way round.
    env["TEMP"] = env["TMP"] = u8(root_ / "temp");
    if (with_switch) {
      env[std::string(kSwitch)] = "";
    } else {
      env.erase(std::string(kSwitch));
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::u16string line = common::wtf8_to_utf16(build_command_line(argv));
    std::u16string block = build_environment_block(env);

    const fs::path out_path = root_ / "stdout.txt";
    const fs::path err_path = root_ / "stderr.txt";
    common::UniqueHandle out = inheritable(out_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    common::UniqueHandle err = inheritable(err_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    common::UniqueHandle in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOW si{.cb = sizeof(STARTUPINFOW), .dwFlags = STARTF_USESTDHANDLES, .hStdInput = in.get(),
                    .hStdOutput = out.get(), .hStdError = err.get()};
    PROCESS_INFORMATION pi{};
    common::UniqueHandle token = start_token(elevated);
    EXPECT_TRUE(token) << "no token of the wanted elevation";
    if (!token) return {};
    BOOL created = CreateProcessAsUserW(token.get(), nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr,
                                        nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
    EXPECT_TRUE(created) << GetLastError();
    if (!created) return {};
    common::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    Outcome outcome;
    GetExitCodeProcess(process.get(), &outcome.code);
    out.reset();
    err.reset();
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    return outcome;
  }

  std::vector<std::string> sandbox_args(const std::string& policy, std::vector<std::string> command,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--sandbox-policy-cwd", workspace(), "--sandbox-policy", policy};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  std::string log() const { return read_file(state_dir() / "sandbox_commands.log"); }

  static constexpr std::string_view kSwitch = "TOVEL_EXPERIMENTAL_SANDBOX_WIN32";
  fs::path root_, profile_, workspace_;

 private:
  static std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      entries.push_back(common::utf16_to_wtf8(reinterpret_cast<const char16_t*>(p)));
    }
    FreeEnvironmentStringsW(block);
    return entries;
  }
};

const std::string kReadwrite = R"({"type":"workspace_readwrite","cwd":"w"})";
const std::string kReadonly = R"({"type":"workspace_readonly","cwd":"w","networkAccess":true})";

// The echo record: the command line's length in UTF-16 units, the command line, the environment block.
std::map<std::string, std::string> echoed_environment(const std::string& record) {
  std::map<std::string, std::string> env;
  if (record.size() < 4) return env;
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  const std::size_t units = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::size_t>(bytes[3]) << 24;
  std::u16string block((record.size() - 4) / 2 - units, u'\0');
  std::memcpy(block.data(), record.data() + 4 + units * 2, block.size() * 2);
  for (std::size_t at = 0; at < block.size() && block[at] != u'\0';) {
    std::size_t end = block.find(u'\0', at);
    std::string entry = common::utf16_to_wtf8(std::u16string_view(block).substr(at, end - at));
    std::size_t eq = entry.find('=', 1);
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

// The command line the echo child was started with.
std::string echoed_command_line(const std::string& record) {
  if (record.size() < 4) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  const std::size_t units = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::size_t>(bytes[3]) << 24;
  std::u16string line(units, u'\0');
  std::memcpy(line.data(), record.data() + 4, units * 2);
  return common::utf16_to_wtf8(line);
}

TEST_F(TovelsandboxTest, ArgumentsReachTheCommandAsUtf16) {
  // Characters outside every ANSI code page, and one outside the Basic Multilingual Plane.
  const std::vector<std::string> command = {echo_child(), "echo", "\u00FC\u3000x", "a b", "\U0001F600"};
  Outcome echoed = run(sandbox_args(kReadonly, command));
  ASSERT_EQ(echoed.code, 0u) << echoed.err;
  EXPECT_EQ(echoed_command_line(echoed.out), build_command_line(command));
  EXPECT_EQ(log(), "START: " + truncate_command(command) + "\nSUCCESS: " + truncate_command(command) + "\n");
}

TEST_F(TovelsandboxTest, CommandExitCodeLogLinesAndCapSidFile) {
  Outcome three = run(sandbox_args(kReadwrite, {echo_child(), "exit", "3"}));
  EXPECT_EQ(three.code, 3u) << three.err;
  Outcome crash = run(sandbox_args(kReadwrite, {echo_child(), "exit", "C0000005"}));
  EXPECT_EQ(crash.code, 0xC0000005u) << crash.err;
  Outcome zero = run(sandbox_args(kReadonly, {echo_child(), "exit", "0"}));
  EXPECT_EQ(zero.code, 0u) << zero.err;

  const std::string cmd = echo_child() + " exit ";
  EXPECT_EQ(log(), "START: " + cmd + "3\nFAILURE: " + cmd + "3 (exit code 3)\n" +
                       "START: " + cmd + "C0000005\nFAILURE: " + cmd + "C0000005 (exit code -1073741819)\n" +
                       "START: " + cmd + "0\nSUCCESS: " + cmd + "0\n");
  const std::string cap_sid = read_file(state_dir() / "cap_sid");
  const std::regex form(R"(\{"workspace":"S-1-5-21(-\d+){4}","readonly":"S-1-5-21(-\d+){4}"\})");
  EXPECT_TRUE(std::regex_match(cap_sid, form))
      << cap_sid;
}

TEST_F(TovelsandboxTest, OfflineCommandSeesBlockedNetworkAndShims) {
  Outcome echoed = run(sandbox_args(kReadwrite, {echo_child(), "echo"}));
  ASSERT_EQ(echoed.code, 0u) << echoed.err;
  auto env = echoed_environment(echoed.out);
  const std::string shims = u8(profile_ / ".sbx-denybin");
  EXPECT_EQ(env["SBX_NONET_ACTIVE"], "1");
  EXPECT_EQ(env["HTTP_PROXY"], "http://127.0.0.1:9");
  EXPECT_EQ(env["USERPROFILE"], u8(profile_));
  EXPECT_TRUE(env.contains("GIT_PAGER") && env.contains("PAGER") && env.contains("LESS"));
  std::string path = env.contains("PATH") ? env["PATH"] : env["Path"];
  EXPECT_TRUE(path.starts_with(shims + ";")) << path;
  for (const char* shim : {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"}) {
    EXPECT_EQ(read_file(profile_ / ".sbx-denybin" / shim), kDenyShimContent) << shim;
  }
  // A temp folder of its own inside the user's, named by the capability SID of the run.
  const std::string temp = env["TEMP"];
  EXPECT_EQ(env["TMP"], temp);
  EXPECT_TRUE(temp.starts_with(u8(root_ / "temp" / "tovel-sandbox-S-1-5-21-"))) << temp;
  EXPECT_TRUE(fs::is_directory(common::wtf8_to_wstring(temp))) << temp;
}

TEST_F(TovelsandboxTest, DirectCommandGetsNoNetworkVariables) {
  Outcome echoed = run(sandbox_args(kReadonly, {echo_child(), "echo"}));
  ASSERT_EQ(echoed.code, 0u) << echoed.err;
  auto env = echoed_environment(echoed.out);
  EXPECT_FALSE(env.contains("SBX_NONET_ACTIVE"));
  EXPECT_TRUE(env.contains("GIT_PAGER"));
}

TEST_F(TovelsandboxTest, PreflightStartsNothing) {
  Outcome pre = run(sandbox_args(kReadwrite, {echo_child(), "echo"}, {"--preflight-only"}));
  EXPECT_EQ(pre.code, 0u) << pre.err;
  EXPECT_EQ(pre.out, "");  // the echo child would have written its record here
  EXPECT_EQ(log(), "START: " + echo_child() + " echo\n");
  EXPECT_TRUE(fs::exists(state_dir() / "cap_sid"));
}

TEST_F(TovelsandboxTest, RootsThatOpenTooMuchAreRefusedBeforeAnythingRuns) {
  std::string profile_json;
  for (char c : u8(profile_)) profile_json += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string opens_profile =
      R"({"type":"workspace_readwrite","cwd":"w","additionalReadwritePaths":[")" + profile_json + R"("]})";
  Outcome profile = run(sandbox_args(opens_profile, {echo_child(), "echo"}));
  EXPECT_EQ(profile.code, 1u);
  EXPECT_EQ(profile.out, "");
  EXPECT_EQ(profile.err,
            "Error: Failed to apply sandbox: Writable path " + u8(profile_) + " holds the profile folder\n");

  Outcome climbing = run(sandbox_args(
      R"({"type":"workspace_readwrite","cwd":"w","additionalReadwritePaths":["..\\profile"]})", {echo_child()}));
  EXPECT_EQ(climbing.code, 1u);
  EXPECT_EQ(climbing.err, "Error: Failed to apply sandbox: Writable path ..\\profile leaves the launch folder\n");
}

TEST_F(TovelsandboxTest, InsecureNoneRefusedAfterItsStartLine) {
  Outcome refused = run(sandbox_args(R"({"type":"insecure_none"})", {echo_child(), "echo"}));
  EXPECT_EQ(refused.code, 1u);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: Failed to apply sandbox: InsecureNone is not supported for sandboxing\n");
  EXPECT_EQ(log(), "START: " + echo_child() + " echo\n");
  EXPECT_FALSE(fs::exists(state_dir() / "cap_sid"));
}

TEST_F(TovelsandboxTest, WithoutTheSwitchNothingHappens) {
  Outcome off = run(sandbox_args(kReadwrite, {echo_child(), "echo"}), /*with_switch=*/false, /*elevated=*/false,
                    sandbox_exe());
  EXPECT_EQ(off.code, 2u);
  EXPECT_EQ(off.err, "Tovel Sandbox is unsupported\n");
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(TovelsandboxTest, ElevatedRunIsRefusedBeforeTheStateDirectory) {
  Outcome elevated = run(sandbox_args(kReadwrite, {echo_child(), "echo"}), /*with_switch=*/true, /*elevated=*/true,
                         sandbox_exe());
  EXPECT_EQ(elevated.code, 1u);
  EXPECT_EQ(elevated.out, "");
  EXPECT_EQ(elevated.err,
            "Error: Failed to apply sandbox: Sandbox cannot run from an elevated administrator process. Please run "
            "Tovel without administrator privileges.\n");
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(TovelsandboxTest, ProxiedCommandReachesOnlyWhatThePolicyAllows) {
  for (const auto& c : e2e::proxied_client_cases()) {
    SCOPED_TRACE(c.name);
    e2e::Origins origins;
    const fs::path decisions = root_ / (std::string(c.name) + " decisions.jsonl");
    Outcome ran = run(sandbox_args(kReadonly, e2e::client_command(proxy_client(), c, origins),
                                   {"--policy-json", e2e::network_policy(decisions)}));
    e2e::check_proxied_run(c, {.code = ran.code, .out = ran.out, .err = ran.err}, origins, decisions);
  }
}

}  // namespace
}  // namespace sandbox

#endif  // _WIN32
