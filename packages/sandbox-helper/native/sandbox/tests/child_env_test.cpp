/*
 * Tests for how the environment of a sandboxed Windows child process is built. They cover merging
 * NO_PROXY, the proxy variables with their shell restore script, loading raw "name=value" strings
 * into ChildEnv, mapping null-device values, and build_child_env for each network mode. Each test
 * runs against a FakeHost, whose fake process environment and fake file system let it check both
 * the returned map and side effects such as the deny-bin folder of shims. Later groups check how
 * PATH gets that folder, how PATHEXT is reordered, the per-user private temp folder, and
 * env_name_less, the ordering that decides which of several names differing only in letter case
 * counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "network/env.h"
#include "unicode.h"
#include "win32/env.h"

namespace sandbox {
namespace {

using testing::FakeEnvironment;
using testing::FakeHost;

// The folder ensure_deny_bin returns for FakeHost's default profile; tests expect PATH to start
// with exactly this string when the shims are in use.
const std::string kDenyBin = "C:\\Users\\u\\.sbx-denybin";

// Returns nullopt when the name is absent, so tests can tell a missing variable from one set to an
// empty value.
std::optional<std::string> value_of(const ChildEnv& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// ---- merge_no_proxy and the restore script ------------------------------------------------------------------

struct NoProxyCase {
  // Label streamed into each failing expectation so the broken case can be identified.
  const char* name;
  // NO_PROXY before the merge; nullopt means the variable was unset.
  std::optional<std::string> previous;
  std::string merged;
};

TEST(NoProxyTest, MergesTrimsDeduplicatesAndSortsByBytes) {
  const NoProxyCase cases[] = {
      {"no_previous", std::nullopt, "127.0.0.1,::1,localhost"},
      {"blanks_empty_piece_and_duplicate", " nas ,,localhost", "127.0.0.1,::1,localhost,nas"},
      {"empty_previous", "", "127.0.0.1,::1,localhost"},
      {"case_sensitive_duplicates", "LOCALHOST,localhost", "127.0.0.1,::1,LOCALHOST,localhost"},
      {"unicode_white_space_trimmed", "\u3000corp\u00A0,\t.internal\n", ".internal,127.0.0.1,::1,corp,localhost"},
      {"upper_case_before_lower_by_bytes", "b.example,B.example,a", "127.0.0.1,::1,B.example,a,b.example,localhost"},
      {"only_commas", ",,,", "127.0.0.1,::1,localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_no_proxy(c.previous), c.merged) << c.name;
}

struct RestoreCase {
  const char* name;
  std::vector<EnvUpdate> updates;
  std::string script;
};

// Each value is wrapped in single quotes, and an inner quote becomes '\'' (close, escaped quote,
// reopen), so "it's" yields 'it'\''s'. Exports are joined by "; ", and an empty list gives an
// empty script. Because of the single quotes, $ and " need no escaping.
TEST(EnvRestoreScriptTest, QuotesEveryValueForAPosixShell) {
  const RestoreCase cases[] = {
      {"one", {{"A", "x"}}, "builtin export A='x'"},
      {"two_joined", {{"A", "x"}, {"B", "y"}}, "builtin export A='x'; builtin export B='y'"},
      {"single_quote", {{"NO_PROXY", "it's"}}, "builtin export NO_PROXY='it'\\''s'"},
      {"two_quotes", {{"A", "''"}}, "builtin export A=''\\'''\\'''"},
      {"empty_value", {{"A", ""}}, "builtin export A=''"},
      {"double_quotes_and_dollar_untouched", {{"A", "\"$HOME\""}}, "builtin export A='\"$HOME\"'"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(env_restore_script(c.updates), c.script) << c.name;
}

TEST(ProxyEnvTest, UpdatesInOrderWithAndWithoutSocks) {
  // Keeps only the names so that the order of the updates can be compared.
  auto names = [](const std::vector<EnvUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) out.push_back(u.first);
    return out;
  };
  // A SOCKS port of 0 means no SOCKS variables are emitted.
  auto without = proxy_env_updates(ProxyPorts{8080, 0}, std::nullopt);
  EXPECT_EQ(names(without),
            (std::vector<std::string>{"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "GIT_HTTP_PROXY",
                                      "GIT_HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                                      "__TOVEL_SANDBOX_ENV_RESTORE"}));
  // With a SOCKS port, four SOCKS names are inserted after the Git proxies, which shifts ALL_PROXY
  // to index 10.
  auto with = proxy_env_updates(ProxyPorts{8080, 1080}, std::nullopt);
  EXPECT_EQ(names(with),
            (std::vector<std::string>{"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "GIT_HTTP_PROXY",
                                      "GIT_HTTPS_PROXY", "SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy",
                                      "socks5_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                                      "__TOVEL_SANDBOX_ENV_RESTORE"}));
  EXPECT_EQ(with[6].second, "socks5://127.0.0.1:1080");
  EXPECT_EQ(with[10].second, "http://127.0.0.1:8080");  // ALL_PROXY keeps the HTTP URL

  // The restore script is always the last update, and it re-exports every earlier update in order.
  const std::string& restore = without.back().second;
  EXPECT_TRUE(restore.starts_with(
      "builtin export HTTP_PROXY='http://127.0.0.1:8080'; builtin export HTTPS_PROXY="))
      << restore;
  EXPECT_TRUE(restore.ends_with("; builtin export no_proxy='127.0.0.1,::1,localhost'")) << restore;
  // The script never exports its own variable.
  EXPECT_EQ(restore.find("__TOVEL_SANDBOX_ENV_RESTORE"), std::string::npos);
}

// ---- the child environment by network mode ------------------------------------------------------------------

TEST(ChildEnvTest, LoadingSplitsAtTheFirstEqualsSignAfterTheFirstCharacter) {
  // The split is at the first '=' after position 0, so "=C:=C:\\w" keeps its leading '=' in the
  // name and "A=b=c" keeps "b=c" as the value. Strings with no '=' after the first character
  // ("NOEQUALS", "=") are dropped. Both "Path" and "PATH" survive loading as separate entries.
  ChildEnv env = load_child_env({"=C:=C:\\w", "A=b=c", "EMPTY=", "NOEQUALS", "=", "Path=x", "PATH=y"});
  EXPECT_EQ(env, (ChildEnv{{"=C:", "C:\\w"}, {"A", "b=c"}, {"EMPTY", ""}, {"Path", "x"}, {"PATH", "y"}}));
}

struct NullDeviceCase {
  const char* name;
  std::string value;
  std::string mapped;
};

// A value is replaced by NUL only when the whole value, once trimmed of white space (Unicode too)
// and ASCII case-folded, is /dev/null or the four-backslash spelling. Single backslashes, longer
// paths and non-ASCII letters are left as they are.
TEST(ChildEnvTest, ForeignNullDeviceNamesBecomeNul) {
  const NullDeviceCase cases[] = {
      {"unix", "/dev/null", "NUL"},
      {"upper_case_with_blanks", " /DEV/NULL ", "NUL"},
      {"unicode_blanks", "\u00A0/dev/null\u3000", "NUL"},
      {"four_backslashes", "\\\\\\\\dev\\\\\\\\null", "NUL"},
      {"single_backslashes_stay", "\\dev\\null", "\\dev\\null"},
      {"nul_stays", "NUL", "NUL"},
      {"other_path_stays", "/dev/nullx", "/dev/nullx"},
      {"non_ascii_case_not_folded", "/dev/nuĹl", "/dev/nuĹl"},
  };
  for (const auto& c : cases) {
    ChildEnv env{{"V", c.value}};
    map_null_device_values(env);
    EXPECT_EQ(env["V"], c.mapped) << c.name;
  }
}

// Direct mode only maps null-device values and adds more.com pagers where absent. It leaves PATH
// alone and never creates the deny-bin folder.
TEST(ChildEnvTest, DirectModeOnlyMapsNullDeviceAndAddsPagers) {
  FakeHost h(FakeEnvironment({{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"PATH", "C:\\bin"}, {"LESS", ""}}));
  auto env = build_child_env(NetworkMode::Direct, std::nullopt, h.host);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env, (ChildEnv{{"GIT_CONFIG_GLOBAL", "NUL"},
                            {"PATH", "C:\\bin"},
                            {"LESS", ""},  // an existing one, even empty, is kept
                            {"GIT_PAGER", "more.com"},
                            {"PAGER", "more.com"}}));
  EXPECT_FALSE(h.fs.exists(kDenyBin));
}

TEST(ChildEnvTest, OfflineModeSetsTheDeadProxyAndOfflineSwitchesWhereAbsent) {
  FakeHost h(FakeEnvironment({{"HTTP_PROXY", "http://corp:3128"},
                              {"http_proxy", "http://lower:1"},
                              {"SBX_NONET_ACTIVE", "0"},
                              {"GIT_ALLOW_PROTOCOLS", "file"},
                              {"PAGER", "less"}}));
  auto env = build_child_env(NetworkMode::Offline, std::nullopt, h.host);
  ASSERT_TRUE(env) << env.error().message();
  const std::pair<const char*, const char*> expected[] = {
      {"SBX_NONET_ACTIVE", "1"},
      {"HTTP_PROXY", "http://corp:3128"},
      {"http_proxy", "http://lower:1"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"ALL_PROXY", "http://127.0.0.1:9"},
      {"NO_PROXY", "localhost,127.0.0.1,::1"},
      {"PIP_NO_INDEX", "1"},
      {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
      {"NPM_CONFIG_OFFLINE", "true"},
      {"CARGO_NET_OFFLINE", "true"},
      {"GIT_HTTP_PROXY", "http://127.0.0.1:9"},
      {"GIT_HTTPS_PROXY", "http://127.0.0.1:9"},
      {"GIT_SSH_COMMAND", "cmd /c exit 1"},
      {"GIT_ALLOW_PROTOCOLS", "file"},
      {"PAGER", "less"},
      {"GIT_PAGER", "more.com"},
      {"PATHEXT", ".BAT;.CMD;.COM;.EXE"},
      {"PATH", "C:\\Users\\u\\.sbx-denybin"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(value_of(*env, name), value) << name;
  // Lower-case proxy names and the restore script are never added in offline mode.
  for (const char* name : {"https_proxy", "all_proxy", "no_proxy", "__TOVEL_SANDBOX_ENV_RESTORE"}) {
    EXPECT_FALSE(value_of(*env, name)) << name;
  }
}

TEST(ChildEnvTest, ProxiedModePointsAtTheProxyAndMergesNoProxy) {
  // Only the upper-case NO_PROXY feeds the merge. The lower-case value "ignored" is discarded, and
  // both names receive the same merged list.
  FakeHost h(FakeEnvironment({{"NO_PROXY", "it's"}, {"no_proxy", "ignored"}, {"GIT_ALLOW_PROTOCOLS", "ssh"}}));
  auto env = build_child_env(NetworkMode::Proxied, ProxyPorts{8080, 1080}, h.host);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(value_of(*env, "HTTPS_PROXY"), "http://127.0.0.1:8080");
  EXPECT_EQ(value_of(*env, "socks5_proxy"), "socks5://127.0.0.1:1080");
  EXPECT_EQ(value_of(*env, "NO_PROXY"), "127.0.0.1,::1,it's,localhost");
  EXPECT_EQ(value_of(*env, "no_proxy"), "127.0.0.1,::1,it's,localhost");
  EXPECT_EQ(value_of(*env, "GIT_ALLOW_PROTOCOLS"), "ssh");
  EXPECT_EQ(value_of(*env, "GIT_SSH_COMMAND"), "cmd /c exit 1");
  EXPECT_FALSE(value_of(*env, "SBX_NONET_ACTIVE"));
  // The apostrophe from the inherited NO_PROXY must reach the restore script quoted as '\''.
  EXPECT_NE(value_of(*env, "__TOVEL_SANDBOX_ENV_RESTORE")->find("NO_PROXY='127.0.0.1,::1,it'\\''s,localhost'"),
            std::string::npos);
  EXPECT_TRUE(value_of(*env, "PATH")->starts_with(kDenyBin));
}

// Without an inherited value, GIT_ALLOW_PROTOCOLS defaults to "http,https". A SOCKS port of 0
// leaves out the SOCKS variables while ALL_PROXY still uses the HTTP port.
TEST(ChildEnvTest, ProxiedModeDefaultsAndMissingPorts) {
  FakeHost h;
  auto env = build_child_env(NetworkMode::Proxied, ProxyPorts{3128, 0}, h.host);
  ASSERT_TRUE(env);
  EXPECT_EQ(value_of(*env, "GIT_ALLOW_PROTOCOLS"), "http,https");
  EXPECT_EQ(value_of(*env, "ALL_PROXY"), "http://127.0.0.1:3128");
  EXPECT_FALSE(value_of(*env, "SOCKS_PROXY"));

  FakeHost no_ports;
  // Proxied mode without ports fails before anything is written, so no deny-bin folder appears.
  auto failed = build_child_env(NetworkMode::Proxied, std::nullopt, no_ports.host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Proxy ports missing for network policy");
  EXPECT_FALSE(no_ports.fs.exists(kDenyBin));
}

// ---- deny-bin shims ---------------------------------------------------------------------------------------------

TEST(DenyBinTest, FreshProfileGetsFourShimsOf22Bytes) {
  // The shim is "@echo off\r\n" (11 bytes) plus "exit /b 1\r\n" (11 bytes), 22 in all, written for
  // ssh and scp as both .bat and .cmd so that either extension found on PATH exits with status 1.
  FakeHost h;
  auto dir = ensure_deny_bin(h.host);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, kDenyBin);
  EXPECT_EQ(kDenyShimContent.size(), 22u);
  for (const char* name : {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"}) {
    EXPECT_EQ(h.fs.content(kDenyBin + "\\" + name), "@echo off\r\nexit /b 1\r\n") << name;
  }
}

// Only missing shim names are created. A user's file, a directory or a symlink already holding a
// name is kept, and nothing is written through the link to its target.
TEST(DenyBinTest, ExistingEntriesAreLeftAlone) {
  FakeHost h;
  h.fs.add_file(kDenyBin + "\\ssh.cmd", "my own");
  h.fs.add_dir(kDenyBin + "\\scp.bat");
  h.fs.add_symlink(kDenyBin + "\\scp.cmd", "C:\\tools\\scp.cmd", /*to_directory=*/false);
  h.fs.add_file("C:\\tools\\scp.cmd", "linked");
  ASSERT_TRUE(ensure_deny_bin(h.host));
  EXPECT_EQ(h.fs.content(kDenyBin + "\\ssh.cmd"), "my own");
  EXPECT_EQ(h.fs.content(kDenyBin + "\\ssh.bat"), kDenyShimContent);
  auto scp_bat = h.fs.metadata(kDenyBin + "\\scp.bat", true);
  ASSERT_TRUE(scp_bat);
  EXPECT_TRUE(scp_bat->is_directory);
  EXPECT_EQ(h.fs.content("C:\\tools\\scp.cmd"), "linked");
}

// Offline mode needs the deny-bin folder, so a missing home directory or a failed write ends
// build_child_env with that error. The OS error text is passed through unchanged.
TEST(DenyBinTest, FailuresEndTheEnvironment) {
  FakeHost no_home(FakeEnvironment({}, std::nullopt));
  auto failed = build_child_env(NetworkMode::Offline, std::nullopt, no_home.host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no home dir");
  EXPECT_FALSE(no_home.fs.exists(kDenyBin));

  FakeHost read_only;
  read_only.fs.fail_writes();
  auto denied = build_child_env(NetworkMode::Offline, std::nullopt, read_only.host);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Access is denied. (os error 5)");
}

// Proxied mode removes curl and wget shims in both extensions while leaving unrelated files in the
// folder.
TEST(DenyBinTest, StaleCurlAndWgetShimsAreRemoved) {
  FakeHost h;
  for (const char* name : {"curl.bat", "curl.cmd", "wget.bat", "wget.cmd", "keep.cmd"}) {
    h.fs.add_file(kDenyBin + "\\" + name, "old");
  }
  ASSERT_TRUE(build_child_env(NetworkMode::Proxied, ProxyPorts{1, 0}, h.host));
  for (const char* name : {"curl.bat", "curl.cmd", "wget.bat", "wget.cmd"}) {
    EXPECT_FALSE(h.fs.exists(kDenyBin + "\\" + name)) << name;
  }
  EXPECT_TRUE(h.fs.exists(kDenyBin + "\\keep.cmd"));
}

// ---- PATH, PATHEXT and the block order ----------------------------------------------------------------------------

struct PathCase {
  const char* name;
  std::optional<std::string> child_path;    // PATH in ChildEnv
  std::optional<std::string> process_path;  // PATH of the launcher
  std::optional<std::string> new_path;      // none: ChildEnv keeps no PATH entry
};

struct PrivateTempCase {
  const char* name;
  ChildEnv env;
  std::vector<std::pair<std::string, std::string>> process;
  std::optional<std::string> temp;  // TEMP and TMP afterwards; none when the environment stays as it was
};

// The base is the child's TEMP first (over TMP), matched in any letter case, with the process
// environment as fallback. The folder "<base>\\tovel-sandbox-<sid>" is created as a plain
// directory, and both TEMP and TMP are pointed at it. With no temp variable anywhere the call
// succeeds and changes nothing.
TEST(PrivateTempTest, TheCommandGetsAFolderOfItsOwnInTheUsersTemp) {
  const std::string sid = "S-1-5-21-1-2-3-4";
  const PrivateTempCase cases[] = {
      {"temp_of_the_child_env", {{"TEMP", "C:\\t"}, {"TMP", "C:\\other"}}, {}, "C:\\t\\tovel-sandbox-" + sid},
      {"other_letter_case_replaced", {{"Tmp", "C:\\t"}}, {}, "C:\\t\\tovel-sandbox-" + sid},
      {"process_environment", {}, {{"TMP", "C:\\t"}}, "C:\\t\\tovel-sandbox-" + sid},
      {"no_temp_anywhere", {{"PATH", "C:\\bin"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h(FakeEnvironment(c.process));
    h.fs.add_dir("C:\\t");
    ChildEnv env = c.env;
    ASSERT_TRUE(apply_private_temp(env, sid, h.host));
    if (!c.temp) {
      EXPECT_EQ(env, c.env);
      continue;
    }
    EXPECT_EQ(value_of(env, "TEMP"), c.temp);
    EXPECT_EQ(value_of(env, "TMP"), c.temp);
    // Counts the names that upper-case to TMP, so an existing "Tmp" must be replaced rather than
    // joined by a second entry.
    EXPECT_EQ(std::ranges::count_if(env, [](const auto& e) { return common::to_upper_ascii(e.first) == "TMP"; }), 1);
    auto info = h.fs.metadata(*c.temp, /*follow_links=*/false);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_plain_directory());
  }
}

// A junction already standing at the folder's path is refused rather than followed, and a failed
// creation also fails. In both cases ChildEnv is left exactly as before.
TEST(PrivateTempTest, ALinkInItsPlaceOrAFailedCreationEndsTheLaunch) {
  const ChildEnv before = {{"TEMP", "C:\\t"}};
  FakeHost linked;
  linked.fs.add_dir("C:\\Users\\u\\Startup");
  linked.fs.add_junction("C:\\t\\tovel-sandbox-S-1-5-21-9", "C:\\Users\\u\\Startup");
  ChildEnv env = before;
  auto refused = apply_private_temp(env, "S-1-5-21-9", linked.host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Temp folder C:\\t\\tovel-sandbox-S-1-5-21-9 is not a plain folder");
  EXPECT_EQ(env, before);

  FakeHost failing;
  failing.fs.add_dir("C:\\t");
  failing.fs.fail_writes();
  EXPECT_FALSE(apply_private_temp(env, "S-1-5-21-9", failing.host));
  EXPECT_EQ(env, before);
}

// Only the first entry is compared with the folder, ignoring letter case but without trimming or
// normalising a trailing backslash; later copies do not count. The child's PATH wins over the
// process's. When the inherited process PATH already starts with the folder, ChildEnv gets no PATH
// entry, because the inherited one already serves.
TEST(PrependToPathTest, PutsTheDirectoryFirstUnlessItIsAlreadyFirstInAnyLetterCase) {
  const std::string d = kDenyBin;
  const PathCase cases[] = {
      {"child_path", "C:\\bin;C:\\x", std::nullopt, d + ";C:\\bin;C:\\x"},
      {"already_first", d + ";C:\\bin", std::nullopt, d + ";C:\\bin"},
      {"already_first_other_case", "c:\\USERS\\U\\.SBX-DENYBIN;C:\\bin", std::nullopt,
       "c:\\USERS\\U\\.SBX-DENYBIN;C:\\bin"},
      {"only_entry", d, std::nullopt, d},
      {"trailing_backslash_differs", d + "\\;C:\\bin", std::nullopt, d + ";" + d + "\\;C:\\bin"},
      {"later_entry_still_prepended", "C:\\bin;" + d, std::nullopt, d + ";C:\\bin;" + d},
      {"first_entry_not_trimmed", " " + d + ";C:\\bin", std::nullopt, d + "; " + d + ";C:\\bin"},
      {"empty", "", std::nullopt, d},
      {"from_process", std::nullopt, "C:\\Windows", d + ";C:\\Windows"},
      {"process_already_first", std::nullopt, d + ";C:\\Windows", std::nullopt},
      {"nowhere", std::nullopt, std::nullopt, d},
      {"child_wins_over_process", "C:\\a", "C:\\b", d + ";C:\\a"},
  };
  for (const auto& c : cases) {
    ChildEnv env;
    if (c.child_path) env["PATH"] = *c.child_path;
    FakeEnvironment process;
    if (c.process_path) process.set("PATH", *c.process_path);
    prepend_to_path(env, d, process);
    EXPECT_EQ(value_of(env, "PATH"), c.new_path) << c.name;
  }
}

// Windows knows one variable whatever the letter case of its name; a second entry beside it would reach the
// command too, without the shims, for any program that reads names exactly.
TEST(PrependToPathTest, OneVariableWhateverTheLetterCaseOfItsName) {
  // Each case gives the environment before and after both PATH and PATHEXT are applied.
  struct Case {
    const char* name;
    ChildEnv env;
    ChildEnv after;
  };
  const Case cases[] = {
      {"path_keeps_its_name",
       {{"Path", "C:\\Windows"}, {"PathExt", ".EXE;.BAT"}},
       {{"Path", kDenyBin + ";C:\\Windows"}, {"PathExt", ".BAT;.EXE"}}},
      // The first of the block is the one Windows reads: "PATH" sorts before "Path".
      {"first_of_two_wins",
       {{"Path", "C:\\b"}, {"PATH", "C:\\a"}, {"pathext", ".CMD"}, {"PATHEXT", ".BAT"}},
       {{"PATH", kDenyBin + ";C:\\a"}, {"PATHEXT", ".BAT"}}},
      {"already_first_still_one",
       {{"PATH", kDenyBin}, {"path", "C:\\x"}, {"PATHEXT", ".BAT"}},
       {{"PATH", kDenyBin}, {"PATHEXT", ".BAT"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildEnv env = c.env;
    // The process Path is never consulted here, because every case already has a PATH-like name in
    // ChildEnv.
    FakeEnvironment process({{"Path", "C:\\ignored"}}, "C:\\Users\\u");
    prepend_to_path(env, kDenyBin, process);
    ensure_pathext(env, process);
    EXPECT_EQ(env, c.after);
  }
  // Confirms the ordering that the "first_of_two_wins" case relies on.
  EXPECT_TRUE(env_name_less("PATH", "Path"));
}

struct PathExtCase {
  const char* name;
  std::optional<std::string> child;
  std::optional<std::string> process;
  std::string result;
};

// A .BAT and a .CMD entry in any case are moved to the front in that order, and the rest keep
// their order. Case-insensitive duplicates (first spelling kept) and empty pieces are dropped, and
// missing ones are never added. Untrimmed pieces are not recognised, so " .BAT;.CMD" becomes
// ".CMD; .BAT". With neither source present the default ".BAT;.CMD;.COM;.EXE" is used.
TEST(EnsurePathExtTest, MovesBatAndCmdToTheFront) {
  const PathExtCase cases[] = {
      {"default", std::nullopt, std::nullopt, ".BAT;.CMD;.COM;.EXE"},
      {"vbs_kept_last", ".COM;.EXE;.BAT;.CMD;.VBS", std::nullopt, ".BAT;.CMD;.COM;.EXE;.VBS"},
      {"lower_case_kept", ".exe;.cmd;.bat", std::nullopt, ".bat;.cmd;.exe"},
      {"duplicates_and_empties_dropped", ".bat;.BAT;;.Cmd;", std::nullopt, ".bat;.Cmd"},
      {"missing_not_added", ".COM;.EXE", std::nullopt, ".COM;.EXE"},
      {"empty_stays_empty", "", std::nullopt, ""},
      {"pieces_not_trimmed", " .BAT;.CMD", std::nullopt, ".CMD; .BAT"},
      {"from_process", std::nullopt, ".EXE;.CMD", ".CMD;.EXE"},
      {"child_wins", ".CMD", ".BAT", ".CMD"},
  };
  for (const auto& c : cases) {
    ChildEnv env;
    if (c.child) env["PATHEXT"] = *c.child;
    FakeEnvironment process;
    if (c.process) process.set("PATHEXT", *c.process);
    ensure_pathext(env, process);
    EXPECT_EQ(value_of(env, "PATHEXT"), c.result) << c.name;
  }
}

struct NameOrderCase {
  const char* name;
  const char* a;
  const char* b;
  bool less;
};

// Names are first compared lower-cased, with each character mapped alone using full Unicode
// mappings, and ties are broken by raw bytes. Upper case therefore precedes mixed case, which
// precedes lower case. Lowering is why "A_B" precedes "AB": '_' (0x5F) is below 'b' (0x62) though
// above 'B' (0x42), and '=' (0x3D) puts drive entries first.
TEST(EnvNameLessTest, LowerCaseFirstThenTheNamesThemselves) {
  const NameOrderCase cases[] = {
      {"upper_before_mixed", "PATH", "Path", true},
      {"mixed_after_upper", "Path", "PATH", false},
      {"mixed_before_lower", "Path", "path", true},
      {"equal_names", "PATH", "PATH", false},
      {"underscore_before_letter", "A_B", "AB", true},
      {"letter_after_underscore", "AB", "A_B", false},
      {"prefix_first", "PATH", "PATHEXT", true},
      {"case_ignored_first", "a", "B", true},
      {"drive_entries_first", "=C:", "A", true},
      // Ä lower-cases to ä: the second letters decide, although Ä (C3 84) is below ä (C3 A4) as bytes.
      {"non_ascii_case_folded", "Äb", "äa", false},
      // İ (U+0130) lower-cases to i and a combining dot, so it sorts right after "i".
      {"full_mapping", "\xC4\xB0", "j", true},
      // Each character is mapped alone: a final capital sigma becomes σ (CF 83), after ς (CF 82).
      {"no_final_sigma_rule", "A\xCF\x82", "A\xCE\xA3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(env_name_less(c.a, c.b), c.less) << c.name;
}

// A strict ordering must give the same block order whatever the input order; this checks one
// shuffled input.
TEST(EnvNameLessTest, SortsABlockDeterministically) {
  std::vector<std::string> names = {"path", "Path", "PATH", "AB", "A_B", "=C:", "TEMP", "tmp"};
  // Wraps env_name_less as the comparator, since std::sort needs a callable taking two strings.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return env_name_less(a, b);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"=C:", "A_B", "AB", "PATH", "Path", "path", "TEMP", "tmp"}));
}

}  // namespace
}  // namespace sandbox
