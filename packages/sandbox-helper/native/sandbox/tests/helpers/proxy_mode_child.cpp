// The proxy mode of the program on its own, for the launcher's end-to-end test while the program's entry
// lives elsewhere: --run-proxy with --policy-json <json> or --policy <path>, the ERR line on failure.
#include <cstdio>
#include <string>
#include <string_view>

#include "network/logging.h"
#include "network/proxy.h"

int main(int argc, char** argv) {
  const char* json = nullptr;
  const char* path = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--policy-json") json = argv[++i];
    else if (arg == "--policy") path = argv[++i];
  }
  if (!json && !path) {
    std::fputs("ERR missing_policy\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  auto served = json ? sandbox::network::run_proxy_from_policy_json(json)
                     : sandbox::network::run_proxy_from_policy_file(path);
  if (served) return 0;
  std::string line = "ERR " + sandbox::network::sanitize_label(served.error().message()) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "Error: Failed to start proxy: %s\n", served.error().message().c_str());
  return 1;
}
