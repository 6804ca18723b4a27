#include "network/connection_context.h"

#include <algorithm>

#include "network/resolve_host.h"

namespace sandbox::network {

bool OwnListeners::is_own(const IpAddress& address, std::uint16_t port) const {
  IpAddress canonical = canonical_address(address);
  bool loopback_listener_address = canonical == IpAddress::v4({127, 0, 0, 1});
  return loopback_listener_address && (port == http_port.load() || port == socks_port.load());
}

ProxyContext context_for_connection(const ProxyContext& listener_context) {
  ProxyContext context = listener_context;
  context.lookup_share = context.lookups->new_share();
  return context;
}

bool loops_back_to_proxy(const ProxyContext& context, const PolicyDecision& decision, std::uint16_t port) {
  return std::any_of(decision.connect_addresses.begin(), decision.connect_addresses.end(),
                     [&](const IpAddress& a) { return context.own_listeners->is_own(a, port); });
}

boost::asio::awaitable<PolicyDecision> decide_and_log(const ProxyContext& context, std::string_view protocol,
                                                      const std::string& host, std::uint16_t port,
                                                      const bool* given_up) {
  auto resolved = co_await resolve_host_ips(host, port, *context.lookups, context.lookup_share);
  if (given_up && *given_up) co_return PolicyDecision{};
  PolicyDecision decision = evaluate_policy(*context.compiled_policy, host, resolved);
  write_decision_record(*context.decision_log, protocol, host, port, resolved, decision.denied, decision.reason,
                        decision.matched_rule);
  co_return decision;
}

}  // namespace sandbox::network
