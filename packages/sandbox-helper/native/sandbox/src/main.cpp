// tovelsandbox: the process entry. Arguments arrive as UTF-16 on Windows and are carried as WTF-8, so no
// argument passes through the ANSI code page.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "modes.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "utf8.h"
#include "win32/mod.h"
#endif

namespace {

// Stands in for the network proxy until its entries are linked into the program: every use fails with one
// message, which proxy mode reports as its failed handshake and sandbox mode as a proxy that did not start.
class UnavailableProxy : public sandbox::ProxyService {
 public:
  common::Status run_from_policy_json(std::string_view) override { return unavailable(); }
  common::Status run_from_policy_file(const std::string&) override { return unavailable(); }
  common::Result<std::unique_ptr<sandbox::ProxyChildHandle>> start_child(std::string_view) override {
    return unavailable();
  }
  common::Result<std::unique_ptr<sandbox::ProxyChildHandle>> start_child_from_policy_file(
      const std::string&) override {
    return unavailable();
  }

 private:
  static tl::unexpected<common::Error> unavailable() { return common::fail("network proxy not available"); }
};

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

int run(const std::vector<std::string>& args) {
  UnavailableProxy proxy;
  sandbox::MainSeams seams{
#ifdef _WIN32
      .launch = [](const sandbox::LaunchRequest& r) {
        return sandbox::launch_sandboxed(r.policy, r.cwd, r.command, r.preflight, r.network_mode, r.proxy_ports);
      },
#else
      .launch = [](const sandbox::LaunchRequest&) -> common::Result<std::int32_t> {
        return common::fail("the sandbox needs Windows");
      },
#endif
      .proxy = proxy,
      .env_present = env_present,
      .out = std::cout,
      .err = std::cerr,
#ifdef _WIN32
      .launch_supported = true,
#else
      .launch_supported = false,
#endif
  };
  const int code = sandbox::run_main(args, seams);
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Messages end in a bare line feed, as the launcher's handshake reader and the host expect.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(common::utf16_to_wtf8(reinterpret_cast<const char16_t*>(argv[i])));
  // All 32 bits of the command's status become the process's exit code.
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
