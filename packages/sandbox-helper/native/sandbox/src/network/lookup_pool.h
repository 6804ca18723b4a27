// The threads on which the proxy looks names up, shared out among its connections so that names whose name
// servers never answer cannot hold up everyone else.
//
//   LookupPool lookups(system_host_lookup());               // outlives every connection that uses it
//   std::shared_ptr<LookupShare> share = lookups.new_share();  // one per accepted connection
//   std::vector<IpAddress> found = co_await lookups.lookup(share, "example.org", 443);
//
// Why so: the system resolver blocks, and a name whose server never answers holds its thread for as long as
// the resolver's retries last (tens of seconds). So a lookup in flight is a thread, and their number is bounded
// in total; one connection may hold only a few of them at a time; what waits beyond that is started in turns,
// one waiting connection after the other, so that a connection with many names waiting delays another by one
// turn, not by all of its names. Only names come here: an address written out is answered where it is read
// (network/resolve_host.h). The threads that serve connections never wait on a lookup: they suspend the request
// and go on serving others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/host_lookup.h"

namespace sandbox::network {

// Every lookup in flight holds one thread of the pool for as long as the resolver takes; a resolver waiting on a
// silent name server takes tens of seconds.
inline constexpr std::size_t kLookupsInFlight = 64;  // in total: the pool's threads at most
// A connection serves one request at a time on HTTP/1.1 and SOCKS5, up to 128 streams on HTTP/2: this many
// of them look up at once, so that one connection takes at most an eighth of the pool.
inline constexpr std::size_t kLookupsInFlightPerConnection = 8;  // per connection
// Lookups waiting for a turn. Beyond this the lookup finds nothing at once, as a failed lookup does, and the
// request gets the usual answer for a name that does not resolve, rather than waiting behind hundreds of
// others.
inline constexpr std::size_t kLookupsWaitingPerConnection = 64;  // per connection
inline constexpr std::size_t kLookupsWaiting = 1024;             // in total

struct LookupLimits {
  std::size_t in_flight = kLookupsInFlight;
  std::size_t in_flight_per_connection = kLookupsInFlightPerConnection;
  std::size_t waiting = kLookupsWaiting;
  std::size_t waiting_per_connection = kLookupsWaitingPerConnection;
};

// One connection's part of the pool: what it has in flight and what waits for its turn.
class LookupShare;

class LookupPool {
 public:
  // `lookup` must outlive the pool. Threads are started as lookups need them, up to `limits.in_flight`, and
  // stay until the pool ends.
  explicit LookupPool(const HostLookup& lookup, LookupLimits limits = {});
  // Waits for the lookups in flight to end; drops those still waiting, unanswered. Destroy it before the
  // executors of the requests that may still wait on it.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  std::shared_ptr<LookupShare> new_share();

  // What the resolver gives for (host, port), as HostLookup::lookup gives it, looked up on a thread of the
  // pool; nothing when the waiting room of the connection or of the pool is full. Resumes on the caller's
  // executor. Cancelling the wait answers nothing at once; a lookup that has started runs on and keeps its
  // place until the resolver returns.
  boost::asio::awaitable<std::vector<IpAddress>> lookup(std::shared_ptr<LookupShare> share, std::string host,
                                                        std::uint16_t port);

 private:
  struct State;
  // Shared with the cancellation of waiting lookups, which may come after the pool has gone.
  std::shared_ptr<State> state_;
};

}  // namespace sandbox::network
