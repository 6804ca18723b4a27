// The addresses a destination host stands for, as the policy decides on them and the proxy connects to them:
// an address written out is taken as it is, a name is looked up on the proxy's lookup threads.
//
//   network::LookupAnswer ips = co_await network::resolve_host_ips(host, port, lookup_pool, connection_share);
//   if (ips.outcome == network::LookupAnswer::Outcome::Busy) { /* nothing was looked up: answer "busy" */ }
//
// Apart from the lookup threads (network/lookup_pool.h) because those know names only: what a host names is
// told here first (network/address.h), and an address never waits behind a name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/address.h"
#include "network/lookup_pool.h"

namespace sandbox::network {

// The addresses of a destination host, each once, in first-seen order (IPv4-mapped addresses taken as
// IPv4): the address itself when the host is one, without a lookup; for a name, what `lookups` finds for it
// on one of its threads, counted against `share`, the connection's part of them, and lowered by `ticket`
// when given; nothing otherwise. A failed lookup only leaves the list shorter. For a name the outcome is
// the lookup's (Busy or GivenUp with no addresses); an address, or a host that is neither, is Looked. The
// awaiting coroutine resumes on its own executor.
boost::asio::awaitable<LookupAnswer> resolve_host_ips(std::string host, std::uint16_t port, LookupPool& lookups,
                                                      std::shared_ptr<LookupShare> share,
                                                      std::shared_ptr<LookupTicket> ticket = {});

}  // namespace sandbox::network
