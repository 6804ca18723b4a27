// What every connection of one proxy child carries: the policy, the decision log, its share of the lookup
// threads, the proxy's own listening ports, the process's total for HTTP/1.1 heads in flight and its total for
// HTTP/2 download pieces.
//
//   ProxyContext context = network::context_for_connection(listener_context);   // one per accepted connection
//   asio::co_spawn(executor, serve(std::move(socket), std::move(context)), network::end_connection_task);
//
// Apart from the server (network/proxy.h) that makes it: the front ends (HTTP/1.1, HTTP/2, SOCKS5) and the
// admission step they share need what a connection carries, never how the listeners were started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "network/address.h"
#include "network/download_budget.h"
#include "network/head_budget.h"
#include "network/logging.h"
#include "network/lookup_pool.h"
#include "network/matcher.h"

namespace sandbox::network {

// The proxy's own listening ports, filled in once both are bound; a plain request decided to one of them
// would be forwarded to the proxy itself, again and again.
struct OwnListeners {
  std::atomic<std::uint16_t> http_port{0};
  std::atomic<std::uint16_t> socks_port{0};
  bool is_own(const IpAddress& address, std::uint16_t port) const;
};

// What every connection and request of one proxy child carries; copies share the policy and the log.
// After a client's end of stream its request goes on (it may still read its answer), but only while bytes move
// between the proxy and the upstream: a client that closes after its request looks just the same, and a silent
// upstream would otherwise hold both connections for ever. A minute is longer than any upstream that is
// working takes between two reads.
inline constexpr std::chrono::milliseconds kQuietAfterClientEnd{60'000};

struct ProxyContext {
  std::string session_id;
  std::shared_ptr<const CompiledPolicy> compiled_policy;
  std::shared_ptr<DecisionLog> decision_log;
  // Where names are looked up (never on the I/O threads), and the connection's share of it: the accept loop
  // gives each connection a share of its own (context_for_connection).
  LookupPool* lookups = nullptr;
  std::shared_ptr<LookupShare> lookup_share;
  std::shared_ptr<OwnListeners> own_listeners;
  // The HTTP/1.1 heads of all connections together (kHeadBytesInFlightLimit unless a test sets another).
  std::shared_ptr<HeadBudget> head_budget;
  // The download pieces of all HTTP/2 streams together (kDownloadBytesInFlightLimit unless a test sets another).
  std::shared_ptr<DownloadBudget> download_budget;
  std::chrono::milliseconds quiet_after_client_end = kQuietAfterClientEnd;  // a test sets a shorter one
};

// A copy for one accepted connection, whose lookups count against a share of their own.
ProxyContext context_for_connection(const ProxyContext& listener_context);

// The completion of one connection's task: whatever escapes the task has ended that connection alone (its
// sockets close with the task), and the process and every other connection go on serving.
inline void end_connection_task(std::exception_ptr) {}

}  // namespace sandbox::network
