// The proxy served in-process on loopback, against a small upstream HTTP server and echo server of the
// test's own. Real clients (curl, openssl, nghttp, python3-h2) meet the proxy program itself in
// proxy_clients_test.py, on both builds.
#include "network/proxy.h"

#include <gtest/gtest.h>

#include "http2_client.h"
#include "loopback_server.h"
#include "proxy_fixture.h"
#include "scratch_dir.h"
#include "unicode.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace sandbox::network {
namespace {

namespace fs = std::filesystem;

using TempDir = common::testing::ScratchDir;

// An HTTP/1.1 origin server, one connection at a time:
//   /echo       the request line and every field in order, one per line
//   /upload     the size of the body (sends 100 Continue first when asked to)
//   /truncated  announces 100000 bytes, sends 10 and closes
//   /head       Content-Length 1234, and for GET that many bytes
//   otherwise   404 "nope"
class Upstream {
 public:
  // The listening port of this server, which tests append to the allowed.test authority so that
  // the proxy's request reaches this server.
  std::uint16_t port() const { return server_.port(); }

 private:
  // Reads requests on one connection in a loop, keeping one buffer across them so that bytes read
  // past the current request stay for the next. It returns on a read error, after /truncated, or
  // when the request does not keep the connection alive.
  static void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      // Lifts the parser's default body limit so that an upload of any size is read whole.
      parser.body_limit(boost::none);
      // The header is read first so that the 100 Continue can go out before the body is read; a
      // client waiting for it would not send the body, and the read below would block.
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      auto& request = parser.get();
      if (common::equals_ascii_ignoring_case(request[http::field::expect], "100-continue")) {
        http::response<http::empty_body> interim{http::status::continue_, 11};
        http::write(socket, interim, ec);
      }
      // The same parser reads the rest of the message, so the body is decoded by its
      // Content-Length or its chunked coding.
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      std::string target(request.target());
      http::response<http::string_body> response{http::status::ok, 11};
      if (target == "/echo") {
        // The method and target, then each field as it arrived, so a test can see which fields the
        // proxy forwarded and in what order.
        std::string body = std::string(request.method_string()) + " " + target + "\n";
        for (const auto& f : request) body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        response.body() = body;
      } else if (target == "/upload") {
        response.body() = std::to_string(request.body().size());
      } else if (target == "/truncated") {
        // Written raw because the serializer would not let the body fall short of the length it
        // announces; the return then closes the connection with 99990 of the announced bytes
        // unsent.
        std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
        asio::write(socket, asio::buffer(raw), ec);
        return;
      } else if (target == "/head") {
        // 1234 bytes; for HEAD the same Content-Length is announced, but only the header is
        // written below.
        response.body() = std::string(1234, 'h');
      } else {
        response.result(http::status::not_found);
        response.body() = "nope";
      }
      // Sets Content-Length from the body, for example 1234 for /head and 4 for the 404 "nope".
      response.prepare_payload();
      if (request.method() == http::verb::head) {
        // With split set, write_header stops after the header, so a HEAD answer carries the GET's
        // Content-Length without its body.
        http::response_serializer<http::string_body> sr{response};
        sr.split(true);
        http::write_header(socket, sr, ec);
      } else {
        http::write(socket, response, ec);
      }
      // keep_alive() is false for an HTTP/1.1 request with Connection: close, which ends the loop
      // so the socket can close.
      if (ec || !request.keep_alive()) return;
    }
  }

  common::testing::LoopbackServer server_{&Upstream::serve};
};

// Echoes each connection byte for byte; after the client's end of stream says "bye" and closes.
class EchoServer {
 public:
  std::uint16_t port() const { return server_.port(); }

 private:
  // Echoes until read_some reports an error; the client's shutdown of its sending side shows up as
  // end of stream, after which "bye" goes out on the direction that is still open.
  static void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    char data[4096];
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(data), ec);
      // The n bytes are written back before ec is tested, so bytes that arrive in the same call as
      // an error are not dropped.
      if (n > 0) asio::write(socket, asio::buffer(data, n), ec);
      if (ec) break;
    }
    asio::write(socket, asio::buffer(std::string("bye")), ec);
  }

  common::testing::LoopbackServer server_{&EchoServer::serve};
};

// Collects bytes until the peer closes or an error occurs, keeping the bytes of the last read; the
// error itself is not reported, so callers compare only the text.
std::string read_all(tcp::socket& socket) {
  std::string out;
  char data[4096];
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(data), ec);
    out.append(data, n);
    if (ec) return out;
  }
}

class ProxyTest : public ProxyFixture {
 protected:
  void SetUp() override {
    // Names the tests use, answered without DNS.
    lookup_.answers = {{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}},
                       {"blocked.test", {IpAddress::v4({127, 0, 0, 1})}},
                       {"127.0.0.1", {IpAddress::v4({127, 0, 0, 1})}},
                       {"slow.test", {IpAddress::v4({127, 0, 0, 1})}}};
    start_proxy(policy_allowing({"allowed.test", "127.0.0.1"}, {"blocked.test", "bücher.test"}));
  }

  // One request on a fresh connection; the response as the proxy sent it.
  http::response<http::string_body> exchange(const std::string& raw, bool head = false,
                                             boost::system::error_code* error = nullptr) {
    // Each call opens a new connection, so keep-alive state from one request cannot carry over
    // into the next.
    tcp::socket socket = connect_proxy();
    asio::write(socket, asio::buffer(raw));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // skip tells the parser that no body follows, as in a HEAD answer that announces
    // Content-Length without sending it; without it the read would wait for those bytes.
    if (head) parser.skip(true);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    // A caller that passes error checks the code itself, as the truncated test does with
    // partial_message; otherwise any error fails the test.
    if (error) *error = ec;
    else EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  }

  // The decision records written so far, one JSON line each; they build up over the whole test and
  // are not reset per request.
  std::vector<std::string> log_lines() const { return decision_log_lines(); }
};

TEST_F(ProxyTest, ListenersAreDistinctLoopbackPorts) {
  // A port of 0 would mean that a listener was never bound.
  EXPECT_NE(ports_.http_port, 0);
  EXPECT_NE(ports_.socks_port, 0);
  EXPECT_NE(ports_.http_port, ports_.socks_port);
}

// From the expected echo: Host is rewritten to the target's authority, Cookie and Authorization
// pass through, and Connection, the X-Hop it names, Keep-Alive, Proxy-Authorization and TE are
// dropped.
TEST_F(ProxyTest, PlainRequestIsForwardedWithEndToEndFieldsOnly) {
  Upstream upstream;
  // The authority carries the upstream's own port so that the proxy connects to this test's
  // server.
  std::string authority = "allowed.test:" + std::to_string(upstream.port());
  auto response = exchange("GET http://" + authority +
                           "/echo HTTP/1.1\r\nHost: elsewhere\r\nCookie: a=1\r\nConnection: close, X-Hop\r\n"
                           "X-Hop: 1\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic x\r\nTE: trailers\r\n"
                           "Authorization: Bearer t\r\nCookie: b=2\r\n\r\n");
  EXPECT_EQ(response.result_int(), 200u);
  // The upstream's field container keeps repeated names next to each other, in their order.
  EXPECT_EQ(response.body(), "GET /echo\nHost: " + authority + "\nCookie: a=1\nCookie: b=2\nAuthorization: Bearer t\n");
  auto lines = log_lines();
  // One forwarded request gives exactly one decision record.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("protocol":"http")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("decision":"allow")"), std::string::npos) << lines[0];
}

// A request as either HTTP front end receives it: HTTP/1.1 writes it as a request line and fields, HTTP/2 as
// pseudo-fields and fields.
struct FrontEndRequest {
  std::string method;
  std::string scheme;     // empty: the target in origin form (or the authority, for CONNECT)
  std::string authority;  // CONNECT: the whole target
  std::string path;
  std::vector<HeaderField> fields;
};

// The default single Host field lets an origin-form HTTP/1.1 request still name a host;
// missing_host passes an empty list to drop it.
FrontEndRequest get(std::string scheme, std::string authority, std::string path,
                    std::vector<HeaderField> fields = {{"Host", "x"}}) {
  return {"GET", std::move(scheme), std::move(authority), std::move(path), std::move(fields)};
}
// A CONNECT has only an authority: no scheme, no path and no fields.
FrontEndRequest connect_request(std::string authority) { return {"CONNECT", "", std::move(authority), "", {}}; }

enum class FrontEnd : std::uint8_t { Http1, Http2 };

const char* front_end_name(FrontEnd front_end) { return front_end == FrontEnd::Http1 ? "HTTP/1.1" : "HTTP/2"; }

std::string http1_text(const FrontEndRequest& r) {
  std::string target = r.method == "CONNECT" ? r.authority
                       : r.scheme.empty()    ? r.path
                                             : r.scheme + "://" + r.authority + r.path;
  std::string text = r.method + " " + target + " HTTP/1.1\r\n";
  for (const auto& f : r.fields) text += f.name + ": " + f.value + "\r\n";
  return text + "\r\n";
}

// :scheme and :path are left out for CONNECT, an empty scheme becomes http, and :authority goes
// out only when it is not empty, so missing_host sends neither an authority nor a host.
std::vector<HeaderField> http2_fields(const FrontEndRequest& r) {
  std::vector<HeaderField> fields = {{":method", r.method}};
  if (r.method != "CONNECT") fields.push_back({":scheme", r.scheme.empty() ? "http" : r.scheme});
  if (!r.authority.empty()) fields.push_back({":authority", r.authority});
  if (r.method != "CONNECT") fields.push_back({":path", r.path});
  // Names are lower-cased because HTTP/2 does not allow upper-case field names.
  for (const auto& f : r.fields) fields.push_back({common::to_lower_ascii(f.name), f.value});
  return fields;
}

// The proxy's 403 body when a rule matched; refusals without a rule, such as "not on allow list",
// are written out in the table without the Matched rule line.
std::string block_page(const std::string& destination, const std::string& reason, const std::string& rule) {
  return "Blocked by sandbox network policy\nDestination: " + destination + "\nReason: " + reason +
         "\nMatched rule: " + rule + "\n";
}

// The table of requests the proxy refuses, against both HTTP front ends: the same answer and the same records
// from each.
TEST_F(ProxyTest, RefusalsAndMalformedRequests) {
  Upstream upstream;
  std::string port = std::to_string(upstream.port());
  const struct {
    const char* name;
    FrontEndRequest request;
    unsigned status;
    std::string body;
    std::size_t records;  // decision records written by this request
    // The HTTP/2 library resets the stream before the proxy sees it: a request without :authority or host,
    // a :authority that is no authority.
    bool http2_library_resets = false;
  } cases[] = {
      {"denied_host", get("http", "blocked.test:" + port, "/echo"), 403,
       "Blocked by sandbox network policy\nDestination: blocked.test:" + port +
           "\nReason: deny list\nMatched rule: blocked.test\n",
       1},
      {"not_on_allow_list", get("http", "other.test", "/"), 403,
       "Blocked by sandbox network policy\nDestination: other.test:80\nReason: not on allow list\n", 1},
      {"https_scheme", get("https", "allowed.test", "/"), 403,
       "Blocked by sandbox network policy\nDestination: allowed.test:443\nReason: unsupported protocol\n", 1},
      {"missing_host", get("", "", "/x", {}), 400, "proxy request error: missing host header", 0, true},
      {"connect_without_port_to_closed_port", connect_request("blocked.test"), 403,
       "Blocked by sandbox network policy\nDestination: blocked.test:443\nReason: deny list\n"
       "Matched rule: blocked.test\n",
       1},
      {"connect_bad_port", connect_request("allowed.test:99999"), 400,
       "proxy request error: number too large to fit in target type", 0},
      {"connect_origin_form", connect_request("/x"), 400, "Missing CONNECT authority", 0, true},
      {"connect_to_itself", connect_request("127.0.0.1:" + std::to_string(ports_.http_port)), 403,
       "Refused: the destination is this proxy itself\n", 1},
      // A name denied as "bücher.test" is denied however the client spells it. Over HTTP/2 the library refuses
      // a :authority that is not ASCII, as URIs are.
      {"denied_name_in_punycode", get("http", "xn--bcher-kva.test:" + port, "/echo"), 403,
       block_page("xn--bcher-kva.test:" + port, "deny list", "xn--bcher-kva.test"), 1},
      {"connect_denied_name_in_punycode", connect_request("XN--BCHER-KVA.test:443"), 403,
       block_page("XN--BCHER-KVA.test:443", "deny list", "xn--bcher-kva.test"), 1},
      {"denied_name_in_unicode", get("http", "BÜCHER.test", "/"), 403,
       block_page("xn--bcher-kva.test:80", "deny list", "xn--bcher-kva.test"), 1, true},
      {"connect_denied_name_in_unicode", connect_request("bücher.test:443"), 403,
       block_page("xn--bcher-kva.test:443", "deny list", "xn--bcher-kva.test"), 1, true},
      {"name_without_a_valid_form", get("http", "\u2212b\u00fccher.test", "/"), 400,
       "proxy request error: invalid host name", 0, true},
  };
  // The number of records the log should hold by now; it grows through all cases of HTTP/1.1 and
  // then of HTTP/2, since records are never cleared.
  std::size_t records = 0;
  for (FrontEnd front_end : {FrontEnd::Http1, FrontEnd::Http2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(front_end_name(front_end)) + " " + c.name);
      if (front_end == FrontEnd::Http1) {
        auto response = exchange(http1_text(c.request));
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body(), c.body);
        EXPECT_EQ(response[http::field::content_type], "text/plain");
      } else {
        // A new HTTP/2 connection for each case, on the same port that HTTP/1.1 uses.
        Http2TestClient client(ports_.http_port);
        auto id = client.request(http2_fields(c.request));
        // The test stops here if the stream never ends, since the checks below would otherwise
        // read an unfinished stream.
        ASSERT_TRUE(client.run_until_ended(id));
        const auto& stream = client.stream(id);
        if (c.http2_library_resets) {
          EXPECT_TRUE(stream.reset);
          EXPECT_EQ(stream.status, "");
        } else {
          EXPECT_EQ(stream.status, std::to_string(c.status));
          EXPECT_EQ(stream.body, c.body);
          EXPECT_NE(std::find(stream.fields.begin(), stream.fields.end(), HeaderField{"content-type", "text/plain"}),
                    stream.fields.end());
        }
      }
      // A stream that the HTTP/2 library resets never reaches the proxy, so no record is added for
      // it.
      if (front_end == FrontEnd::Http1 || !c.http2_library_resets) records += c.records;
      EXPECT_EQ(log_lines().size(), records);
    }
  }
  // The first record comes from denied_host over HTTP/1.1, the first case run.
  EXPECT_NE(log_lines()[0].find(R"("decision":"deny","reason":"deny_list")"), std::string::npos);
}

// When the last transfer coding is not chunked, the body's end cannot be found, so the proxy must
// answer 400 and close rather than read the pipelined GET that follows.
TEST_F(ProxyTest, TransferCodingNotEndingInChunkedIsRefusedAndTheConnectionClosed) {
  tcp::socket socket = connect_proxy();
  asio::write(socket, asio::buffer(std::string("POST http://allowed.test/echo HTTP/1.1\r\nHost: x\r\n"
                                               "Transfer-Encoding: chunked, gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n")));
  std::string all = read_all(socket);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 400 ")) << all;
  // The search starts at offset 1 to step over the first status line; a second "HTTP/1.1" would be
  // an answer to the pipelined GET.
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << all;
  // A request refused as malformed writes no decision record.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProxyTest, RequestForTheProxyItselfIsNotForwarded) {
  auto response = exchange("GET http://127.0.0.1:" + std::to_string(ports_.http_port) +
                           "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.result_int(), 403u);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(ProxyTest, UnreachableTargetGets400WithTheConnectError) {
  // Binds a free port and closes it again, leaving a port where nothing listens, so that
  // connecting to it is refused.
  tcp::acceptor closed(client_io_, loopback(0));
  std::string port = std::to_string(closed.local_endpoint().port());
  closed.close();
  auto response = exchange("GET http://allowed.test:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.result_int(), 400u);
  EXPECT_TRUE(response.body().starts_with("error trying to connect: ")) << response.body();
  // A failed CONNECT is answered 502 and a failed plain request 400, each with its own text; both
  // write a record, giving 2 in all.
  auto connect = exchange("CONNECT allowed.test:" + port + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(connect.result_int(), 502u);
  EXPECT_TRUE(connect.body().starts_with("Failed to connect to target: ")) << connect.body();
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(ProxyTest, TruncatedUpstreamBodyIsTruncatedDownstream) {
  Upstream upstream;
  boost::system::error_code ec;
  auto response = exchange(
      "GET http://allowed.test:" + std::to_string(upstream.port()) + "/truncated HTTP/1.1\r\nHost: x\r\n\r\n",
      false, &ec);
  // The proxy passes the 100000-byte length on and closes when the upstream does, so the client's
  // parser sees end of stream 99990 bytes short.
  EXPECT_EQ(ec, http::error::partial_message) << ec.message();
}

// HEAD, GET, HEAD on one kept-alive connection: if the proxy sent 1234 body bytes after a HEAD,
// the next response would be read out of those bytes and fail.
TEST_F(ProxyTest, HeadAndKeepAliveOnOneConnection) {
  Upstream upstream;
  std::string base = "http://allowed.test:" + std::to_string(upstream.port());
  tcp::socket socket = connect_proxy();
  // One buffer for all three reads, so that bytes read past one response stay for the next.
  beast::flat_buffer buffer;
  for (const char* method : {"HEAD", "GET", "HEAD"}) {
    asio::write(socket, asio::buffer(std::string(method) + " " + base + "/head HTTP/1.1\r\nHost: x\r\n\r\n"));
    http::response_parser<http::string_body> parser;
    if (std::string(method) == "HEAD") parser.skip(true);
    http::read(socket, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u) << method;
    EXPECT_EQ(parser.get()[http::field::content_length], "1234") << method;
    EXPECT_EQ(parser.get().body().size(), std::string(method) == "HEAD" ? 0u : 1234u) << method;
  }
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(ProxyTest, ChunkedUploadWithExpectContinue) {
  Upstream upstream;
  tcp::socket socket = connect_proxy();
  // Only the header goes out, announcing Expect and chunked; the body is held back until the 100
  // arrives.
  asio::write(socket, asio::buffer("POST http://allowed.test:" + std::to_string(upstream.port()) +
                                   "/upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n"));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> interim;
  http::read_header(socket, buffer, interim);
  EXPECT_EQ(interim.get().result_int(), 100u);
  // Chunks of 5 and 6 bytes, then the last chunk; the upstream counts 11 bytes of decoded body.
  asio::write(socket, asio::buffer(std::string("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")));
  http::response_parser<http::string_body> parser;
  http::read(socket, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get().body(), "11");
}

// "ping" travels with the CONNECT, so the proxy must relay bytes it read past the request header.
// The half close must reach the echo server as end of stream, so that it answers "bye" on the
// direction that is still open.
TEST_F(ProxyTest, ConnectTunnelRelaysBothWaysWithHalfClose) {
  EchoServer echo;
  tcp::socket socket = connect_proxy();
  // The first tunnel bytes ride in the same segment as the request.
  asio::write(socket, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping"));
  std::string expected_head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string head(expected_head.size(), '\0');
  // Reads exactly the length of the expected head, so that no tunnel bytes are taken with it.
  asio::read(socket, asio::buffer(head));
  EXPECT_EQ(head, expected_head);
  asio::write(socket, asio::buffer(std::string(" pong")));
  socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(socket), "ping pongbye");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("protocol":"connect")"), std::string::npos);
}

// Each failure names the file by its base name and a hash in parentheses; the directory part of
// the path never appears in the message.
TEST(ProxyPolicyFile, FailuresNameTheFileOnlyByItsLabelAndDigest) {
  TempDir dir;
  fs::create_directories(dir.path() / "rules.d");
  std::ofstream(dir.path() / "bad.json", std::ios::binary) << "{\"allow\":[\"\xff\"]}";
  std::ofstream(dir.path() / "empty.json", std::ios::binary) << "";
  const struct {
    const char* name;
    std::string path;
    std::string prefix;  // the message up to the digest
  } cases[] = {
      {"missing", (dir.path() / "net.json").string(), "proxy policy error: policy file not found (net.json (hash="},
      {"blank_in_name", (dir.path() / "my rules.json").string(),
       "proxy policy error: policy file not found (my_rules.json (hash="},
      {"dot_dot", (dir.path() / "..").string(), "proxy policy error: policy file unreadable (policy.json (hash="},
      {"directory", (dir.path() / "rules.d").string(), "proxy policy error: policy file unreadable (rules.d (hash="},
      {"not_utf8", (dir.path() / "bad.json").string(), "proxy policy error: policy file unreadable (bad.json (hash="},
      {"empty_file_parses", (dir.path() / "empty.json").string(), "proxy policy error: policy parse error ("},
  };
  for (const auto& c : cases) {
    auto result = run_proxy_from_policy_file(c.path);
    ASSERT_FALSE(result) << c.name;
    const std::string& message = result.error().message();
    EXPECT_TRUE(message.starts_with(c.prefix)) << c.name << ": " << message;
    if (c.prefix.ends_with("(hash=")) {
      // The hash is 64 characters followed by "))"; for example "net.json (hash=" plus 64
      // characters plus 2.
      EXPECT_EQ(message.size(), c.prefix.size() + 64 + 2) << c.name << ": " << message;
      EXPECT_TRUE(message.ends_with("))")) << c.name << ": " << message;
    }
    // The scratch directory's full path must not appear anywhere in the message.
    EXPECT_EQ(message.find(dir.path().string()), std::string::npos) << c.name << ": the path is shown";
  }
  // JSON given inline has no file, so its parse error carries no label or hash.
  EXPECT_TRUE(run_proxy_from_policy_json("not json").error().message().starts_with(
      "proxy policy error: policy parse error ("));
}

// The proxy child's runtime: one context per core, each run by one thread, connections dealt out in turn. A
// context whose thread had ended would leave every connection dealt to it unanswered.
TEST(IoContextPoolTest, EveryContextServesOnAfterAHandlerThrowsAndEachGetsConnections) {
  constexpr int kContexts = 3;
  // Made before the pool so that it outlives it: the proxy may still hold its last upstream connection
  // when the pool stops, and only the pool's end closes it; the origin would wait on it for ever.
  Upstream upstream;
  // Each context is first given a handler that throws and then one that fulfils a promise; the
  // promise is kept only if that context's thread went on running after the throw.
  IoContextPool pool(kContexts);
  auto placement = pool.placement();
  std::vector<std::future<void>> after;
  for (int i = 0; i < kContexts; ++i) {
    // Contexts are dealt in turn, so three calls reach each of the three contexts once.
    auto executor = placement.next({});
    asio::post(executor, [] { throw std::runtime_error("a handler's failure"); });
    auto done = std::make_shared<std::promise<void>>();
    after.push_back(done->get_future());
    asio::post(executor, [done] { done->set_value(); });
  }
  // A ten-second limit, so that a context that stopped fails the test instead of hanging it.
  for (auto& f : after) EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  FakeLookup lookup{{{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}}}};
  LookupPool lookups{lookup};
  ValidatedPolicy policy;
  policy.allow = {"allowed.test"};
  // A proxy set up by hand, with its own lookup, lookup pool and a policy that allows only
  // allowed.test.
  auto context = make_proxy_context(policy, lookups);
  ASSERT_TRUE(context) << context.error().message();
  // The listeners run on this pool, so the connections below are dealt among its contexts.
  auto ports = start_proxy_listeners(pool, *context);
  ASSERT_TRUE(ports) << ports.error().message();
  // More connections than contexts, so that every context serves at least one.
  for (int i = 0; i < kContexts + 1; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(ports->http_port));
    asio::write(socket, asio::buffer("GET http://allowed.test:" + std::to_string(upstream.port()) +
                                     "/head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200u) << "connection " << i;
    EXPECT_EQ(response.body().size(), 1234u) << "connection " << i;
  }
  // stop and then join, so that the pool's threads have ended before the pool and then the
  // upstream are destroyed.
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace sandbox::network
