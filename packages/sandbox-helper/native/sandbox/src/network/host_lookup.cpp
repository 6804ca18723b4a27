/*
 * Resolves a host and port to IPv4 and IPv6 addresses through getaddrinfo. Any failure of the call
 * gives an empty list. system_host_lookup hands out one instance for the whole process, and on
 * Windows Winsock is started before the first call.
 */
#include "network/host_lookup.h"

#include <array>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace sandbox::network {
namespace {

#ifdef _WIN32
// getaddrinfo needs Winsock started once per process; it stays started until the process ends.
void ensure_winsock() {
  // A function-local static is initialised once, even when several threads call at the same time.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#endif

class SystemHostLookup final : public HostLookup {
 public:
  std::vector<IpAddress> lookup(const std::string& host, std::uint16_t port) const override {
#ifdef _WIN32
    ensure_winsock();
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for stream sockets alone keeps each address from appearing once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    // The port is given as a decimal string, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return {};
    std::vector<IpAddress> out;
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
      // The length is checked before the copy, so a short entry is never read past its end.
      // Copying into a local structure rather than casting avoids any alignment assumption.
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, ai->ai_addr, sizeof sin);
        std::array<std::uint8_t, 4> octets;
        std::memcpy(octets.data(), &sin.sin_addr, 4);
        out.push_back(IpAddress::v4(octets));
      } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
        out.push_back(IpAddress::v6(bytes));
      }
    }
    freeaddrinfo(results);
    return out;
  }
};

}  // namespace

const HostLookup& system_host_lookup() {
  // Created on the first call and kept until the process ends.
  static const SystemHostLookup lookup;
  return lookup;
}

}  // namespace sandbox::network
