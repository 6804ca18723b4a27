// The SOCKS5 greeting and request codecs on arbitrary bytes: no crash, and what they report agrees with the
// bytes (a wanted length beyond what is there, a request that takes exactly its own bytes).
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "network/socks_codec.h"

using namespace sandbox::network;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  auto greeting = parse_socks5_greeting(bytes);
  if (auto* need = std::get_if<NeedBytes>(&greeting)) check(need->total > size && need->total <= 2 + 255);

  auto request = parse_socks5_request(bytes);
  if (auto* need = std::get_if<NeedBytes>(&request)) check(need->total > size && need->total <= 4 + 1 + 255 + 2);
  if (auto* r = std::get_if<SocksRequest>(&request)) {
    check(r->size <= size);
    check(r->address_bytes.size() + 3 == r->size);
    check(std::equal(r->address_bytes.begin(), r->address_bytes.end(), bytes.begin() + 3));
    // The server reads exactly the request: its own bytes alone give the same request.
    auto again = parse_socks5_request(bytes.first(r->size));
    auto* same = std::get_if<SocksRequest>(&again);
    check(same && same->host == r->host && same->port == r->port && same->command == r->command);
    auto reply = socks_reply(SocksReply::NotAllowed, r->address_bytes);
    check(reply.size() == 3 + r->address_bytes.size());
  }
  return 0;
}
