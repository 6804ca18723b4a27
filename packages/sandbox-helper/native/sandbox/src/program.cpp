#include "program.h"

#include <cstdlib>
#include <iostream>

#include "modes.h"
#include "network/proxy.h"

#ifdef _WIN32
#include <windows.h>

#include "utf8.h"
#include "win32/mod.h"
#endif

namespace sandbox {
namespace {

// Proxy mode serves the proxy in this process. Starting it as a child stands in until the child launch is
// linked into the program: it fails with one message, which sandbox mode reports as a proxy that did not
// start.
class UnavailableProxy : public ProxyService {
 public:
  common::Status run_from_policy_json(std::string_view json) override {
    return network::run_proxy_from_policy_json(json);
  }
  common::Status run_from_policy_file(const std::string& path) override {
    return network::run_proxy_from_policy_file(path);
  }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child(std::string_view) override { return unavailable(); }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child_from_policy_file(const std::string&) override {
    return unavailable();
  }

 private:
  static tl::unexpected<common::Error> unavailable() { return common::fail("network proxy not available"); }
};

// Presence only: a value that is not valid text counts as well as the empty one.
bool env_present(std::string_view name) {
#ifdef _WIN32
  const std::wstring wide = common::wtf8_to_wstring(name);
  SetLastError(ERROR_SUCCESS);
  // An empty value reports a size of 1 (its terminator); only an absent variable reports 0 with this error.
  return GetEnvironmentVariableW(wide.c_str(), nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
#else
  return std::getenv(std::string(name).c_str()) != nullptr;
#endif
}

}  // namespace

int run_program(std::span<const std::string> args, [[maybe_unused]] Host& host) {
  UnavailableProxy proxy;
  MainSeams seams{
#ifdef _WIN32
      .launch = [&host](const LaunchRequest& r) {
        return launch_sandboxed(r.policy, r.cwd, r.command, r.preflight, r.network_mode, r.proxy_ports, host);
      },
      .launch_supported = true,
#else
      .launch = [](const LaunchRequest&) -> common::Result<std::int32_t> { return common::fail("no launch here"); },
      .launch_supported = false,
#endif
      .proxy = proxy,
      .env_present = env_present,
      .out = std::cout,
      .err = std::cerr,
  };
  const int code = run_main(args, seams);
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace sandbox
