/*
 * Turns a parsed HTTP request head into the destination the proxy should reach and the request it
 * forwards. proxy_target_from_request takes the scheme, host and port from the request target, or
 * from the Host field when the target has no authority, and splits them with split_host_port.
 * build_forward_request then formats and checks the authority and path, puts a fresh Host field
 * first and drops hop-by-hop fields found through connection_tokens. Every failure is a request
 * error, so its message starts with the request prefix.
 */
#include "network/proxy_request.h"

#include <algorithm>

#include "network/logging.h"
#include "network/proxy_error.h"
#include "unicode.h"

namespace sandbox::network {
namespace {

using common::equals_ascii_ignoring_case;

common::Error request_error(std::string_view message) { return proxy_error(ProxyErrorKind::Request, message); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal u16 with one optional leading '+', worded as the system's port parser words its refusals.
common::Result<std::uint16_t> parse_port(std::string_view text) {
  // The check inside the loop stops the sum before it can overflow, so long input fails early:
  // "65536" fails at its fifth digit with the too-large message, and "+" alone fails as an invalid
  // digit.
  if (text.empty()) return common::fail(request_error("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return common::fail(request_error("invalid digit found in string"));
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return common::fail(request_error("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return common::fail(request_error("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

// A URI scheme: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
  if (text.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

struct ParsedUri {
  std::optional<std::string> scheme;
  std::string authority;
  std::string path_and_query;
};

// The three forms a proxy meets on a request line: absolute ("http://h/p"), origin ("/p") and authority
// ("h:80"). "http" and "https" are lower-cased; other schemes stay as written.
ParsedUri parse_request_uri(std::string_view target) {
  ParsedUri uri;
  // The origin form, the asterisk form and an empty target carry no authority, so the host must
  // come from the Host field.
  if (target.empty() || target.front() == '/' || target == "*") {
    uri.path_and_query = std::string(target);
    return uri;
  }
  auto sep = target.find("://");
  if (sep != std::string_view::npos && is_scheme(target.substr(0, sep))) {
    std::string scheme(target.substr(0, sep));
    std::string lowered = common::to_lower_ascii(scheme);
    uri.scheme = (lowered == "http" || lowered == "https") ? lowered : scheme;
    std::string_view rest = target.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    uri.authority = std::string(rest.substr(0, end));
    if (end != std::string_view::npos) {
      std::string_view tail = rest.substr(end);
      tail = tail.substr(0, tail.find('#'));
      uri.path_and_query = std::string(tail);
    }
    return uri;
  }
  uri.authority = std::string(target);
  return uri;
}

// Characters that a Host field may carry but a URI authority may not.
bool is_forbidden_in_authority(unsigned char c) {
  // Control characters, space, DEL and every non-ASCII byte are refused.
  if (c <= 0x20 || c >= 0x7F) return true;
  return std::string_view("\"<>\\^`{|}/?#").find(static_cast<char>(c)) != std::string_view::npos;
}

common::Status check_authority(std::string_view authority) {
  for (unsigned char c : authority) {
    if (is_forbidden_in_authority(c)) return common::fail(request_error("invalid uri character"));
  }
  std::string_view rest = authority;
  // Userinfo before the last '@' is skipped, and the host and port rules below apply only to what
  // follows it.
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  std::size_t colons = 0;
  bool in_brackets = false;
  bool seen_brackets = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '[') {
      // A bracket may only open the host and only once. Outside brackets, '%' is refused and at
      // most one colon is allowed, so an unbracketed "::1:80" (three colons) fails while
      // "[::1]:80" passes.
      if (seen_brackets || i != 0) return common::fail(request_error("invalid authority"));
      in_brackets = seen_brackets = true;
    } else if (c == ']') {
      if (!in_brackets) return common::fail(request_error("invalid authority"));
      in_brackets = false;
    } else if (!in_brackets && c == ':') {
      ++colons;
    } else if (!in_brackets && c == '%') {
      return common::fail(request_error("invalid authority"));
    }
  }
  if (in_brackets || colons > 1) return common::fail(request_error("invalid authority"));
  return {};
}

}  // namespace

common::Result<HostPort> split_host_port(std::string_view text, std::uint16_t default_port) {
  // "[::1]:8080" gives host "::1" and port 8080. "host:abc" keeps the whole text as host with the
  // default port. "host:" has an empty, hence all-digit, tail and fails with the empty-string
  // message.
  text = common::trim_white_space(text);
  if (auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return common::fail(request_error("invalid IPv6 host"));
    HostPort out{std::string(text.substr(1, close - 1)), default_port};
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && after.front() == ':') {
      auto port = parse_port(after.substr(1));
      if (!port) return common::fail(std::move(port.error()));
      out.port = *port;
    }
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(text), default_port};
  std::string_view tail = text.substr(colon + 1);
  if (!std::all_of(tail.begin(), tail.end(), is_digit)) return HostPort{std::string(text), default_port};
  auto port = parse_port(tail);
  if (!port) return common::fail(std::move(port.error()));
  return HostPort{std::string(text.substr(0, colon)), *port};
}

// A host with a colon is an IPv6 literal and is bracketed, so ("::1", 443) gives "[::1]:443" and
// check_authority then sees one colon outside brackets.
std::string format_authority(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

common::Result<RequestTarget> proxy_target_from_request(const RequestHead& head) {
  ParsedUri uri = parse_request_uri(head.target);
  RequestTarget target;
  // A target with no scheme, such as an origin or authority form, is treated as plain HTTP.
  target.scheme = uri.scheme.value_or("http");
  std::string host_text;
  if (!uri.authority.empty()) {
    host_text = uri.authority;
  } else {
    auto host = std::find_if(head.fields.begin(), head.fields.end(),
                             [](const HeaderField& f) { return equals_ascii_ignoring_case(f.name, "host"); });
    // Only the first Host field is used; its name is matched ignoring ASCII case.
    if (host == head.fields.end()) return common::fail(request_error("missing host header"));
    for (unsigned char c : host->value) {
      // The value may hold only visible ASCII, space and tab.
      if (c != '\t' && (c < 0x20 || c > 0x7E)) {
        return common::fail(request_error("failed to convert header to a str"));
      }
    }
    host_text = std::string(trim_blanks(host->value));
  }
  std::uint16_t default_port = target.scheme == "https" ? 443 : 80;
  auto split = split_host_port(host_text, default_port);
  if (!split) return common::fail(std::move(split.error()));
  target.host = std::move(split->host);
  target.port = split->port;
  // An authority-form target ("h:443") has no path of its own, so it and an empty path both
  // forward as "/".
  bool authority_form = !uri.scheme && !uri.authority.empty();
  target.path = (authority_form || uri.path_and_query.empty()) ? std::string("/") : uri.path_and_query;
  return target;
}

// Collects the options of every Connection field, split at commas, trimmed and lower-cased, with
// empty items skipped: "Keep-Alive, , X-Foo" gives "keep-alive" and "x-foo".
std::vector<std::string> connection_tokens(const std::vector<HeaderField>& fields) {
  std::vector<std::string> tokens;
  for (const auto& f : fields) {
    if (!equals_ascii_ignoring_case(f.name, "connection")) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = trim_blanks(rest.substr(0, comma));
      if (!token.empty()) tokens.push_back(common::to_lower_ascii(token));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return tokens;
}

// A field is hop-by-hop when its name is on the fixed list, starts with "proxy-", or is named by a
// Connection option, with the name compared in lower case.
bool is_hop_by_hop_field(std::string_view name, const std::vector<std::string>& tokens) {
  std::string lower = common::to_lower_ascii(name);
  static constexpr std::string_view kHopByHop[] = {"connection", "keep-alive",        "te",
                                                   "trailer",    "transfer-encoding", "upgrade"};
  if (std::find(std::begin(kHopByHop), std::end(kHopByHop), lower) != std::end(kHopByHop)) return true;
  if (lower.starts_with("proxy-")) return true;
  return std::find(tokens.begin(), tokens.end(), lower) != tokens.end();
}

common::Result<ForwardRequest> build_forward_request(RequestHead head, RequestTarget target) {
  std::string authority = format_authority(target.host, target.port);
  // The authority is checked only after formatting, so a bad host fails here even though splitting
  // accepted it.
  if (auto ok = check_authority(authority); !ok) return common::fail(std::move(ok.error()));
  for (unsigned char c : target.path) {
    if (c <= 0x20 || c >= 0x7F) return common::fail(request_error("invalid uri character"));
  }
  ForwardRequest out;
  out.method = std::move(head.method);
  out.uri = "http://" + authority + target.path;
  out.path = std::move(target.path);
  out.fields.reserve(head.fields.size() + 1);
  // The Host field is rebuilt from the target and put first; the incoming Host and Content-Length
  // fields are dropped in the loop below.
  out.fields.push_back({"Host", authority});
  auto tokens = connection_tokens(head.fields);
  for (auto& f : head.fields) {
    if (is_hop_by_hop_field(f.name, tokens)) continue;
    if (equals_ascii_ignoring_case(f.name, "host") || equals_ascii_ignoring_case(f.name, "content-length")) continue;
    out.fields.push_back(std::move(f));
  }
  return out;
}

std::string blocked_response_body(std::string_view host, std::uint16_t port, DecisionReason reason,
                                  std::optional<std::string> matched_rule) {
  std::string_view reason_text;
  // AllowList and DefaultDeny share one wording. The host and any matched rule go through
  // sanitize_label before they reach the page.
  switch (reason) {
    case DecisionReason::DenyList: reason_text = "deny list"; break;
    case DecisionReason::AllowList:
    case DecisionReason::DefaultDeny: reason_text = "not on allow list"; break;
    case DecisionReason::DefaultAllow: reason_text = "allowed by default"; break;
    case DecisionReason::PolicyInvalid: reason_text = "policy invalid"; break;
    case DecisionReason::UnsupportedProtocol: reason_text = "unsupported protocol"; break;
  }
  std::string page = "Blocked by sandbox network policy\n";
  page += "Destination: " + sanitize_label(host) + ":" + std::to_string(port) + "\n";
  page += "Reason: " + std::string(reason_text) + "\n";
  if (matched_rule) page += "Matched rule: " + sanitize_label(*matched_rule) + "\n";
  return page;
}

// Each helper pairs a fixed status code with the body exactly as given.
PlainResponse forbidden_response(std::string_view body) { return {403, std::string(body)}; }
PlainResponse bad_request_response(std::string_view body) { return {400, std::string(body)}; }
PlainResponse bad_gateway_response(std::string_view body) { return {502, std::string(body)}; }
PlainResponse service_unavailable_response(std::string_view body) { return {503, std::string(body)}; }

}  // namespace sandbox::network
