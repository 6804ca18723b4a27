// canonical_host on arbitrary bytes: no crash; an ASCII host comes back unchanged; any other comes back as
// nothing or as an ASCII name without a character a host may not carry, which is its own one form.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/host_name.h"

using namespace sandbox::network;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Printable ASCII other than the characters that delimit a URL's parts.
bool fits_a_host(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c < 0x7F && std::string_view("#%/:<>?@[\\]^|").find(c) == std::string_view::npos;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view host(reinterpret_cast<const char*>(data), size);
  auto canonical = canonical_host(host);
  if (is_ascii(host)) {
    check(canonical && *canonical == host);
    return 0;
  }
  if (!canonical) return 0;
  check(!canonical->empty() && fits_a_host(*canonical));
  auto again = canonical_host(*canonical);
  check(again && *again == *canonical);
  return 0;
}
