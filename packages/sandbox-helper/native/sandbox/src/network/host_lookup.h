// The system's name lookup behind a seam, so that tests never touch DNS: the proxy's lookup threads
// (network/lookup_pool.h) call it, and a test hands them a table of its own instead.
//
//   const network::HostLookup& lookup = network::system_host_lookup();
//   std::vector<network::IpAddress> found = lookup.lookup("example.org", 443);   // blocks
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/address.h"

namespace sandbox::network {

// Where the proxy's names are looked up.
class HostLookup {
 public:
  virtual ~HostLookup() = default;
  // Every address the resolver gives for (host, port), in its order; nothing when the lookup fails. Blocks.
  virtual std::vector<IpAddress> lookup(const std::string& host, std::uint16_t port) const = 0;
};
// getaddrinfo (ws2_32 on Windows).
const HostLookup& system_host_lookup();

}  // namespace sandbox::network
