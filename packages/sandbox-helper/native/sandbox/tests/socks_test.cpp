// The SOCKS5 server byte for byte: the pure codecs, then a raw-socket client against the handler and the
// accept loop on loopback, with a loopback echo server as the target; curl through it where installed.
#include "network/socks.h"

#include "network/proxy.h"

#include <gtest/gtest.h>

#include "fake_lookup.h"
#include "scratch_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
// Completion token that makes each awaited operation return its error_code (and result) in a tuple
// instead of throwing, so the fake servers can end on an error without an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Builds Bytes from integer literals; each value is cast to its low 8 bits.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// Lets messages be written as greeting + request + payload; `a` is taken by value and extended.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Network byte order, high byte first: 443 becomes {0x01, 0xBB}.
Bytes port_bytes(std::uint16_t port) { return bytes_of({port >> 8, port & 0xFF}); }

// Used inside EXPECT_EQ so a mismatch prints readable bytes: {5, 0xFF} becomes "05 ff ". The
// four-byte buffer fits two digits, a space and the terminating NUL.
std::string hex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", b);
    out += buf;
  }
  return out;
}

// One parse step against what a case expects: that many bytes in all before it can go on (`need` not 0),
// or the error `error` (not empty), or else a parsed `Value`, returned for the case's own checks. Returns
// nullptr whenever there is no value to check further.
template <class Value, class Step>
const Value* expect_step(const Step& step, std::size_t need, const std::string& error) {
  // `need` is checked before `error`, so a case that expects more bytes never looks at its error
  // text.
  if (need) {
    const auto* more = std::get_if<NeedBytes>(&step);
    EXPECT_NE(more, nullptr) << "the step did not ask for more bytes";
    if (more) {
      EXPECT_EQ(more->total, need);
    }
    return nullptr;
  }
  if (!error.empty()) {
    const auto* failed = std::get_if<common::Error>(&step);
    EXPECT_NE(failed, nullptr) << "the step did not fail";
    if (failed) {
      EXPECT_EQ(failed->message(), error);
    }
    return nullptr;
  }
  // Reached only when the case expects neither more bytes nor an error.
  const Value* value = std::get_if<Value>(&step);
  EXPECT_NE(value, nullptr) << "the step did not parse";
  return value;
}

// The SOCKS5 listener as the proxy child runs it.
const ListenerService kSocks5Listener{"SOCKS5", serve_socks5_connection};

// Version 5, one method offered, method 0 (no authentication).
const Bytes kNoAuthGreeting = bytes_of({5, 1, 0});
// The server's selection: version 5, method 0 chosen.
const Bytes kGreetingAccepted = bytes_of({5, 0});
// Version 5, reply code 1, reserved 0, address type 1, then four zero address bytes and two zero
// port bytes: ten bytes in all, the same as socks_reply(GeneralFailure, kEmptySocksAddress).
const Bytes kGeneralFailure = bytes_of({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});

// ---- Codecs --------------------------------------------------------------------------------------------

TEST(SocksCodec, Greetings) {
  // Exactly one outcome per row: `need` nonzero, `error` nonempty, or a parsed greeting whose
  // `no_auth` is checked.
  struct Case {
    const char* name;
    Bytes input;
    std::size_t need;        // nonzero: more bytes wanted, up to this total
    std::string error;       // nonempty: the error message
    bool no_auth = false;
  };
  // "methods missing" {5, 3, 2} announces three methods, so the parser asks for 2 + 3 = 5 bytes in
  // all; "empty" and "version only" ask for the two-byte header.
  const Case cases[] = {
      {"empty", {}, 2, ""},
      {"version only", bytes_of({5}), 2, ""},
      {"version 4", bytes_of({4, 1, 0}), 0, "SOCKS protocol error: unsupported SOCKS version: 4"},
      {"no methods", bytes_of({5, 0}), 0, "SOCKS protocol error: no authentication methods"},
      {"methods missing", bytes_of({5, 3, 2}), 5, ""},
      {"only gssapi", bytes_of({5, 1, 2}), 0, "", false},
      {"no auth last of three", bytes_of({5, 3, 2, 1, 0}), 0, "", true},
      {"no auth after sixteen others",
       bytes_of({5, 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0}), 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = parse_socks5_greeting(c.input);
    if (const auto* g = expect_step<SocksGreeting>(step, c.need, c.error)) {
      EXPECT_EQ(g->no_authentication_offered, c.no_auth);
      // The selection reply holds method 0 when no-auth was offered and 0xFF (no acceptable
      // method) otherwise.
      EXPECT_EQ(g->selection(), bytes_of({5, c.no_auth ? 0x00 : 0xFF}));
    }
  }
}

TEST(SocksCodec, Requests) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t need;
    std::string error;
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t command = 0;
  };
  // v6_doc groups are 2001:0db8:0:0:1:0:0:1, with two zero runs of equal length; the expected text
  // compresses the first, giving 2001:db8::1:0:0:1.
  const Bytes v6_loopback = bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Bytes v6_mapped = bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3});
  const Bytes v6_doc = bytes_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  // The parser asks for bytes in stages: 4 for the header; IPv4 4 + 4 + 2 = 10; domain first 5 for
  // the length byte, then through the name (length 4: 5 + 4 = 9), then the port (length 1: 5 + 1 +
  // 2 = 8); IPv6 4 + 16 + 2 = 22.
  const Case cases[] = {
      {"header incomplete", bytes_of({5, 1, 0}), 4, ""},
      {"ipv4 wants address and port", bytes_of({5, 1, 0, 1}), 10, ""},
      {"ipv4", bytes_of({5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xBB}), 0, "", "10.0.0.1", 443, 1},
      {"reserved byte ignored", bytes_of({5, 1, 7, 1, 127, 0, 0, 1, 0, 80}), 0, "", "127.0.0.1", 80, 1},
      {"bind kept as command", bytes_of({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), 0, "", "1.2.3.4", 80, 2},
      {"domain wants length", bytes_of({5, 1, 0, 3}), 5, ""},
      {"domain wants name", bytes_of({5, 1, 0, 3, 4, 'a'}), 9, ""},
      {"domain wants port", bytes_of({5, 1, 0, 3, 1, 'a'}), 8, ""},
      {"domain as sent", bytes_of({5, 1, 0, 3, 6, ' ', 'E', 'x', '.', 'C', 'o', 0, 80}), 0, "", " Ex.Co", 80, 1},
      {"empty domain", bytes_of({5, 1, 0, 3, 0, 0x1F, 0x90}), 0, "", "", 8080, 1},
      {"domain not utf-8, port never read", bytes_of({5, 1, 0, 3, 2, 0xFF, 0xFE}), 0,
       "SOCKS protocol error: invalid domain encoding"},
      {"ipv6 loopback", bytes_of({5, 1, 0, 4}) + v6_loopback + port_bytes(80), 0, "", "::1", 80, 1},
      {"ipv6 mapped", bytes_of({5, 1, 0, 4}) + v6_mapped + port_bytes(1), 0, "", "::ffff:10.1.2.3", 1, 1},
      {"ipv6 rfc 5952", bytes_of({5, 1, 0, 4}) + v6_doc + port_bytes(65535), 0, "", "2001:db8::1:0:0:1", 65535, 1},
      {"ipv6 wants all", bytes_of({5, 1, 0, 4, 0}), 22, ""},
      {"version 4", bytes_of({4, 1, 0, 1}), 0, "SOCKS protocol error: unsupported SOCKS version in request: 4"},
      {"address type 2", bytes_of({5, 1, 0, 2}), 0, "SOCKS protocol error: unsupported address type: 2"},
      {"address type 255", bytes_of({5, 1, 0, 255}), 0, "SOCKS protocol error: unsupported address type: 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = parse_socks5_request(c.input);
    if (const auto* r = expect_step<SocksRequest>(step, c.need, c.error)) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->command, c.command);
      // A parsed request accounts for every input byte, and its address bytes start at offset 3
      // (ATYP, address, port), the part a refusal echoes back.
      EXPECT_EQ(r->size, c.input.size());
      EXPECT_EQ(r->address_bytes, Bytes(c.input.begin() + 3, c.input.end()));
    }
  }
}

TEST(SocksCodec, RepliesAndAddresses) {
  // Reply code 7 (command not supported) is followed by the given address bytes unchanged.
  EXPECT_EQ(socks_reply(SocksReply::GeneralFailure, kEmptySocksAddress), kGeneralFailure);
  EXPECT_EQ(socks_reply(SocksReply::CommandNotSupported, bytes_of({3, 1, 'a', 0, 80})),
            bytes_of({5, 7, 0, 3, 1, 'a', 0, 80}));
  EXPECT_EQ(encode_socks_address(tcp::endpoint(asio::ip::make_address("192.168.1.2"), 0x1234)),
            bytes_of({1, 192, 168, 1, 2, 0x12, 0x34}));
  // The scope id in "fe80::1%1" does not appear in the encoding: type 4, sixteen address bytes,
  // then port 443 as 0x01BB.
  auto v6 = encode_socks_address(tcp::endpoint(asio::ip::make_address("fe80::1%1"), 443));
  EXPECT_EQ(v6, bytes_of({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}));
  EXPECT_EQ(socks_error(SocksErrorKind::PolicyDenied, "x").message(), "SOCKS policy denied: x");
}

// ---- Server on loopback ---------------------------------------------------------------------------------

using TempDir = common::testing::ScratchDir;

// Binds ::1 on an ephemeral port; any error from open or bind means IPv6 loopback is unusable and
// the caller skips.
bool have_ipv6_loopback() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

// Whether a read on this system tells a peer's reset from its orderly close. Wine's does not: a connection
// whose peer closed with a zero linger reads as end of stream (only a later write fails with the reset).
bool reset_is_reported() {
  // Sets up a connected pair on loopback, resets one end, and checks what a read at the other end
  // reports.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();  // explicitly: the destructor would drop the zero linger and close in order
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::connection_reset;
}

// `received` is every byte the client read until the server closed; `outcome` is the status the
// handler returned.
struct Exchange {
  Bytes received;
  common::Status outcome;
};

class SocksServerTest : public ::testing::Test {
 protected:
  // The policy denies two names and allows four hosts, with everything else denied. Two threads
  // run io_ so the handler and the fake targets make progress while a test blocks on its own
  // client socket. The echo target starts only after those threads exist.
  void SetUp() override {
    std::vector<std::string> deny{"evil.test", "bücher.test"};
    std::vector<std::string> allow{"allowed.test", "nowhere.test", "127.0.0.1", "::1"};
    auto compiled = compile_network_policy(deny, allow, DefaultAction::Deny);
    ASSERT_TRUE(compiled) << compiled.error().message();
    log_path_ = dir_.path() / "decisions.jsonl";
    context_.session_id = "sbx-test";
    // The context holds the compiled policy by shared_ptr but points at the fixture's lookups_, so
    // the fixture must outlive every handler using it.
    context_.compiled_policy = std::make_shared<const CompiledPolicy>(std::move(*compiled));
    context_.decision_log = open_decision_log(log_path_.string(), context_.session_id);
    context_.lookups = &lookups_;
    context_.lookup_share = lookups_.new_share();
    context_.own_listeners = std::make_shared<OwnListeners>();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    echo_port_ = start_target(asio::ip::make_address("127.0.0.1"), Target::Echo);
  }
  // Dropping the work guard lets run() return once idle, and stop() ends the loops still waiting
  // on accepts, so the joins below finish before any member is destroyed.
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  enum class Target { Echo, Reset };

  // A target that echoes until end of input and then closes, or one that resets the connection after its
  // first read.
  std::uint16_t start_target(const asio::ip::address& address, Target kind) {
    // The acceptor is shared with the serve coroutine, which outlives this function; port 0 lets
    // the system pick a free port, read back below.
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(address, 0));
    auto serve = [](std::shared_ptr<tcp::acceptor> acceptor, Target kind) -> asio::awaitable<void> {
      for (;;) {
        // An accept error, as when io_ stops, ends the loop.
        auto [ec, socket] = co_await acceptor->async_accept(tuple);
        if (ec) co_return;
        asio::co_spawn(
            acceptor->get_executor(),
            [](tcp::socket s, Target kind) -> asio::awaitable<void> {
              char buf[4096];
              for (;;) {
                auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
                // A Reset target closes with a zero linger right after its first read, whatever it
                // read, so the peer sees a reset rather than an orderly close.
                if (kind == Target::Reset) {
                  boost::system::error_code ig;
                  s.set_option(asio::socket_base::linger(true, 0), ig);
                  s.close(ig);
                  co_return;
                }
                // An Echo target writes back what it read and stops on any read error, end of
                // stream included, then half-closes so the relay sees end of stream from its side.
                if (n > 0) co_await asio::async_write(s, asio::buffer(buf, n), tuple);
                if (rec) break;
              }
              boost::system::error_code ig;
              s.shutdown(tcp::socket::shutdown_send, ig);
            }(std::move(socket), kind),
            asio::detached);
      }
    };
    auto port = acceptor->local_endpoint().port();
    asio::co_spawn(io_, serve(acceptor, kind), asio::detached);
    return port;
  }

  // One client against the handler: sends `input` (then half-closes when asked, the target's answer
  // still flowing back), and reads until the server closes.
  Exchange exchange(const Bytes& input, bool half_close = true) {
    // A fresh acceptor on an ephemeral port per exchange; it accepts exactly one connection.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::promise<common::Status> done;
    auto outcome = done.get_future();
    // On a strand, as the accept loop runs every connection: the handler's waits run side by side on its
    // executor and rely on it running one at a time.
    asio::co_spawn(
        asio::make_strand(io_),
        [&]() -> asio::awaitable<void> {
          // The coroutine uses this function's locals by reference; they stay valid because
          // outcome.get() below blocks until set_value has run.
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          auto result = co_await handle_socks5_client(std::move(socket), context_);
          done.set_value(std::move(result));
        },
        asio::detached);
    // The client runs on its own io_context, driven by blocking calls on this thread, separate
    // from the threads running io_.
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    // The server may have closed already (a bad greeting is answered by closing).
    boost::system::error_code ignored;
    asio::write(client, asio::buffer(input), ignored);
    if (half_close) client.shutdown(tcp::socket::shutdown_send, ignored);
    // Braced initialisers are evaluated in order, so the client reads until close before waiting
    // for the handler's status.
    Exchange ex{read_to_end(client), outcome.get()};
    return ex;
  }

  // Reads until any error, end of stream or reset alike, keeping whatever the final read returned.
  static Bytes read_to_end(tcp::socket& s) {
    Bytes out;
    boost::system::error_code ec;
    std::uint8_t buf[4096];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.insert(out.end(), buf, buf + n);
      if (ec) break;
    }
    return out;
  }

  // The whole decision log as written to disk; the tests count one line per record.
  std::string log_text() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  fs::path log_path_;
  FakeLookup lookup_{{{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}},
                      {"denied.test", {IpAddress::v4({192, 0, 2, 1})}}}};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  LookupPool lookups_{lookup_};
  std::vector<std::thread> threads_;
  ProxyContext context_;
  std::uint16_t echo_port_ = 0;
};

// domain_request(1, "a", 80) gives {5, 1, 0, 3, 1, 'a', 0, 80}: header, address type 3, length
// byte, name, port.
Bytes domain_request(std::uint8_t command, std::string_view name, std::uint16_t port) {
  return bytes_of({5, command, 0, 3, static_cast<int>(name.size())}) + text_bytes(name) + port_bytes(port);
}

// ATYP, DST.ADDR and DST.PORT of a request: what a refusal echoes.
Bytes address_part(const Bytes& request) { return Bytes(request.begin() + 3, request.end()); }

// The probe acceptor closes at the end of the block, so nothing listens on closed_port afterwards.
TEST_F(SocksServerTest, RefusalsByteForByte) {
  std::uint16_t closed_port;
  {
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  const Bytes loopback_v4 = bytes_of({1, 127, 0, 0, 1}) + port_bytes(closed_port);
  // ::2 port 80 is not on the allow list, so it is denied under the default action.
  const Bytes v6_two = bytes_of({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 80});
  struct Case {
    const char* name;
    Bytes sent;
    Bytes expected;
    std::string error;
  };
  // Reply codes seen here: 1 general failure, 2 denied by the ruleset, 4 host unreachable, 5
  // connection refused, 7 command not supported. Failures before a request is read get the
  // ten-byte general failure; refusals of a read request echo its address part. A name is reduced
  // per code point in messages: "a\x1b[2J\n" becomes "a__2J_" and "BÜCHER" becomes "B_CHER".
  const Case cases[] = {
      {"version 4 greeting", bytes_of({4, 1, 0}), {}, "SOCKS protocol error: unsupported SOCKS version: 4"},
      {"no methods", bytes_of({5, 0}), {}, "SOCKS protocol error: no authentication methods"},
      {"no acceptable method", bytes_of({5, 1, 2}), bytes_of({5, 0xFF}),
       "SOCKS protocol error: no acceptable authentication method"},
      {"greeting cut short", bytes_of({5, 2, 0}), {}, "SOCKS IO error: early eof"},
      {"closed after greeting", kNoAuthGreeting, kGreetingAccepted + kGeneralFailure, "SOCKS IO error: early eof"},
      {"request cut short", kNoAuthGreeting + bytes_of({5, 1, 0, 1, 127}), kGreetingAccepted + kGeneralFailure,
       "SOCKS IO error: early eof"},
      {"request version 4", kNoAuthGreeting + bytes_of({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
       kGreetingAccepted + kGeneralFailure, "SOCKS protocol error: unsupported SOCKS version in request: 4"},
      {"address type 2", kNoAuthGreeting + bytes_of({5, 1, 0, 2, 9, 9, 9, 9, 9, 9}),
       kGreetingAccepted + kGeneralFailure, "SOCKS protocol error: unsupported address type: 2"},
      {"domain not utf-8", kNoAuthGreeting + bytes_of({5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}),
       kGreetingAccepted + kGeneralFailure, "SOCKS protocol error: invalid domain encoding"},
      {"bind", kNoAuthGreeting + bytes_of({5, 2, 0}) + loopback_v4,
       kGreetingAccepted + bytes_of({5, 7, 0}) + loopback_v4, "SOCKS protocol error: unsupported command: 2"},
      {"udp associate", kNoAuthGreeting + domain_request(3, "allowed.test", 53),
       kGreetingAccepted + bytes_of({5, 7, 0}) + address_part(domain_request(3, "allowed.test", 53)),
       "SOCKS protocol error: unsupported command: 3"},
      {"denied eleven-byte name", kNoAuthGreeting + domain_request(1, "denied.test", 443),
       kGreetingAccepted + bytes_of({5, 2, 0, 3, 0x0B}) + text_bytes("denied.test") + bytes_of({0x01, 0xBB}),
       "SOCKS policy denied: denied.test:443 denied by policy"},
      {"denied ipv6 without brackets", kNoAuthGreeting + bytes_of({5, 1, 0}) + v6_two,
       kGreetingAccepted + bytes_of({5, 2, 0}) + v6_two, "SOCKS policy denied: ::2:80 denied by policy"},
      {"denied name sanitised in the message", kNoAuthGreeting + domain_request(1, "a\x1b[2J\n.evil.test", 80),
       kGreetingAccepted + bytes_of({5, 2, 0}) + address_part(domain_request(1, "a\x1b[2J\n.evil.test", 80)),
       "SOCKS policy denied: a__2J_.evil.test:80 denied by policy"},
      // A name is decided in its one form, however it was spelled; one without a valid form is refused as a
      // request that cannot be read, before any decision.
      {"denied name spelled in punycode", kNoAuthGreeting + domain_request(1, "xn--bcher-kva.test", 443),
       kGreetingAccepted + bytes_of({5, 2, 0}) + address_part(domain_request(1, "xn--bcher-kva.test", 443)),
       "SOCKS policy denied: xn--bcher-kva.test:443 denied by policy"},
      {"denied name spelled in capitals", kNoAuthGreeting + domain_request(1, "BÜCHER.test", 443),
       kGreetingAccepted + bytes_of({5, 2, 0}) + address_part(domain_request(1, "BÜCHER.test", 443)),
       "SOCKS policy denied: B_CHER.test:443 denied by policy"},
      {"name without a valid form", kNoAuthGreeting + domain_request(1, "\u2212b\u00fccher.test", 443),
       kGreetingAccepted + kGeneralFailure, "SOCKS protocol error: invalid host name"},
      {"closed port refused", kNoAuthGreeting + bytes_of({5, 1, 0}) + loopback_v4,
       kGreetingAccepted + bytes_of({5, 5, 0}) + loopback_v4, ""},
      {"unresolvable admitted name", kNoAuthGreeting + domain_request(1, "nowhere.test", 80),
       kGreetingAccepted + bytes_of({5, 4, 0}) + address_part(domain_request(1, "nowhere.test", 80)),
       "SOCKS IO error: failed to connect to nowhere.test:80: could not resolve to any address"},
  };
  // Each case runs over its own connection through exchange().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = exchange(c.sent);
    EXPECT_EQ(hex(ex.received), hex(c.expected));
    ASSERT_FALSE(ex.outcome);
    if (!c.error.empty()) {
      EXPECT_EQ(ex.outcome.error().message(), c.error);
    } else {
      // The text after the port comes from the operating system's connect error, so only the
      // prefix is fixed.
      EXPECT_TRUE(ex.outcome.error().message().starts_with(
          "SOCKS IO error: failed to connect to 127.0.0.1:" + std::to_string(closed_port) + ": "))
          << ex.outcome.error().message();
    }
  }
  // Every decided request left one record; the refused commands and bad requests none.
  std::string log = log_text();
  // Seven decided requests: denied.test, ::2, the sanitised name, the punycode and capitals
  // spellings, the closed port and nowhere.test.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
  // The punycode and capitals spellings reach the lookup under the same ASCII form, one query
  // each.
  EXPECT_EQ(std::count_if(lookup_.asked.begin(), lookup_.asked.end(),
                          [](const std::string& name) { return name == "xn--bcher-kva.test"; }),
            2);
  EXPECT_NE(log.find("\"protocol\":\"socks5\""), std::string::npos);
  EXPECT_NE(log.find("\"host\":\"denied.test\""), std::string::npos);
  EXPECT_NE(log.find("\"decision\":\"deny\""), std::string::npos);
  EXPECT_NE(log.find("\"decision\":\"allow\""), std::string::npos);
}

TEST_F(SocksServerTest, ConnectRelaysEarlyBytesAndHalfClose) {
  struct Case {
    const char* name;
    Bytes request;
  };
  const Case cases[] = {
      {"ipv4 with reserved byte 7", bytes_of({5, 1, 7, 1, 127, 0, 0, 1}) + port_bytes(echo_port_)},
      {"domain resolved once", domain_request(1, "allowed.test", echo_port_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Greeting, request and payload in one write: bytes after the request wait for the relay.
    auto ex = exchange(kNoAuthGreeting + c.request + text_bytes("ping-pong"));
    // 2 bytes of method selection, a 10-byte IPv4 success reply, then the 9 echoed bytes of
    // "ping-pong".
    ASSERT_EQ(ex.received.size(), 2u + 10u + 9u) << hex(ex.received);
    // Only up to the second address byte: the rest of the bound address and the port are not fixed
    // here.
    EXPECT_EQ(hex(Bytes(ex.received.begin(), ex.received.begin() + 8)),
              hex(kGreetingAccepted + bytes_of({5, 0, 0, 1, 127, 0})));
    // The payload starts after the 2 + 10 reply bytes.
    EXPECT_EQ(std::string(ex.received.begin() + 12, ex.received.end()), "ping-pong");
    EXPECT_TRUE(ex.outcome) << ex.outcome.error().message();
  }
}

TEST_F(SocksServerTest, Ipv6TargetGetsTwentyTwoByteReply) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  std::uint16_t port = start_target(asio::ip::make_address("::1"), Target::Echo);
  Bytes request = bytes_of({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(port);
  auto ex = exchange(kNoAuthGreeting + request + text_bytes("x"));
  // The success reply is 4 header bytes + 16 address bytes + 2 port bytes = 22.
  ASSERT_EQ(ex.received.size(), 2u + 22u + 1u) << hex(ex.received);
  EXPECT_EQ(hex(Bytes(ex.received.begin() + 2, ex.received.begin() + 6)), hex(bytes_of({5, 0, 0, 4})));
  EXPECT_EQ(ex.received.back(), 'x');
}

TEST_F(SocksServerTest, TargetResetEndsBothDirections) {
  // The target resets; the client has not half-closed. The relay must end its other direction too and close
  // the client rather than leave it waiting on a dead tunnel.
  if (!reset_is_reported()) {
    GTEST_SKIP() << "this system reads a peer's reset as an orderly end of stream, so the relay cannot tell one";
  }
  std::uint16_t port = start_target(asio::ip::make_address("127.0.0.1"), Target::Reset);
  auto ex = exchange(kNoAuthGreeting + bytes_of({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port) + text_bytes("go"),
                     /*half_close=*/false);
  // Only the method selection and the 10-byte reply arrive: "go" was read by the target, which
  // then reset without echoing it.
  EXPECT_EQ(ex.received.size(), 12u) << hex(ex.received);
  EXPECT_TRUE(ex.outcome);
}

// Two rounds on one loop show that a refused client does not stop the loop from serving the next
// one.
TEST_F(SocksServerTest, AcceptLoopServesClientsInTurn) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto endpoint = acceptor.local_endpoint();
  asio::co_spawn(io_, run_accept_loop(std::move(acceptor), context_, kSocks5Listener), asio::detached);
  asio::io_context client_io;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tcp::socket bad(client_io);
    bad.connect(endpoint);
    asio::write(bad, asio::buffer(bytes_of({5, 1, 2})));
    // The refused client gets only the 0xFF selection, then the server closes.
    EXPECT_EQ(read_to_end(bad), bytes_of({5, 0xFF}));

    tcp::socket good(client_io);
    good.connect(endpoint);
    asio::write(good, asio::buffer(kNoAuthGreeting + domain_request(1, "allowed.test", echo_port_)));
    // Method selection plus the IPv4 reply: head[1] is the chosen method and head[3] the reply
    // code, both 0 on success.
    Bytes head(12);
    asio::read(good, asio::buffer(head));
    EXPECT_EQ(head[1], 0);
    EXPECT_EQ(head[3], 0);
    asio::write(good, asio::buffer(std::string("hello")));
    good.shutdown(tcp::socket::shutdown_send);
    Bytes rest = read_to_end(good);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "hello");
  }
}

#ifndef _WIN32
// curl as a real client, against a loopback HTTP server of the test's own.
class SocksCurlTest : public SocksServerTest {
 protected:
  // One request per connection: reads up to the blank line ending the head, sends a fixed body
  // with Connection: close, then shuts both directions.
  std::uint16_t start_http() {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto serve = [](std::shared_ptr<tcp::acceptor> acceptor) -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(tuple);
        if (ec) co_return;
        std::string head;
        co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", tuple);
        std::string body = "served through socks";
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
        co_await asio::async_write(s, asio::buffer(reply), tuple);
        boost::system::error_code ig;
        s.shutdown(tcp::socket::shutdown_both, ig);
      }
    };
    auto port = acceptor->local_endpoint().port();
    asio::co_spawn(io_, serve(acceptor), asio::detached);
    return port;
  }

  // Runs the command through a shell with stderr discarded and returns its exit code with stdout,
  // or -1 if the pipe could not open or the process did not exit normally.
  static std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return {-1, out};
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
};

// --socks5 resolves the name in curl and sends an address; --socks5-hostname sends the name, which
// the proxy resolves through FakeLookup to the loopback HTTP server. denied.test is refused by
// policy, so curl fails with nothing on stdout.
TEST_F(SocksCurlTest, CurlSocks5AndSocks5Hostname) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(io_, run_accept_loop(std::move(acceptor), context_, kSocks5Listener), asio::detached);
  std::string http_port = std::to_string(start_http());
  std::string curl = "/usr/bin/curl -sS --max-time 20 ";
  struct Case {
    const char* name;
    std::string args;
    bool served;
  };
  const Case cases[] = {
      {"socks5 to an address", "--socks5 " + proxy + " http://127.0.0.1:" + http_port + "/", true},
      {"socks5-hostname to an allowed name", "--socks5-hostname " + proxy + " http://allowed.test:" + http_port + "/",
       true},
      {"socks5-hostname to a refused name", "--socks5-hostname " + proxy + " http://denied.test:" + http_port + "/",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, out] = run(curl + c.args);
    if (c.served) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out, "served through socks");
    } else {
      EXPECT_NE(code, 0);
      EXPECT_EQ(out, "");
    }
  }
  // The logged hosts show that both sent names reached a decision.
  std::string log = log_text();
  EXPECT_NE(log.find("\"host\":\"allowed.test\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"host\":\"denied.test\""), std::string::npos) << log;
}
#endif

}  // namespace
}  // namespace sandbox::network
