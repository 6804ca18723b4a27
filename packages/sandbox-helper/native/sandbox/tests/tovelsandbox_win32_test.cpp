// tovelsandbox.exe end to end on a Windows system (Wine in CI): the program is started as a host would start
// it, non-elevated and with a profile folder of its own under a fresh temporary directory, and runs the echo
// child program, or the proxy client behind its proxy child, as its command. Wine does not enforce restricted
// tokens or file DACLs, so what is checked is what the launcher hands over and leaves behind: exit codes, the
// command's environment, the state files, the proxy's decisions.
#ifdef _WIN32

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxied_client.h"
#include "utf8.h"
#include "win32/env.h"
#include "win32/logging.h"
#include "win32/process.h"
#include "win_command_line.h"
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
    Running running = start(line_of(args, program), "", with_switch, elevated);
    return finish(running);
  }

  static std::string line_of(const std::vector<std::string>& args, const std::string& program = own_profile_exe()) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::build_command_line(argv);
  }

  struct Running {
    common::UniqueHandle process;
    fs::path out_path, err_path;
  };

  // Starts the program with the command line `line` as it stands; the standard streams go to files named
  // after `tag`, so that several runs can go on at once.
  Running start(const std::string& line, const std::string& tag, bool with_switch = true, bool elevated = false) {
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
    std::u16string wide_line = common::wtf8_to_utf16(line);
    std::u16string block = build_environment_block(env);

    Running running{.out_path = root_ / ("stdout" + tag + ".txt"), .err_path = root_ / ("stderr" + tag + ".txt")};
    common::UniqueHandle out = inheritable(running.out_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    common::UniqueHandle err = inheritable(running.err_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    common::UniqueHandle in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOW si{.cb = sizeof(STARTUPINFOW), .dwFlags = STARTF_USESTDHANDLES, .hStdInput = in.get(),
                    .hStdOutput = out.get(), .hStdError = err.get()};
    PROCESS_INFORMATION pi{};
    common::UniqueHandle token = start_token(elevated);
    EXPECT_TRUE(token) << "no token of the wanted elevation";
    if (!token) return running;
    BOOL created =
        CreateProcessAsUserW(token.get(), nullptr, reinterpret_cast<wchar_t*>(wide_line.data()), nullptr, nullptr,
                             TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
    EXPECT_TRUE(created) << GetLastError();
    if (!created) return running;
    CloseHandle(pi.hThread);
    running.process.reset(pi.hProcess);
    return running;
  }

  Outcome finish(Running& running) {
    Outcome outcome;
    if (!running.process) return outcome;
    WaitForSingleObject(running.process.get(), INFINITE);
    GetExitCodeProcess(running.process.get(), &outcome.code);
    outcome.out = read_file(running.out_path);
    outcome.err = read_file(running.err_path);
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
  EXPECT_EQ(echoed_command_line(echoed.out), common::build_command_line(command));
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

// The JSON reader resolves "\u0000" and Win32 reads a path only up to it: ".." with a NUL after it would pass
// as a name inside the launch folder and then open its parent for writing. The launch folder lies one level
// below the workspace, so that its parent holds nothing else the launch refuses.
TEST_F(TovelsandboxTest, ParentFolderIsRefusedWithOrWithoutANulAfterIt) {
  const fs::path launch_folder = workspace_ / "inner";
  fs::create_directories(launch_folder);
  const struct {
    const char* name;
    std::string path_json;
    std::string err;
  } cases[] = {
      {"parent", "..", "Error: Failed to apply sandbox: Writable path .. leaves the launch folder\n"},
      {"parent_cut_at_nul", R"(..\u0000)",
       "Error: Failed to parse sandbox policy: additionalReadwritePaths[0] holds a control character (U+0000)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string policy = R"({"type":"workspace_readwrite","cwd":"w","additionalReadwritePaths":[")" +
                               c.path_json + R"("]})";
    Outcome refused = run(
        {"--sandbox-policy-cwd", u8(launch_folder), "--sandbox-policy", policy, "--", echo_child(), "echo"});
    EXPECT_EQ(refused.code, 1u);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
  }
}

TEST_F(TovelsandboxTest, ControlFilesTheCommandMadeInTheGitFolderAreNamedAndACommondirRemoved) {
  fs::create_directories(workspace_ / ".git" / "hooks");
  std::ofstream(workspace_ / ".git" / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(workspace_ / ".git" / "config") << "[core]\n";
  Outcome made = run(sandbox_args(kReadwrite, {echo_child(), "make", ".git\\commondir", ".git\\config.worktree"}));
  ASSERT_EQ(made.code, 0u) << made.err;
  EXPECT_FALSE(fs::exists(workspace_ / ".git" / "commondir"));
  EXPECT_TRUE(fs::exists(workspace_ / ".git" / "config.worktree"));
  EXPECT_NE(made.err.find("sandbox: removed " + u8(workspace_ / ".git" / "commondir")), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("sandbox: the sandboxed command made " + u8(workspace_ / ".git" / "config.worktree")),
            std::string::npos)
      << made.err;

  // A preflight runs nothing, so nothing is looked for.
  Outcome pre = run(sandbox_args(kReadwrite, {echo_child(), "echo"}, {"--preflight-only"}));
  EXPECT_EQ(pre.code, 0u);
  EXPECT_EQ(pre.err, "");
}

TEST_F(TovelsandboxTest, GitFoldersTheCommandMadeAreNamedAfterItEndsAndLeftInPlace) {
  fs::create_directories(workspace_ / ".git" / "hooks");
  std::ofstream(workspace_ / ".git" / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(workspace_ / ".git" / "config") << "[core]\n";
  Outcome made = run(sandbox_args(
      kReadwrite, {echo_child(), "make", "sub\\.git\\config", ".git\\modules\\lib\\config", "src\\plain\\"}));
  ASSERT_EQ(made.code, 0u) << made.err;
  for (const fs::path& planted : {workspace_ / "sub" / ".git", workspace_ / ".git" / "modules" / "lib"}) {
    EXPECT_NE(made.err.find("sandbox: the sandboxed command made the git folder " + u8(planted) + ", "),
              std::string::npos)
        << made.err;
    EXPECT_TRUE(fs::exists(planted / "config")) << u8(planted);  // it may be real work
  }
  EXPECT_EQ(made.err.find("plain"), std::string::npos) << made.err;

  // The next launch finds them there, and names nothing it did not make.
  Outcome again = run(sandbox_args(kReadwrite, {echo_child(), "exit", "0"}));
  EXPECT_EQ(again.code, 0u);
  EXPECT_EQ(again.err, "");
}

// The DACL of a path as SDDL text.
std::string dacl_text(const fs::path& path) {
  PACL dacl = nullptr;
  common::LocalMemory<void> descriptor;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            descriptor.receive()) != ERROR_SUCCESS) {
    return "unreadable";
  }
  common::LocalMemory<wchar_t> text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, text.receive(), nullptr)) {
    return "unconvertible";
  }
  return common::utf16_to_wtf8(reinterpret_cast<const char16_t*>(text.get()));
}

// A ".git" file the command may have written, naming another repository of the user's: the launch must not
// touch that repository's access lists. Wine keeps no access list of its own but rewrites a file's mode bits
// from the one it is given, so a read-only file there would lose its read-only attribute.
TEST_F(TovelsandboxTest, PointerToARepositoryOutsideTheWorkspaceLeavesThatRepositoryAlone) {
  const fs::path other = root_ / "other" / ".git";
  fs::create_directories(other / "hooks");
  fs::create_directories(other / "objects" / "info");
  std::ofstream(other / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(other / "config") << "[core]\n";
  std::ofstream(other / "objects" / "info" / "alternates") << "C:/x\n";
  std::ofstream(workspace_ / ".git") << "gitdir: " << u8(other) << "\n";
  const fs::path closed[] = {other / "config", other / "objects" / "info" / "alternates"};
  std::vector<std::string> before;
  for (const fs::path& path : closed) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    before.push_back(dacl_text(path));
  }

  Outcome ran = run(sandbox_args(kReadwrite, {echo_child(), "exit", "0"}));
  EXPECT_EQ(ran.code, 0u) << ran.err;
  EXPECT_EQ(ran.err, "");
  for (std::size_t i = 0; i < std::size(closed); ++i) {
    SCOPED_TRACE(u8(closed[i]));
    EXPECT_NE(GetFileAttributesW(closed[i].c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(dacl_text(closed[i]), before[i]);
    SetFileAttributesW(closed[i].c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder can be removed
  }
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

// Starts the echo child's "sleep" with `path` open as its standard input, shared as `share` asks: a second
// process that holds the file until it is ended.
common::UniqueHandle hold_open(const fs::path& path, DWORD share) {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  common::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr));
  common::UniqueHandle nul = inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  if (!file || !nul) return {};
  STARTUPINFOW si{.cb = sizeof(STARTUPINFOW), .dwFlags = STARTF_USESTDHANDLES, .hStdInput = file.get(),
                  .hStdOutput = nul.get(), .hStdError = nul.get()};
  const std::vector<std::string> argv = {echo_child(), "sleep"};
  std::u16string line = common::wtf8_to_utf16(common::build_command_line(argv));
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return {};
  }
  CloseHandle(pi.hThread);
  return common::UniqueHandle(pi.hProcess);
}

void end_holder(HANDLE holder) {
  TerminateProcess(holder, 0);
  WaitForSingleObject(holder, INFINITE);
}

const std::regex kCapSidForm(R"(\{"workspace":"S-1-5-21(-\d+){4}","readonly":"S-1-5-21(-\d+){4}"\})");
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST_F(TovelsandboxTest, LaunchSucceedsWhileAnotherProcessHoldsCapSidOpen) {
  const std::vector<std::string> command = {echo_child(), "exit", "0"};
  ASSERT_EQ(run(sandbox_args(kReadwrite, command)).code, 0u);
  const fs::path cap_sid = state_dir() / "cap_sid";
  const std::string stored = read_file(cap_sid);
  // With every sharing, and without delete sharing as most programs open a file: the file already holds what
  // the launch would write, so it is left alone.
  for (DWORD share : {kShareAll, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
    SCOPED_TRACE(share);
    common::UniqueHandle holder = hold_open(cap_sid, share);
    ASSERT_TRUE(holder);
    Outcome held = run(sandbox_args(kReadwrite, command));
    end_holder(holder.get());
    EXPECT_EQ(held.code, 0u) << held.err;
    EXPECT_EQ(read_file(cap_sid), stored);
  }

  // A file of the older form must be replaced: the launch waits for the holder, which lets go after a second.
  const std::string bare = "S-1-5-21-11-22-33-44";
  { std::ofstream(cap_sid, std::ios::binary | std::ios::trunc) << bare << "\n"; }
  common::UniqueHandle holder = hold_open(cap_sid, kShareAll);
  ASSERT_TRUE(holder);
  std::thread release([&] {
    Sleep(1000);
    end_holder(holder.get());
  });
  Outcome replaced = run(sandbox_args(kReadwrite, command));
  release.join();
  EXPECT_EQ(replaced.code, 0u) << replaced.err;
  const std::string rewritten = read_file(cap_sid);
  EXPECT_TRUE(std::regex_match(rewritten, kCapSidForm)) << rewritten;
  EXPECT_TRUE(rewritten.starts_with(R"({"workspace":")" + bare + "\",")) << rewritten;
}

TEST_F(TovelsandboxTest, EightLaunchesAtOnceAllSucceedAndLeaveAWellFormedCapSid) {
  const fs::path cap_sid = state_dir() / "cap_sid";
  const std::vector<std::string> command = {echo_child(), "exit", "0"};
  // A file of the older form: each launch reads it, makes a readonly SID of its own and writes the file, while
  // the others read and write it too.
  fs::create_directories(state_dir());
  std::ofstream(cap_sid, std::ios::binary) << "S-1-5-21-11-22-33-44";
  std::vector<Running> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(start(line_of(sandbox_args(kReadwrite, command)), std::to_string(i)));
  for (Running& running : runs) {
    Outcome outcome = finish(running);
    EXPECT_EQ(outcome.code, 0u) << outcome.err;
  }
  // Never half a file: a launch that read one would have made a workspace SID of its own.
  const std::string written = read_file(cap_sid);
  EXPECT_TRUE(std::regex_match(written, kCapSidForm)) << written;
  EXPECT_TRUE(written.starts_with(R"({"workspace":"S-1-5-21-11-22-33-44",)")) << written;
  // Each line's text and its line feed are appended apart, so lines of launches at once may interleave there:
  // the texts are counted, not the lines.
  const std::string cmd = truncate_command(command);
  const std::string all = log();
  auto occurrences = [&](const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("START: " + cmd), 8) << all;
  EXPECT_EQ(occurrences("SUCCESS: " + cmd), 8) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 16) << all;
  size_t entries = 0;  // no temporary file left behind
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state_dir())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(TovelsandboxTest, CommandLineOfTheLimitRunsWholeAndOneUnitMoreIsRefusedAndLogged) {
  // The launcher's own command line carries the no-break spaces unquoted (its parser splits at blanks and tabs
  // only), two units each with their separator; the command's quotes them, four units each. So the command's
  // line reaches the limit while the launcher's stays well below it.
  constexpr size_t kNoBreakSpaces = 7000;
  // One unit over first, on a fresh profile: nothing but the two log lines may come of it.
  for (size_t units : {common::kCommandLineLimit + 1, common::kCommandLineLimit, common::kCommandLineLimit - 1}) {
    SCOPED_TRACE(units);  // with the terminating NUL
    std::vector<std::string> command = {echo_child(), "echo"};
    command.insert(command.end(), kNoBreakSpaces, "\u00A0");
    const size_t base = common::command_line_units(common::build_command_line(command));
    ASSERT_LT(base + 1, units);
    const std::string padding(units - base - 1, 'x');  // with its separating space, one unit per character
    command.push_back(padding);
    ASSERT_EQ(common::command_line_units(common::build_command_line(command)), units);

    std::string line = line_of(sandbox_args(kReadonly, {echo_child(), "echo"}));
    for (size_t i = 0; i < kNoBreakSpaces; ++i) line += " \u00A0";
    line += " " + padding;
    ASSERT_LT(common::command_line_units(line), common::kCommandLineLimit);

    const std::string log_before = log();
    Running running = start(line, "");
    Outcome outcome = finish(running);
    const std::string cmd = truncate_command(command);
    if (units > common::kCommandLineLimit) {
      const std::string message = "Command line too long: " + std::to_string(units) +
                                  " UTF-16 units with its terminating NUL, more than the Windows limit of 32767";
      EXPECT_EQ(outcome.code, 1u);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "Error: Failed to apply sandbox: " + message + "\n");
      EXPECT_EQ(log(), "START: " + cmd + "\nFAILURE: " + cmd + " (" + message + ")\n");
      EXPECT_FALSE(fs::exists(state_dir() / "cap_sid"));  // refused before anything was changed
    } else {
      EXPECT_EQ(outcome.code, 0u) << outcome.err;
      EXPECT_EQ(echoed_command_line(outcome.out), common::build_command_line(command));  // whole, not cut short
      EXPECT_EQ(log(), log_before + "START: " + cmd + "\nSUCCESS: " + cmd + "\n");
    }
  }
}

// A config as PowerShell 5 writes it, byte order mark first, is read as git reads it: what its core.hooksPath
// names is looked after. Wine keeps no access list on a file and reports the same one before and after (it only
// rewrites the Unix mode of every path that got an entry, allowed or denied, which a Windows program cannot
// read), so the folder is left absent here: the launcher watches it, and names it once the command has made it.
// A config that cannot be read is named on standard error.
TEST_F(TovelsandboxTest, ConfigWithAByteOrderMarkHasItsHooksPathWatchedAndOneUnreadableIsNamed) {
  fs::create_directories(workspace_ / ".git" / "hooks");
  std::ofstream(workspace_ / ".git" / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(workspace_ / ".git" / "config", std::ios::binary)
      << "\xEF\xBB\xBF[core]\r\n\thooksPath = .githooks\r\n";
  Outcome made = run(sandbox_args(kReadwrite, {echo_child(), "make", ".githooks"}));
  ASSERT_EQ(made.code, 0u) << made.err;
  EXPECT_EQ(made.err, "sandbox: the sandboxed command made " + u8(workspace_ / ".githooks") +
                          ", which git reads or runs; look at it before using git here\n");

  // Part of a mark is no mark: git refuses the file, and so does the launcher, aloud.
  std::ofstream(workspace_ / ".git" / "config", std::ios::binary | std::ios::trunc) << "\xEF\xBB[core]\n";
  Outcome unreadable = run(sandbox_args(kReadwrite, {echo_child(), "exit", "0"}));
  ASSERT_EQ(unreadable.code, 0u) << unreadable.err;
  EXPECT_NE(unreadable.err.find("sandbox: Git configuration could not be read: bad config line 1 in " +
                                u8(workspace_ / ".git" / "config") + ": malformed key"),
            std::string::npos)
      << unreadable.err;
}

}  // namespace
}  // namespace sandbox

#endif  // _WIN32
