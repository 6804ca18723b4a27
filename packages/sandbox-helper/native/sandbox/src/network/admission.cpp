#include "network/admission.h"

#include <algorithm>
#include <utility>

#include "network/host_name.h"
#include "network/logging.h"
#include "network/proxy_error.h"
#include "network/resolve_host.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;

// True when the decided destination is one of the proxy's own listeners: a request or tunnel there would come
// back to the proxy, again and again, each round holding more connections.
bool loops_back_to_proxy(const ProxyContext& context, const PolicyDecision& decision, std::uint16_t port) {
  return std::any_of(decision.connect_addresses.begin(), decision.connect_addresses.end(),
                     [&](const IpAddress& a) { return context.own_listeners->is_own(a, port); });
}

Refusal malformed(std::string_view text) { return {RefusalKind::Malformed, bad_request_response(text)}; }

// Puts the destination's host in its one form (network/host_name.h), once per request and before anything else
// reads it: what the policy matches, the name looked up, the record, the block page and the forwarded request
// all carry this form. A host with none is the request's own fault: refused before any decision or record.
std::optional<Refusal> to_canonical_host(std::string& host) {
  auto canonical = canonical_host(host);
  if (!canonical) return malformed(proxy_error(ProxyErrorKind::Request, kInvalidHostName).message());
  host = std::move(*canonical);
  return std::nullopt;
}

Refusal blocked(const std::string& host, std::uint16_t port, DecisionReason reason,
                std::optional<std::string> matched_rule) {
  return {RefusalKind::Denied, forbidden_response(blocked_response_body(host, port, reason, std::move(matched_rule)))};
}

// The lookup, the decision, its record, and the refusals of a decided destination: alike for every kind of
// request.
asio::awaitable<Admission> decide(const ProxyContext& context, std::string_view protocol, HostPort destination,
                                  const bool* given_up, std::shared_ptr<LookupTicket> ticket) {
  LookupAnswer resolved = co_await resolve_host_ips(destination.host, destination.port, *context.lookups,
                                                    context.lookup_share, std::move(ticket));
  if (resolved.outcome == LookupAnswer::Outcome::GivenUp || (given_up && *given_up)) co_return GivenUp{};
  if (resolved.outcome == LookupAnswer::Outcome::Busy) {
    co_return Refusal{RefusalKind::Busy, service_unavailable_response(kLookupsBusyRefusal)};
  }
  PolicyDecision decision = evaluate_policy(*context.compiled_policy, destination.host, resolved.addresses);
  write_decision_record(*context.decision_log, protocol, destination.host, destination.port, resolved.addresses,
                        decision.denied, decision.reason, decision.matched_rule);
  if (decision.denied) {
    co_return blocked(destination.host, destination.port, decision.reason, decision.matched_rule);
  }
  if (loops_back_to_proxy(context, decision, destination.port)) {
    co_return Refusal{RefusalKind::SelfLoop, forbidden_response(kSelfLoopRefusal)};
  }
  co_return Admitted{std::move(destination), std::move(decision.connect_addresses), std::nullopt};
}

asio::awaitable<Admission> admit_plain(const ProxyContext& context, RequestHead head, const bool* given_up,
                                       std::shared_ptr<LookupTicket> ticket) {
  auto target = proxy_target_from_request(head);
  if (!target) co_return malformed(target.error().message());
  if (auto refusal = to_canonical_host(target->host)) co_return std::move(*refusal);
  if (target->scheme != "http") {
    write_decision_record(*context.decision_log, target->scheme, target->host, target->port, {}, true,
                          DecisionReason::UnsupportedProtocol, std::nullopt);
    co_return blocked(target->host, target->port, DecisionReason::UnsupportedProtocol, std::nullopt);
  }
  HostPort destination{target->host, target->port};
  Admission admission = co_await decide(context, "http", std::move(destination), given_up, std::move(ticket));
  auto* admitted = std::get_if<Admitted>(&admission);
  if (!admitted) co_return admission;
  auto forward = build_forward_request(std::move(head), std::move(*target));
  if (!forward) co_return malformed(forward.error().message());
  admitted->forward = std::move(*forward);
  co_return admission;
}

asio::awaitable<Admission> admit_connect(const ProxyContext& context, const std::string& authority,
                                         const bool* given_up, std::shared_ptr<LookupTicket> ticket) {
  // A target in origin form ("/x") names a path, never an authority.
  if (authority.empty() || authority.front() == '/') co_return malformed(kMissingConnectAuthority);
  auto destination = split_host_port(authority, /*default_port=*/443);
  if (!destination) co_return malformed(destination.error().message());
  if (auto refusal = to_canonical_host(destination->host)) co_return std::move(*refusal);
  co_return co_await decide(context, "connect", std::move(*destination), given_up, std::move(ticket));
}

}  // namespace

AdmissionRequest AdmissionRequest::plain(RequestHead head) {
  AdmissionRequest request;
  request.kind = Kind::Plain;
  request.head = std::move(head);
  return request;
}

AdmissionRequest AdmissionRequest::connect(std::string authority) {
  AdmissionRequest request;
  request.kind = Kind::Connect;
  request.authority = std::move(authority);
  return request;
}

AdmissionRequest AdmissionRequest::socks5(std::string host, std::uint16_t port) {
  AdmissionRequest request;
  request.kind = Kind::Socks5;
  request.destination = HostPort{std::move(host), port};
  return request;
}

asio::awaitable<Admission> admit(const ProxyContext& context, AdmissionRequest request, const bool* given_up,
                                 std::shared_ptr<LookupTicket> ticket) {
  if (request.kind == AdmissionRequest::Kind::Plain) {
    co_return co_await admit_plain(context, std::move(request.head), given_up, std::move(ticket));
  }
  if (request.kind == AdmissionRequest::Kind::Connect) {
    co_return co_await admit_connect(context, request.authority, given_up, std::move(ticket));
  }
  if (auto refusal = to_canonical_host(request.destination.host)) co_return std::move(*refusal);
  co_return co_await decide(context, "socks5", std::move(request.destination), given_up, std::move(ticket));
}

}  // namespace sandbox::network
