// Where a proxy request wants to go, the request that is sent there in its place, and the plain-text answers
// the proxy gives when it does not pass a request on.
//
//   auto target = network::proxy_target_from_request(head);            // GET http://h/a -> http, h, 80, /a
//   auto hp = network::split_host_port("[::1]:8080", /*default_port=*/443);   // {"::1", 8080}
//   auto fwd = network::build_forward_request(std::move(head), std::move(*target));   // Host: h:80
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "network/matcher.h"

namespace sandbox::network {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// A request head as either server side delivers it: the method, the request target as written on the
// request line (for HTTP/2 rebuilt from the pseudo-headers), and the fields in the order received, repeated
// names included.
struct RequestHead {
  std::string method;
  std::string target;
  std::vector<HeaderField> fields;
};

struct RequestTarget {
  std::string scheme;  // "http" when the request URI has none
  std::string host;    // as the client wrote it; may be empty
  std::string path;    // path and query; "/" when there is none
  std::uint16_t port = 80;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The destination of a non-CONNECT request: the URI's authority, else the first Host field.
common::Result<RequestTarget> proxy_target_from_request(const RequestHead& head);

// "user@host:81", "[::1]:8080", "host" and the like. The host comes back as written (brackets removed).
common::Result<HostPort> split_host_port(std::string_view text, std::uint16_t default_port);

// "h:80", "[::1]:443".
std::string format_authority(std::string_view host, std::uint16_t port);

// The request as it goes upstream over HTTP/1.1. The body framing is not among the fields: the sender sets
// it from the client's parsed message.
struct ForwardRequest {
  std::string method;
  std::string uri;   // http://host:port/path, for the record
  std::string path;  // what goes on the request line (origin form)
  std::vector<HeaderField> fields;  // Host first
};

// Copies the method and every end-to-end field in order, repeated ones included. Hop-by-hop fields
// (Connection and the names it lists, Keep-Alive, TE, Trailer, Upgrade, Transfer-Encoding, Proxy-*) belong
// to the client's connection and are not passed on; Content-Length is dropped because the framing is set
// from the parsed body; Host names the authority that the decision was made on.
common::Result<ForwardRequest> build_forward_request(RequestHead head, RequestTarget target);

// Whether a field of a message belongs to one hop only. `connection_tokens` are the lower-cased names that
// the message's Connection fields list.
bool is_hop_by_hop_field(std::string_view name, const std::vector<std::string>& connection_tokens);
// The lower-cased tokens of every Connection field of `fields`.
std::vector<std::string> connection_tokens(const std::vector<HeaderField>& fields);

// The plain-text page of a refused destination: three lines, or four with the matched rule.
std::string blocked_response_body(std::string_view host, std::uint16_t port, DecisionReason reason,
                                  std::optional<std::string> matched_rule);

// A complete plain-text answer ("Content-Type: text/plain", the body as given).
struct PlainResponse {
  unsigned status = 200;
  std::string body;
};
PlainResponse forbidden_response(std::string_view body);    // 403
PlainResponse bad_request_response(std::string_view body);  // 400
PlainResponse bad_gateway_response(std::string_view body);  // 502
PlainResponse service_unavailable_response(std::string_view body);  // 503

}  // namespace sandbox::network
