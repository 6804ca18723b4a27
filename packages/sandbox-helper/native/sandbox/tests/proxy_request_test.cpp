/*
 * Checks the proxy's request handling against tables of inputs and exact expected results:
 * splitting a host from its port, formatting an authority, finding the target of a client's
 * request head, building the head sent onward, the body of a blocked response, and the error
 * prefixes and response statuses. Errors are compared as whole strings, so each message text is
 * part of what these tests fix. The forward test chains proxy_target_from_request into
 * build_forward_request, the target of the one being the input of the other.
 */
#include "network/proxy_request.h"

#include <gtest/gtest.h>

#include "network/proxy_error.h"

namespace sandbox::network {
namespace {

// The last '@' ends any user info. A bracketed host ends at the first ']', after which only a ':'
// starts a port and any other text is ignored. Without brackets the text splits at its last colon,
// so "::1" gives host ":" and port 1, while a tail holding a non-digit stays in the host with the
// default port. An empty or overlong port is an error, a plus sign or leading zeros are not, and
// outer blanks are trimmed.
TEST(SplitHostPort, Table) {
  const struct {
    const char* name;
    const char* text;
    const char* host;   // nullptr: an error
    unsigned port;
    const char* error;  // the message after "proxy request error: "
  } cases[] = {
      {"user_info", "user:pw@host:81", "host", 81, nullptr},
      {"last_at_wins", "a@b@host", "host", 80, nullptr},
      {"bracketed_with_port", "[::1]:8080", "::1", 8080, nullptr},
      {"bracketed_alone", "[::1]", "::1", 80, nullptr},
      {"bracketed_rest_ignored", "[::1]x", "::1", 80, nullptr},
      {"bracketed_second_bracket_ignored", "[::1]]", "::1", 80, nullptr},
      {"unclosed_bracket", "[::1", nullptr, 0, "invalid IPv6 host"},
      {"bracketed_empty_port", "[::1]:", nullptr, 0, "cannot parse integer from empty string"},
      {"bracketed_plus_port", "[::1]:+80", "::1", 80, nullptr},
      {"bracketed_negative_port", "[::1]:-1", nullptr, 0, "invalid digit found in string"},
      {"bracketed_port_too_large", "[::1]:65536", nullptr, 0, "number too large to fit in target type"},
      {"empty_brackets", "[]:80", "", 80, nullptr},
      {"empty_port", "host:", nullptr, 0, "cannot parse integer from empty string"},
      {"port_too_large", "host:99999", nullptr, 0, "number too large to fit in target type"},
      {"leading_zeros", "host:0080", "host", 80, nullptr},
      {"port_zero", "host:0", "host", 0, nullptr},
      {"tail_not_digits", "host:8a", "host:8a", 80, nullptr},
      {"bare_ipv6", "::1", ":", 1, nullptr},
      {"empty", "", "", 80, nullptr},
      {"white_space_trimmed", " \thost:82\u3000", "host", 82, nullptr},
  };
  // Error rows must fail with their message under the request prefix; the others must give their
  // host and port, 80 being the default passed in.
  for (const auto& c : cases) {
    auto got = split_host_port(c.text, 80);
    if (c.host == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), std::string("proxy request error: ") + c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.name;
      EXPECT_EQ(got->port, c.port) << c.name;
    }
  }
  // The default port comes from the caller, 443 here.
  EXPECT_EQ(split_host_port("example.com", 443)->port, 443);
}

// Only a host holding a colon is bracketed; an empty host still gets its ":port".
TEST(FormatAuthority, BracketsHostsWithColons) {
  EXPECT_EQ(format_authority("::1", 443), "[::1]:443");
  EXPECT_EQ(format_authority("h", 80), "h:80");
  EXPECT_EQ(format_authority("", 8), ":8");
}

// A client request head from a method, a target and header fields kept in the given order.
RequestHead head(const char* method, const char* target, std::vector<HeaderField> fields = {}) {
  return RequestHead{method, target, std::move(fields)};
}

// The scheme is lowered while the host keeps its case, and the port defaults from the scheme: 80
// for http, 443 for https. A target without a path gets "/". In origin form the first Host field
// names the target and a later one is ignored; its outer blanks are trimmed and inner ones kept.
// "host:81" is read as an authority, with scheme http and path "/".
TEST(ProxyTargetFromRequest, Table) {
  const struct {
    const char* name;
    RequestHead head;
    const char* scheme;  // nullptr: an error
    const char* host;
    unsigned port;
    const char* path;
  } cases[] = {
      {"absolute_form", head("GET", "http://Host.Example/a?b"), "http", "Host.Example", 80, "/a?b"},
      {"origin_form_with_host", head("GET", "/x", {{"Host", "host:8080"}, {"Host", "other"}}), "http", "host", 8080,
       "/x"},
      {"https_scheme", head("GET", "https://host/"), "https", "host", 443, "/"},
      {"upper_case_scheme", head("GET", "HTTP://host/"), "http", "host", 80, "/"},
      {"no_path", head("GET", "http://host"), "http", "host", 80, "/"},
      {"authority_form", head("GET", "host:81"), "http", "host", 81, "/"},
      {"host_with_tab_inside", head("GET", "/", {{"host", " a\tb "}}), "http", "a\tb", 80, "/"},
  };
  for (const auto& c : cases) {
    auto got = proxy_target_from_request(c.head);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme) << c.name;
    EXPECT_EQ(got->host, c.host) << c.name;
    EXPECT_EQ(got->port, c.port) << c.name;
    EXPECT_EQ(got->path, c.path) << c.name;
  }
  // Origin form with no Host field fails, and so does a Host value holding the DEL byte.
  EXPECT_EQ(proxy_target_from_request(head("GET", "/x")).error().message(),
            "proxy request error: missing host header");
  EXPECT_EQ(proxy_target_from_request(head("GET", "/x", {{"Host", "a\x7f"}})).error().message(),
            "proxy request error: failed to convert header to a str");
}

TEST(BuildForwardRequest, PassesEndToEndFieldsInOrderAndDropsHopByHopOnes) {
  RequestHead client = head("GET", "http://host/a",
                            {{"Host", "elsewhere"},
                             {"Cookie", "a=1"},
                             {"Connection", "keep-alive, X-Hop"},
                             {"X-Hop", "1"},
                             {"Keep-Alive", "timeout=5"},
                             {"TE", "trailers"},
                             {"Trailer", "X-T"},
                             {"Upgrade", "h2c"},
                             {"Transfer-Encoding", "chunked"},
                             {"Content-Length", "3"},
                             {"Proxy-Authorization", "Basic x"},
                             {"Proxy-Connection", "keep-alive"},
                             {"Authorization", "Bearer t"},
                             {"Cookie", "b=2"}});
  // The target brings the Host value "host:80", which replaces the client's "elsewhere" in the
  // first place.
  auto target = proxy_target_from_request(client);
  ASSERT_TRUE(target);
  auto forward = build_forward_request(client, *target);
  ASSERT_TRUE(forward) << forward.error().message();
  // The URI always carries the port, even the scheme's default one.
  EXPECT_EQ(forward->uri, "http://host:80/a");
  EXPECT_EQ(forward->path, "/a");
  // Connection, the X-Hop field it names, Keep-Alive, TE, Trailer, Upgrade, Transfer-Encoding,
  // Content-Length and both proxy fields are dropped; the two Cookie fields stay separate and in
  // order, with Authorization between them.
  std::vector<HeaderField> expected = {
      {"Host", "host:80"}, {"Cookie", "a=1"}, {"Authorization", "Bearer t"}, {"Cookie", "b=2"}};
  EXPECT_EQ(forward->fields, expected);
}

// A host that cannot stand in a URI authority is refused: a blank or a slash is an invalid
// character, a percent sign an invalid authority.
TEST(BuildForwardRequest, RefusesAuthoritiesThatAreNoUriAuthority) {
  const struct {
    const char* name;
    const char* host;
    const char* error;
  } cases[] = {
      {"blank", "a b", "invalid uri character"},
      {"slash", "a/b", "invalid uri character"},
      {"percent", "a%20", "invalid authority"},
  };
  for (const auto& c : cases) {
    auto got = build_forward_request(head("GET", "/"), RequestTarget{"http", c.host, "/", 80});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), std::string("proxy request error: ") + c.error) << c.name;
  }
}

// The destination host and the matched rule get one underscore per unsafe character, so "::1"
// becomes "__1" and an empty host "_". The rule line appears only when a rule is given, and an
// AllowList reason is worded "not on allow list", like the default denial.
TEST(BlockedResponseBody, Lines) {
  EXPECT_EQ(blocked_response_body("h", 443, DecisionReason::DenyList, "*.x"),
            "Blocked by sandbox network policy\nDestination: h:443\nReason: deny list\nMatched rule: *.x\n");
  EXPECT_EQ(blocked_response_body("h", 443, DecisionReason::DefaultDeny, std::nullopt),
            "Blocked by sandbox network policy\nDestination: h:443\nReason: not on allow list\n");
  EXPECT_EQ(blocked_response_body("::1", 80, DecisionReason::UnsupportedProtocol, std::nullopt),
            "Blocked by sandbox network policy\nDestination: __1:80\nReason: unsupported protocol\n");
  EXPECT_EQ(blocked_response_body("", 1, DecisionReason::AllowList, "a b/c"),
            "Blocked by sandbox network policy\nDestination: _:1\nReason: not on allow list\nMatched rule: a_b_c\n");
}

// Each kind puts its own prefix before the message, and the response helpers carry the statuses
// 400, 403 and 502.
TEST(ProxyError, DisplayPrefixes) {
  EXPECT_EQ(proxy_error(ProxyErrorKind::Startup, "proxy startup timeout").message(),
            "proxy startup failed: proxy startup timeout");
  EXPECT_EQ(proxy_error(ProxyErrorKind::Io, "SOCKS IO error: x").message(), "proxy io error: SOCKS IO error: x");
  EXPECT_EQ(proxy_error(ProxyErrorKind::Policy, "p").message(), "proxy policy error: p");
  EXPECT_EQ(proxy_error(ProxyErrorKind::Request, "r").message(), "proxy request error: r");
  EXPECT_EQ(bad_request_response("proxy request error: missing host header").status, 400u);
  EXPECT_EQ(forbidden_response("x").status, 403u);
  EXPECT_EQ(bad_gateway_response("x").status, 502u);
}

}  // namespace
}  // namespace sandbox::network
