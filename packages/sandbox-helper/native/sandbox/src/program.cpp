/*
 * Wires the real proxy and, on Windows only, the real sandboxed launch into the seams that
 * run_main takes, then runs it and flushes both standard streams. NetworkProxy forwards each
 * ProxyService call to the matching network function. A started proxy child is wrapped by
 * hold_proxy_child in a ProxyChildProcess, which forwards ports() and terminate() to the
 * network::ProxyChild it holds. On other platforms launch always fails with "no launch here" and
 * launch_supported is false.
 */
#include "program.h"

#include <iostream>

#include "modes.h"
#include "network/proxy.h"
#include "network/proxy_child.h"

#ifdef _WIN32
#include "win32/mod.h"
#endif

namespace sandbox {
namespace {

// Proxy mode serves the proxy in this process; sandbox mode starts it as a child copy of the program.
class NetworkProxy : public ProxyService {
 public:
  common::Status run_from_policy_json(std::string_view json) override {
    return network::run_proxy_from_policy_json(json);
  }
  common::Status run_from_policy_file(const std::string& path) override {
    return network::run_proxy_from_policy_file(path);
  }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child(std::string_view json) override {
    return hold_proxy_child(network::start_proxy_child(json));
  }
  common::Result<std::unique_ptr<ProxyChildHandle>> start_child_from_policy_file(const std::string& path) override {
    return hold_proxy_child(network::start_proxy_child_from_policy_file(path));
  }
};

class ProxyChildProcess : public ProxyChildHandle {
 public:
  explicit ProxyChildProcess(network::ProxyChild child) : child_(std::move(child)) {}
  ProxyPorts ports() const override { return child_.ports(); }
  void terminate() override { child_.terminate(); }

 private:
  network::ProxyChild child_;
};

}  // namespace

common::Result<std::unique_ptr<ProxyChildHandle>> hold_proxy_child(common::Result<network::ProxyChild> child) {
  // A failed start passes its error through unchanged; otherwise the child is moved into the
  // handle, which then owns it.
  if (!child) return common::fail(std::move(child.error()));
  return std::make_unique<ProxyChildProcess>(std::move(*child));
}

int run_program(std::span<const std::string> args, Host& host) {
  NetworkProxy proxy;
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
      .env = host.env,
      .out = std::cout,
      .err = std::cerr,
  };
  const int code = run_main(args, seams);
  // Both streams are flushed here so that output run_main buffered is written before the exit code
  // goes back to the caller.
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace sandbox
