// Sandbox mode behind the proxy on Linux, through the program's entry: the real proxy child (tovelsandbox in
// proxy mode), the environment the launch builds for the proxied mode, and a launch that starts the command
// with that environment but without the Windows token and job, which exist only there. The same check runs
// through tovelsandbox.exe itself in the Windows tests.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "fake_host.h"
#include "modes.h"
#include "network/proxy_child.h"
#include "program.h"
#include "proxied_client.h"
#include "scratch_dir.h"
#include "win32/env.h"

extern char** environ;

namespace sandbox {
namespace {

namespace fs = std::filesystem;

std::string sibling_program(const std::string& name) {
  auto self = network::current_executable_path();
  EXPECT_TRUE(self) << self.error().message();
  return (fs::path(self ? *self : "").parent_path() / name).string();
}

// Starts the program itself in proxy mode, as sandbox mode does; the test executable has no proxy mode of
// its own to be started as.
class ProxyOfTheProgram : public ProxyService {
 public:
  common::Status run_from_policy_json(std::string_view) override { return common::fail("not served here"); }
  common::Status run_from_policy_file(const std::string&) override { return common::fail("not served here"); }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child(std::string_view json) override {
    return hold_proxy_child(network::start_proxy_child_process(
        sibling_program("tovelsandbox"), {"--run-proxy", "--policy-json", std::string(json)}));
  }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child_from_policy_file(const std::string& path) override {
    return hold_proxy_child(network::start_proxy_child_process(sibling_program("tovelsandbox"),
                                                               {"--run-proxy", "--policy", path}));
  }
};

// The command with the environment of the request's network mode, its standard output into `out_file`.
common::Result<std::int32_t> launch_without_token(const LaunchRequest& request, const fs::path& out_file) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // The shim directory goes to a file system of the test's own; only the variables matter here.
  testing::FakeHost host{testing::FakeEnvironment(vars)};
  auto env = build_child_env(request.network_mode, request.proxy_ports, host.host);
  if (!env) return common::fail(std::move(env.error()));

  std::vector<std::string> env_storage;
  for (const auto& [name, value] : *env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage(request.command.begin(), request.command.end());
  std::vector<char*> argv;
  for (auto& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return common::fail("cannot start the command: error " + std::to_string(spawned));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProxiedCommand, ReachesOnlyWhatThePolicyAllows) {
  common::testing::ScratchDir dir;
  const fs::path out_file = dir.path() / "command.out";
  ProxyOfTheProgram proxy;
  std::ostringstream out, err;
  testing::FakeEnvironment env({{std::string(kExperimentalSwitch), "1"}});
  MainSeams seams{
      .launch = [&out_file](const LaunchRequest& r) { return launch_without_token(r, out_file); },
      .launch_supported = true,
      .proxy = proxy,
      .env = env,
      .out = out,
      .err = err,
  };
  for (const auto& c : e2e::proxied_client_cases()) {
    SCOPED_TRACE(c.name);
    err.str("");
    e2e::Origins origins;
    const fs::path decisions = dir.path() / (std::string(c.name) + " decisions.jsonl");
    std::vector<std::string> args = {"--sandbox-policy-cwd", dir.path().string(), "--sandbox-policy",
                                     R"({"type":"workspace_readonly","cwd":"w","networkAccess":true})",
                                     "--policy-json", e2e::network_policy(decisions), "--"};
    const auto command = e2e::client_command(sibling_program("sandbox_proxy_client"), c, origins);
    args.insert(args.end(), command.begin(), command.end());

    const int code = run_main(args, seams);

    e2e::check_proxied_run(c, {.code = static_cast<std::uint32_t>(code), .out = read_file(out_file), .err = err.str()},
                           origins, decisions);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace sandbox

#endif  // !_WIN32
