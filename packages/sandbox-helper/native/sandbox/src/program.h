// The whole program behind its entry point: the real launch, proxy and environment wired into run_main.
//
//   int wmain(int argc, wchar_t** argv) { ...; return sandbox::run_program(args, sandbox::system_host()); }
#pragma once

#include <memory>
#include <span>
#include <string>

#include "error.h"
#include "modes.h"
#include "network/proxy_child.h"
#include "win32/host.h"

namespace sandbox {

// Runs tovelsandbox with `args` (without the program name). The launch reads the machine through `host`; the
// standard streams are the process's own. Returns the exit code, all 32 bits of a command's status included.
int run_program(std::span<const std::string> args, Host& host);

// A started proxy child as main holds it (it ends with its holder at the latest), or the start's error.
common::Result<std::unique_ptr<ProxyChildHandle>> hold_proxy_child(common::Result<network::ProxyChild> child);

}  // namespace sandbox
