// The threads on which the proxy looks names up, shared out among its connections so that names whose name
// servers never answer cannot hold up everyone else, nor requests that have been given up.
//
//   LookupPool lookups(system_host_lookup());               // outlives every connection that uses it
//   std::shared_ptr<LookupShare> share = lookups.new_share();  // one per accepted connection
//   auto ticket = std::make_shared<LookupTicket>();           // optional: one per request
//   LookupAnswer answer = co_await lookups.lookup(share, "example.org", 443, ticket);
//   ticket->let_go();                                         // its client has half-closed: may still read it
//
// Why so: the system resolver blocks, and a name whose server never answers holds its thread for as long as
// the resolver's retries last (about ten seconds, more with several servers). So a lookup in flight is a
// thread, and the lookups that someone waits for are bounded in total and per connection; what waits beyond
// that is started in turns, one waiting connection after the other, so that a connection with many names
// waiting delays another by one turn, not by all of its names. Every connection of a sandboxed command is
// the same client, so a per-connection share alone protects nobody: the waiting room is shared fairly too
// (a full room makes room for a connection with fewer waiting by refusing the newest of the connection with
// the most), and a lookup nobody waits for any more gives its place back at once:
// - a waiting lookup whose request is given up leaves the room;
// - one in flight keeps its thread until the resolver returns (a blocked getaddrinfo cannot be stopped), but
//   when every requester has given it up it is abandoned: it no longer counts against the lookups that are
//   wanted, and a waiting one starts in its place. Abandoned lookups are bounded too; past that bound a
//   given-up lookup keeps its place until it returns, so the threads never exceed the sum of both bounds.
// A lookup of a name already in flight joins it and takes no place. Refused (Busy) means nothing was looked
// up: the caller answers "busy", never "does not resolve", so a crowd cannot make a good name look bad. Only
// names come here: an address written out is answered where it is read (network/resolve_host.h). The threads
// that serve connections never wait on a lookup: they suspend the request and go on serving others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/host_lookup.h"
#include "network/lookup_thread.h"

namespace sandbox::network {

// Lookups someone waits for, in flight at once in all. Each holds a thread for as long as the resolver takes;
// sixteen connections at their share fill it, and a thread waiting on the resolver costs only the few pages
// of stack it touched.
inline constexpr std::size_t kLookupThreads = 256;
// A connection serves one request at a time on HTTP/1.1 and SOCKS5, up to 128 streams on HTTP/2: this many
// of them look up at once, so that one connection takes at most a sixteenth of the wanted places.
inline constexpr std::size_t kLookupsInFlightPerConnection = 16;
// Lookups nobody waits for any more, still in the resolver. Their threads are given back only when the
// resolver returns; this many more threads let a flood of requests given up pass without taking the wanted
// places (a client that opens a thousand connections and closes each right after its request, say), and keep
// the pool at kLookupThreads + kAbandonedLookups = 2,048 threads at most, each of which, waiting on the
// resolver, holds some 40 KiB.
inline constexpr std::size_t kAbandonedLookups = 1792;
// Lookups waiting for a turn. Beyond this a lookup is refused at once (Busy) rather than waiting behind
// thousands of others, and its request is answered "busy".
inline constexpr std::size_t kLookupsWaitingPerConnection = 64;  // per connection
inline constexpr std::size_t kLookupsWaiting = 1024;             // in total
// An idle thread ends after this long: a flood may have started a thousand, and the proxy lives as long as
// the sandboxed command; lookups closer together than this find a thread waiting.
inline constexpr std::chrono::milliseconds kLookupThreadIdleTime{30'000};

struct LookupLimits {
  std::size_t in_flight = kLookupThreads;  // wanted lookups in flight, in total
  std::size_t in_flight_per_connection = kLookupsInFlightPerConnection;
  std::size_t abandoned = kAbandonedLookups;
  std::size_t waiting = kLookupsWaiting;
  std::size_t waiting_per_connection = kLookupsWaitingPerConnection;
  std::chrono::milliseconds thread_idle = kLookupThreadIdleTime;
};

// What a lookup comes to.
struct LookupAnswer {
  enum class Outcome : std::uint8_t {
    Looked,   // the resolver answered: `addresses` is what it gave, possibly nothing (the name does not resolve)
    Busy,     // no place for it, neither in flight nor waiting: nothing was looked up
    GivenUp,  // its wait was cancelled (terminal cancellation of the awaiting operation)
  };
  std::vector<IpAddress> addresses;
  Outcome outcome = Outcome::Looked;

  friend bool operator==(const LookupAnswer&, const LookupAnswer&) = default;
};

// One connection's part of the pool: what it has in flight and what waits for its turn.
class LookupShare;

// A request's hold on its lookup, to lower it without giving the lookup up: a client that has ended only its
// side (an HTTP/1.1 or SOCKS5 client half-closed after its request) may still read the answer, but must not
// keep a place that others wait for. One ticket serves one request's lookup.
class LookupTicket {
 public:
  // From the requester's executor, at any time (before, during or after the lookup; after the pool has gone),
  // as often as it likes. A lookup still waiting leaves the room at once and is answered Busy; one in flight is
  // still answered when the resolver returns, but no longer holds a place that others wait for; one not yet
  // asked for never waits (it starts when a place is free at once, or is answered Busy).
  void let_go();

 private:
  friend class LookupPool;
  std::mutex mutex_;
  bool let_go_ = false;
  // Set by the pool while the lookup waits or is in flight; called once, outside the mutex.
  std::function<void()> on_let_go_;
};

class LookupPool {
 public:
  // `lookup` must outlive the pool. Threads are started with `start_thread` as lookups need them, up to
  // `limits.in_flight + limits.abandoned`; each ends after `limits.thread_idle` without work.
  explicit LookupPool(const HostLookup& lookup, LookupLimits limits = {},
                      LookupThreadStarter start_thread = start_lookup_thread);
  // Waits for the lookups in flight to end, abandoned ones too (the resolver cannot be stopped, and their
  // threads use the HostLookup); drops those still waiting or not yet on a thread, unanswered. Destroy it
  // before the executors of the requests that may still wait on it.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  std::shared_ptr<LookupShare> new_share();

  // What the resolver gives for (host, port), as HostLookup::lookup gives it, looked up on a thread of the
  // pool and counted against `share`; Busy at once when there is no place for it; GivenUp at once when the
  // wait is cancelled. Resumes on the caller's executor. `ticket`, when given, lets the request lower its
  // claim later (LookupTicket::let_go).
  boost::asio::awaitable<LookupAnswer> lookup(std::shared_ptr<LookupShare> share, std::string host, std::uint16_t port,
                                              std::shared_ptr<LookupTicket> ticket = {});

 private:
  struct State;
  // Shared with the cancellations and tickets of lookups, which may come after the pool has gone.
  std::shared_ptr<State> state_;
};

}  // namespace sandbox::network
