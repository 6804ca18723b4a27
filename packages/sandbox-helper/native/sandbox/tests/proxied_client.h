// One check of sandbox mode behind the proxy, shared by the run through tovelsandbox.exe on Windows and the
// run through the program's entry natively: the sandboxed command is the proxy client helper, which takes its
// proxy from the environment it is given and fetches an allowed and a refused loopback host.
//
//   for (const auto& c : e2e::proxied_client_cases()) {
//     e2e::Origins origins;
//     e2e::check_proxied_run(c, run(e2e::client_command(client, c, origins), e2e::network_policy(log)), origins, log);
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "loopback_server.h"

namespace sandbox::e2e {

// Hosts in 127.0.0.0/8, all loopback, but outside the loopback names that the launcher puts on NO_PROXY and
// that every client would fetch directly, past the proxy.
inline constexpr const char* kAllowedHost = "127.0.0.2";
inline constexpr const char* kDeniedHost = "127.0.0.3";

// An HTTP origin on one loopback address, on a thread of its own: every request is answered with `body` and
// the first line of each is kept.
class LoopbackResponder {
 public:
  LoopbackResponder(const char* address, std::string body);
  LoopbackResponder(const LoopbackResponder&) = delete;
  LoopbackResponder& operator=(const LoopbackResponder&) = delete;

  std::string url(std::string_view path) const;
  // The first line of every request received so far ("" for a connection that sent none).
  std::vector<std::string> requests() const;

 private:
  void serve(boost::asio::ip::tcp::socket& socket);

  const std::string body_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  common::testing::LoopbackServer server_;  // last: stopped before what it serves with goes
};

// The two hosts the client fetches from, each answering with a body of its own.
struct Origins {
  LoopbackResponder allowed{kAllowedHost, "allowed-origin-body"};
  LoopbackResponder denied{kDeniedHost, "denied-origin-body"};
};

struct ProxiedClientCase {
  const char* name;
  std::vector<std::string> client_flags;
  const char* proxy_variable;  // the variable whose proxy the client uses
  const char* refusal;         // what the client reports for the refused host, right after its "via" line
  std::uint32_t code;          // the client's exit status: the number of URLs that got no response
};

// Through the HTTP proxy, then through the SOCKS5 proxy.
const std::vector<ProxiedClientCase>& proxied_client_cases();

// The network policy: only the allowed host, decisions logged to `decision_log`.
std::string network_policy(const std::filesystem::path& decision_log);

// The client with the case's flags and the two URLs.
std::vector<std::string> client_command(const std::string& client, const ProxiedClientCase& c,
                                        const Origins& origins);

struct ProxiedRun {
  std::uint32_t code = 0;
  std::string out;  // the command's standard output
  std::string err;  // the launcher's standard error
};

// The allowed host answered through the proxy the environment named, the refused one was never connected
// and the client got the refusal, the decision log holds both decisions in order, and both proxy ports
// refuse connections now that the run is over.
void check_proxied_run(const ProxiedClientCase& c, const ProxiedRun& run, const Origins& origins,
                       const std::filesystem::path& decision_log);

}  // namespace sandbox::e2e
