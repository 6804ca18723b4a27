// The whole program behind its entry point: the real launch, proxy and environment wired into run_main.
//
//   int wmain(int argc, wchar_t** argv) { ...; return sandbox::run_program(args, sandbox::system_host()); }
#pragma once

#include <span>
#include <string>

#include "win32/winutil.h"

namespace sandbox {

// Runs tovelsandbox with `args` (without the program name). The launch reads the machine through `host`; the
// standard streams are the process's own. Returns the exit code, all 32 bits of a command's status included.
int run_program(std::span<const std::string> args, Host& host);

}  // namespace sandbox
