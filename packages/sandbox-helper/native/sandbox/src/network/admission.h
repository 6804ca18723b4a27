// The one admission step of every front end (HTTP/1.1 and HTTP/2, plain and CONNECT, and SOCKS5): where a
// request wants to go, whether the policy lets it, the one decision record it leaves, and what is answered when
// it may not go. A front end hands over what it has read and maps the answer onto its own wire form.
//
//   auto admission = co_await network::admit(context, AdmissionRequest::connect(authority), &client_gone, ticket);
//   if (auto* refusal = std::get_if<Refusal>(&admission)) co_return answer(refusal->response);
//   if (std::holds_alternative<GivenUp>(admission)) co_return;   // the client left during the lookup
//   const Admitted& go = std::get<Admitted>(admission);
//   auto connection = co_await network::connect_to_addresses(go.addresses, go.destination.port);
//
// Why one step: every front end must refuse the same requests with the same answers and the same records, and
// copies of these checks in each of them came to decide corner cases each its own way. The order is the same
// for all: the request's own form first (refused without a decision or a record), then the lookup (refused
// without a decision or a record when it found no place: nothing was decided, and a name must not be taken
// for one that does not resolve because others crowd the lookups), then the decision and its one record, then
// the refusals of a decided destination (denied by the policy, or the proxy itself).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/address.h"
#include "network/connection_context.h"
#include "network/lookup_pool.h"
#include "network/proxy_request.h"

namespace sandbox::network {

// What a front end knows of where its client wants to go.
struct AdmissionRequest {
  enum class Kind : std::uint8_t {
    Plain,    // an HTTP request to forward; recorded as "http"
    Connect,  // an HTTP CONNECT; recorded as "connect"
    Socks5,   // a SOCKS5 CONNECT; recorded as "socks5"
  };
  Kind kind = Kind::Plain;
  RequestHead head;       // Plain: the head as received; it becomes the forwarded request
  std::string authority;  // Connect: the request target as written
  HostPort destination;   // Socks5: the host and port as the request named them

  static AdmissionRequest plain(RequestHead head);
  static AdmissionRequest connect(std::string authority);
  static AdmissionRequest socks5(std::string host, std::uint16_t port);
};

enum class RefusalKind : std::uint8_t {
  // The request cannot go on as written (no destination, a host name with no valid form, or none a request line
  // can carry): 400. The only one a SOCKS5 request meets is the host name.
  Malformed,
  Denied,    // refused by the policy, or a scheme the proxy does not forward: 403 with the block page
  SelfLoop,  // decided to one of the proxy's own listeners: 403
  Busy,      // the name found no place among the proxy's lookups: 503 kLookupsBusyRefusal, nothing decided
};

struct Refusal {
  RefusalKind kind = RefusalKind::Malformed;
  PlainResponse response;  // the answer to an HTTP client
};

struct Admitted {
  HostPort destination;                   // the host in its one form (network/host_name.h), and the port
  std::vector<IpAddress> addresses;       // what the decision was made on: the only addresses to connect to
  std::optional<ForwardRequest> forward;  // Plain: the request that goes there in the client's place
};

// The client gave up during the lookup (the front end set `given_up`, or cancelled the admission's wait):
// nothing was decided or recorded, and nothing is to be answered.
struct GivenUp {};

using Admission = std::variant<Refusal, Admitted, GivenUp>;

// Admits or refuses `request`, writing its one decision record once a destination is decided (a scheme the
// proxy does not forward is recorded too, as denied). A handling that its client can give up during the lookup
// passes `given_up`: when it is set once the lookup is done, nothing is decided or written and the answer is
// GivenUp; a terminal cancellation of the wait gives GivenUp too. `ticket`, when given, lets the handling
// lower its claim on the lookup while it runs (LookupTicket::let_go).
boost::asio::awaitable<Admission> admit(const ProxyContext& context, AdmissionRequest request,
                                        const bool* given_up = nullptr, std::shared_ptr<LookupTicket> ticket = {});

inline constexpr std::string_view kSelfLoopRefusal = "Refused: the destination is this proxy itself\n";
inline constexpr std::string_view kLookupsBusyRefusal = "proxy busy: too many name lookups waiting";
inline constexpr std::string_view kMissingConnectAuthority = "Missing CONNECT authority";
// A destination host with no valid form: "proxy request error: invalid host name" to an HTTP client.
inline constexpr std::string_view kInvalidHostName = "invalid host name";

}  // namespace sandbox::network
