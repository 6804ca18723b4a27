/*
 * Gives each accepted connection its own lookup share, and tells whether a destination is one of
 * the proxy's own listeners.
 */
#include "network/connection_context.h"

namespace sandbox::network {

bool OwnListeners::is_own(const IpAddress& address, std::uint16_t port) const {
  IpAddress canonical = canonical_address(address);
  bool loopback_listener_address = canonical == IpAddress::v4({127, 0, 0, 1});
  return loopback_listener_address && (port == http_port.load() || port == socks_port.load());
}

ProxyContext context_for_connection(const ProxyContext& listener_context) {
  ProxyContext context = listener_context;
  // Every other field is copied, so the shared pointers still point at the listener's policy and
  // log.
  context.lookup_share = context.lookups->new_share();
  return context;
}

}  // namespace sandbox::network
