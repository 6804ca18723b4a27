// split_host_port on arbitrary text: no crash, and a split authority written back by format_authority and
// split again gives the same host and port, for hosts of printable ASCII without the authority's own
// delimiters (a host is taken as written, and the authority's edges are trimmed of white space).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/proxy_request.h"

using namespace sandbox::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = split_host_port(text, /*default_port=*/443);
  bool plain = split && std::all_of(split->host.begin(), split->host.end(), [](char c) {
    return c > ' ' && c < 0x7F && c != '[' && c != ']' && c != '@';
  });
  if (plain) {
    auto again = split_host_port(format_authority(split->host, split->port), /*default_port=*/443);
    if (!again || again->host != split->host || again->port != split->port) std::abort();
  }
  return 0;
}
