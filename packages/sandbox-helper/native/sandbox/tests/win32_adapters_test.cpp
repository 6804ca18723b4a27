// The Win32 adapters against the real system (run under Wine in the Windows build).
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "unicode.h"
#include "utf8.h"
#include "win32/env.h"
#include "win32/host.h"
#include "win32/logging.h"
#include "win32/path_rules.h"
#include "win_handle.h"

namespace sandbox {
namespace {

// A fresh directory under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  // Names the folder from the process id, the tick count and a counter, so folders made by several
  // processes, or twice within one tick by this one, do not meet.
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    // GetTempPathW returns the count of characters written, without the terminating null, so the
    // string below takes exactly the folder's path.
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    std::wstring path = std::wstring(base, n) + L"sbx-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter_++);
    CreateDirectoryW(path.c_str(), nullptr);
    // Kept as WTF-8, the form the adapters take, and turned back into UTF-16 for the removal.
    path_ = common::utf16_to_wtf8(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind silently.
    std::filesystem::remove_all(std::filesystem::path(common::wtf8_to_wstring(path_)), ec);
  }
  const std::string& path() const { return path_; }

 private:
  // Shared by every TempDir of the process and bumped once per folder.
  static inline int counter_ = 0;
  std::string path_;
};

// The real environment, except for a profile folder of the test's own.
class ProfileOverride : public Environment {
 public:
  // Forwards every query to the system's environment except the profile folder, so code that
  // writes under the profile writes into a TempDir while PATH and the rest stay real.
  explicit ProfileOverride(std::string profile) : profile_(std::move(profile)) {}
  std::optional<std::string> get(const std::string& name) override { return system_host().env.get(name); }
  bool present(const std::string& name) override { return system_host().env.present(name); }
  std::vector<std::string> entries() override { return system_host().env.entries(); }
  std::optional<std::string> profile_folder() override { return profile_; }

 private:
  std::string profile_;
};

// The adapter's answer must be an existing directory, even through links, and must equal
// USERPROFILE up to ASCII case.
TEST(Win32AdaptersTest, ProfileFolderIsTheUsersProfile) {
  auto profile = system_host().env.profile_folder();
  ASSERT_TRUE(profile);
  auto info = system_host().fs.metadata(*profile, /*follow_links=*/true);
  ASSERT_TRUE(info) << *profile;
  EXPECT_TRUE(info->is_directory);
  auto userprofile = system_host().env.get("USERPROFILE");
  ASSERT_TRUE(userprofile);
  EXPECT_EQ(common::to_lower_ascii(*profile), common::to_lower_ascii(*userprofile));
}

TEST(Win32AdaptersTest, EnvironmentQueries) {
  // The value has '=' after the first one, so the entries and the child's map must split each
  // entry only at its first '='; the two UTF-16 accented letters come back as two bytes of UTF-8
  // each.
  ASSERT_TRUE(SetEnvironmentVariableW(L"SBX_ADAPTER_TEST", L"\u00e9t\u00e9=1"));
  EXPECT_EQ(system_host().env.get("SBX_ADAPTER_TEST"), "\xC3\xA9t\xC3\xA9=1");
  EXPECT_EQ(system_host().env.get("sbx_adapter_test"), "\xC3\xA9t\xC3\xA9=1");  // the platform ignores case
  auto entries = system_host().env.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "SBX_ADAPTER_TEST=\xC3\xA9t\xC3\xA9=1"), entries.end());
  ChildEnv env = load_child_env(entries);
  EXPECT_EQ(env["SBX_ADAPTER_TEST"], "\xC3\xA9t\xC3\xA9=1");

  // An unpaired surrogate is not Unicode text: the variable counts as absent, though it is present.
  const wchar_t broken[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  // A value that cannot become UTF-8 gives no value, yet present() still sees the variable.
  ASSERT_TRUE(SetEnvironmentVariableW(L"SBX_ADAPTER_TEST", broken));
  EXPECT_FALSE(system_host().env.get("SBX_ADAPTER_TEST"));
  EXPECT_TRUE(system_host().env.present("SBX_ADAPTER_TEST"));
  // An empty value is a value: get gives "" rather than nothing, and the name is still found in
  // lower case.
  ASSERT_TRUE(SetEnvironmentVariableW(L"SBX_ADAPTER_TEST", L""));
  EXPECT_EQ(system_host().env.get("SBX_ADAPTER_TEST"), "");
  EXPECT_TRUE(system_host().env.present("sbx_adapter_test"));
  // A null value deletes the variable, which also leaves the process's environment without it for
  // the later cases.
  SetEnvironmentVariableW(L"SBX_ADAPTER_TEST", nullptr);
  EXPECT_FALSE(system_host().env.get("SBX_ADAPTER_TEST"));
  EXPECT_FALSE(system_host().env.present("SBX_ADAPTER_TEST"));
}

TEST(Win32AdaptersTest, ShimsOnTheRealFileSystem) {
  TempDir profile;
  ProfileOverride env(profile.path());
  // The real file system and error stream, with only the environment replaced.
  Host host{system_host().fs, env, system_host().err};
  const std::string deny_bin = join_path(profile.path(), ".sbx-denybin");
  ASSERT_TRUE(host.fs.create_dir_all(deny_bin));
  ASSERT_TRUE(host.fs.write_file(join_path(deny_bin, "scp.cmd"), "mine"));
  ASSERT_TRUE(host.fs.write_file(join_path(deny_bin, "curl.cmd"), "stale"));

  // Offline mode is expected to fill the deny folder with shims and to put it ahead of the rest of
  // PATH.
  auto child = build_child_env(NetworkMode::Offline, std::nullopt, host);
  ASSERT_TRUE(child) << child.error().message();
  for (const char* name : {"ssh.bat", "ssh.cmd", "scp.bat"}) {
    auto bytes = host.fs.read_file(join_path(deny_bin, name));
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(*bytes, "@echo off\r\nexit /b 1\r\n") << name;
    // Eleven bytes per line: "@echo off" and "exit /b 1", each with CR LF, make 22.
    EXPECT_EQ(bytes->size(), 22u);
  }
  // A file of that name with other content is kept as it was, while the curl shim written before
  // is expected to be gone.
  EXPECT_EQ(*host.fs.read_file(join_path(deny_bin, "scp.cmd")), "mine");
  EXPECT_FALSE(host.fs.metadata(join_path(deny_bin, "curl.cmd"), /*follow_links=*/false));
  EXPECT_TRUE((*child)["PATH"].starts_with(deny_bin + ";") || (*child)["PATH"] == deny_bin);
  // Compared in upper case, since PATHEXT's case is free; the order puts .BAT and .CMD ahead of
  // any other extension.
  EXPECT_TRUE(common::to_upper_ascii((*child)["PATHEXT"]).starts_with(".BAT;.CMD;")) << (*child)["PATHEXT"];
}

TEST(Win32AdaptersTest, LogLinesArriveWhileAnotherHandleHoldsTheLogOpen) {
  TempDir state;
  const std::string log = join_path(state.path(), "sandbox_commands.log");
  ASSERT_TRUE(system_host().fs.write_file(log, "earlier\n"));
  // Both sharing flags let the logger open the file too; without them its own open would fail
  // while this handle is held.
  common::UniqueHandle other(CreateFileW(common::wtf8_to_wstring(log).c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(other);
  // The other writer's own position is at the start; appends must still land at the end.
  append_command_log("START: git status", state.path());
  // The failure line joins the arguments with spaces and puts the reason in parentheses after
  // them.
  log_command_failure(std::vector<std::string>{"git", "status"}, "exit code -1073741819", state.path());

  char buf[256] = {};
  DWORD got = 0;
  // This handle never moved, so it reads from the start: 70 bytes, well within the 255 asked for.
  ASSERT_TRUE(ReadFile(other.get(), buf, sizeof buf - 1, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "earlier\nSTART: git status\nFAILURE: git status (exit code -1073741819)\n");
}

TEST(Win32AdaptersTest, DebugLinesFollowTheLaunchersOwnVariable) {
  TempDir state;
  const std::string log = join_path(state.path(), "sandbox_commands.log");
  // Only the value "1" turns debug lines on; "true" writes nothing, not even an empty log file.
  SetEnvironmentVariableW(L"SBX_DEBUG", L"true");
  debug_log("quiet", state.path());
  EXPECT_FALSE(system_host().fs.metadata(log, /*follow_links=*/true));
  SetEnvironmentVariableW(L"SBX_DEBUG", L"1");
  debug_log("loud", state.path());
  // Unset before the checks, so a failing assertion does not leave debug lines on for later cases.
  SetEnvironmentVariableW(L"SBX_DEBUG", nullptr);
  EXPECT_EQ(*system_host().fs.read_file(log), "DEBUG: loud\n");
}

TEST(Win32AdaptersTest, FileSystemView) {
  TempDir root;
  FileSystem& fs = system_host().fs;
  const std::string nested = join_path(root.path(), "a\\b\\c");
  ASSERT_TRUE(fs.create_dir_all(nested));
  // Making a folder that already exists succeeds, while a path held by a file fails.
  ASSERT_TRUE(fs.create_dir_all(nested));
  ASSERT_TRUE(fs.write_file(join_path(root.path(), "a\\f.code-workspace"), "{}"));
  ASSERT_FALSE(fs.create_dir_all(join_path(root.path(), "a\\f.code-workspace")));

  auto dir = fs.metadata(join_path(root.path(), "a"), /*follow_links=*/false);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_plain_directory());
  auto file = fs.metadata(join_path(root.path(), "a\\f.code-workspace"), /*follow_links=*/true);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_plain_file());
  EXPECT_FALSE(fs.metadata(join_path(root.path(), "missing"), /*follow_links=*/false));

  std::vector<std::string> names;
  // The callback returns true to go on; only direct children are listed, so c under b is absent.
  // Folders get a trailing backslash and the names are sorted, since the listing's order is not
  // fixed.
  ASSERT_TRUE(fs.list_dir(join_path(root.path(), "a"), [&](const DirEntry& e) {
    names.push_back(e.name + (e.info.is_directory ? "\\" : ""));
    return true;
  }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b\\", "f.code-workspace"}));
  EXPECT_FALSE(fs.list_dir(join_path(root.path(), "missing"), [](const DirEntry&) { return true; }));

  // The ".." is resolved away and the result carries the four-character verbatim prefix, which
  // shorten_verbatim_path strips here; comparisons are in lower case because the system may change
  // the case of the names.
  auto canonical = fs.canonicalize(join_path(root.path(), "a\\b\\..\\b\\c"));
  ASSERT_TRUE(canonical) << canonical.error().message();
  EXPECT_TRUE(canonical->starts_with("\\\\?\\")) << *canonical;
  EXPECT_TRUE(common::to_lower_ascii(*canonical).ends_with("\\a\\b\\c")) << *canonical;
  EXPECT_EQ(common::to_lower_ascii(shorten_verbatim_path(*canonical)), common::to_lower_ascii(canonical->substr(4)));
  EXPECT_FALSE(fs.canonicalize(join_path(root.path(), "missing")));

  ASSERT_TRUE(fs.remove_file(join_path(root.path(), "a\\f.code-workspace")));
  EXPECT_FALSE(fs.read_file(join_path(root.path(), "a\\f.code-workspace")));
}

TEST(Win32AdaptersTest, RemoveLinkLeavesEverythingButLinksAlone) {
  TempDir root;
  FileSystem& fs = system_host().fs;
  const std::string dir = join_path(root.path(), "real");
  const std::string file = join_path(root.path(), "file");
  ASSERT_TRUE(fs.create_dir_all(join_path(dir, "sub")));
  ASSERT_TRUE(fs.write_file(file, "x"));
  // A folder, a file and a missing path are all refused, and the folder's contents survive the
  // attempt.
  EXPECT_FALSE(fs.remove_link(dir));
  EXPECT_FALSE(fs.remove_link(file));
  EXPECT_FALSE(fs.remove_link(join_path(root.path(), "missing")));
  EXPECT_TRUE(fs.metadata(join_path(dir, "sub"), /*follow_links=*/false));
  EXPECT_TRUE(fs.metadata(file, /*follow_links=*/false));

  // Where the system lets this process make a link at all (Wine reports success and makes none).
  const std::string link = join_path(root.path(), ".git");
  // The result is ignored; whether a link exists is judged from the metadata below instead.
  CreateSymbolicLinkW(common::wtf8_to_wstring(link).c_str(), common::wtf8_to_wstring(dir).c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  auto made = fs.metadata(link, /*follow_links=*/false);
  if (!made || !made->is_name_surrogate()) GTEST_SKIP() << "no symbolic link could be made here";
  // Removing the link must leave the folder it pointed to, with its contents, in place.
  auto removed = fs.remove_link(link);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs.metadata(link, /*follow_links=*/false));
  EXPECT_TRUE(fs.metadata(join_path(dir, "sub"), /*follow_links=*/false));
}

struct HeadCase {
  const char* name;
  // An absolute path, here the NUL device, is handed to join_path as it stands.
  std::string path;  // below the test's folder unless absolute
  std::size_t max_bytes;
  // When set, the exact bytes expected; otherwise the read must fail and its message contain the
  // error text.
  std::optional<std::string> head;  // none: refused
  const char* error = "";           // a part of the refusal
};

TEST(Win32AdaptersTest, FileHeadsAreBoundedAndOnlyOfDiskFiles) {
  TempDir root;
  FileSystem& fs = system_host().fs;
  ASSERT_TRUE(fs.write_file(join_path(root.path(), "f"), "0123456789"));
  ASSERT_TRUE(fs.create_dir_all(join_path(root.path(), "d")));
  const HeadCase cases[] = {
      {"longer_file_gives_its_head", "f", 4, "0123"},
      {"shorter_file_whole", "f", 100, "0123456789"},
      {"directory_refused", "d", 4, std::nullopt, "(os error "},
      {"character_device_refused", "\\\\.\\NUL", 4, std::nullopt, "not a regular file"},
      {"missing_file", "none", 4, std::nullopt, "(os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = fs.read_file_head(join_path(root.path(), c.path), c.max_bytes);
    if (c.head) {
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(*head, *c.head);
    } else {
      ASSERT_FALSE(head);
      EXPECT_NE(head.error().message().find(c.error), std::string::npos) << head.error().message();
    }
  }
}

}  // namespace
}  // namespace sandbox

#endif
