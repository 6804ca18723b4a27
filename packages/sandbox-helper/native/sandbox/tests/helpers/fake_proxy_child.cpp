// Stands in for the proxy child in the launcher's tests: writes its process id to a file, then one
// handshake behaviour, and stays alive (a bounded while) so that the tests can see it being ended.
//
//   sandbox_fake_proxy_child <pid-file> ok|partial|silent|not-utf8|err|two-lines|stderr|bound
//   sandbox_fake_proxy_child <pid-file> launcher <child-pid-file>   (starts a "bound" child of its own, holds it)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "network/proxy_child.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Long enough to outlast any test; short enough that a child the launcher failed to end goes away by itself.
constexpr std::chrono::seconds kStayAlive{30};

void put(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  sandbox::network::bind_to_launcher_lifetime();
  {
#ifdef _WIN32
    unsigned long pid = GetCurrentProcessId();
#else
    unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    std::ofstream(argv[1], std::ios::binary) << pid;
  }
  std::string_view mode = argv[2];
  if (mode == "ok") put("OK 8080 1080\n");
  else if (mode == "partial") put("OK 8080 1080");
  else if (mode == "silent") return 0;
  else if (mode == "not-utf8") put("OK \xff\xfe 1\n");
  else if (mode == "err") put("ERR policy file not found\n");
  else if (mode == "two-lines") put("OK 10 20\nERR later\n");
  else if (mode == "stderr") {
    std::fputs("fake-child-diagnostic\n", stderr);
    std::fflush(stderr);
    put("OK 1 2\n");
  } else if (mode == "bound") {
    put("OK 3 4\n");
  } else if (mode == "launcher" && argc > 3) {
    auto self = sandbox::network::current_executable_path();
    if (!self) return 3;
    auto child = sandbox::network::start_proxy_child_process(*self, {argv[3], "bound"});
    if (!child) return 3;
    put("OK 5 6\n");
    // Held until this process is killed from outside; its destructor never runs then.
    std::this_thread::sleep_for(kStayAlive);
    return 0;
  }
  std::this_thread::sleep_for(kStayAlive);
  return 0;
}
