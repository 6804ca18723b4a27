#include "network/resolve_host.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox::network {
namespace {

void insert_once(std::vector<IpAddress>& set, const IpAddress& address) {
  if (std::find(set.begin(), set.end(), address) == set.end()) set.push_back(address);
}

}  // namespace

boost::asio::awaitable<LookupAnswer> resolve_host_ips(std::string host, std::uint16_t port, LookupPool& lookups,
                                                      std::shared_ptr<LookupShare> share,
                                                      std::shared_ptr<LookupTicket> ticket) {
  const DestinationHost destination = classify_destination_host(host);
  if (destination.kind != DestinationHost::Kind::Name) {
    // Completes after the caller's handler has returned, as a lookup does: an HTTP/2 stream started while
    // its connection's frames are read sees the rest of them (a reset of the stream) before it is decided.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (destination.kind == DestinationHost::Kind::Address) co_return LookupAnswer{{destination.address}};
    co_return LookupAnswer{};
  }
  LookupAnswer found = co_await lookups.lookup(std::move(share), std::move(host), port, std::move(ticket));
  LookupAnswer set{{}, found.outcome};
  for (const IpAddress& a : found.addresses) insert_once(set.addresses, canonical_address(a));
  co_return set;
}

}  // namespace sandbox::network
