// How name lookups share the pool: by connection, in turns, never holding up addresses written out. The
// lookups that hang are held by the fake, as a name server that never answers would hold them; every wait
// below is bounded only as a safety net, and nothing is measured.
#include "network/lookup_pool.h"

#include <gtest/gtest.h>

#include "fake_lookup.h"
#include "loopback_server.h"
#include "network/proxy.h"
#include "proxy_fixture.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace sandbox::network {
namespace {

constexpr auto kSafetyNet = std::chrono::seconds(30);

IpAddress v4(const char* text) { return *parse_ipv4(text); }

// Lookups issued from one I/O thread, as the proxy's connections issue them; the answers arrive as futures.
class Requests {
 public:
  explicit Requests(LookupPool& pool) : pool_(pool) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Requests() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::future<std::vector<IpAddress>> lookup(const std::shared_ptr<LookupShare>& share, const std::string& host,
                                             asio::cancellation_slot slot = {}) {
    auto answer = asio::co_spawn(io_, pool_.lookup(share, host, 443),
                                 asio::bind_cancellation_slot(slot, asio::use_future));
    settle();
    return answer;
  }

  // Returns once everything handed to the I/O thread so far has run: every lookup issued has been submitted.
  void settle() {
    std::promise<void> done;
    asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }

  void cancel(asio::cancellation_signal& signal) {
    asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
    settle();
  }

 private:
  LookupPool& pool_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// A pool and the I/O thread that asks it. Held lookups are let go before either ends, so that a failed
// assertion ends its test instead of leaving the pool waiting for the fake.
struct Harness {
  Harness(FakeLookup& lookup, LookupLimits limits) : lookup(lookup), pool(lookup, limits), requests(pool) {}
  ~Harness() { lookup.release(); }

  FakeLookup& lookup;
  LookupPool pool;
  Requests requests;
};

bool answered(std::future<std::vector<IpAddress>>& answer) {
  return answer.wait_for(kSafetyNet) == std::future_status::ready;
}

std::vector<std::string> asked(const FakeLookup& lookup) {
  std::lock_guard<std::mutex> guard(lookup.mutex);
  return lookup.asked;
}

TEST(LookupPool, AConnectionWithManyHangingLookupsLeavesRoomForAnother) {
  FakeLookup lookup{{{"b.test", {v4("192.0.2.2")}}, {"a5.test", {v4("192.0.2.1")}}}};
  for (const char* name : {"a1.test", "a2.test", "a3.test", "a4.test", "a5.test"}) lookup.hold(name);
  Harness h(lookup, LookupLimits{.in_flight = 3, .in_flight_per_connection = 2});
  auto first = h.pool.new_share();
  std::vector<std::future<std::vector<IpAddress>>> hanging;
  for (const char* name : {"a1.test", "a2.test", "a3.test", "a4.test", "a5.test"}) {
    hanging.push_back(h.requests.lookup(first, name));
  }
  ASSERT_TRUE(lookup.wait_until_holding(2, kSafetyNet));

  auto second = h.requests.lookup(h.pool.new_share(), "b.test");
  ASSERT_TRUE(answered(second)) << "the second connection waited behind the first";
  EXPECT_EQ(second.get(), std::vector<IpAddress>{v4("192.0.2.2")});
  EXPECT_EQ(asked(lookup).size(), 3u) << "the first connection had more than its share in flight";

  lookup.release();
  for (auto& answer : hanging) ASSERT_TRUE(answered(answer));
  EXPECT_EQ(hanging.back().get(), std::vector<IpAddress>{v4("192.0.2.1")});
}

// One place in all: a connection with three lookups waiting lets the one waiting after them go second,
// not last.
TEST(LookupPool, WaitingLookupsStartInTurnsOfConnections) {
  FakeLookup lookup;
  lookup.hold("a1.test");
  Harness h(lookup, LookupLimits{.in_flight = 1, .in_flight_per_connection = 1});
  auto a = h.pool.new_share();
  auto b = h.pool.new_share();
  std::vector<std::future<std::vector<IpAddress>>> answers;
  answers.push_back(h.requests.lookup(a, "a1.test"));
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  for (const char* name : {"a2.test", "a3.test", "a4.test"}) answers.push_back(h.requests.lookup(a, name));
  answers.push_back(h.requests.lookup(b, "b1.test"));
  lookup.release();
  for (auto& answer : answers) ASSERT_TRUE(answered(answer));
  EXPECT_EQ(asked(lookup), (std::vector<std::string>{"a1.test", "a2.test", "b1.test", "a3.test", "a4.test"}));
}

// Beyond the waiting room of its connection or of the pool, a lookup finds nothing at once, as a lookup that
// failed: the request gets its usual answer instead of waiting.
TEST(LookupPool, ALookupWithoutAPlaceFindsNothingAtOnce) {
  FakeLookup lookup{{{"a2.test", {v4("192.0.2.2")}}, {"b1.test", {v4("192.0.2.3")}}}};
  lookup.hold("a1.test");
  Harness h(lookup,
            LookupLimits{.in_flight = 1, .in_flight_per_connection = 1, .waiting = 2, .waiting_per_connection = 1});
  auto a = h.pool.new_share();
  auto a1 = h.requests.lookup(a, "a1.test");
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  auto a2 = h.requests.lookup(a, "a2.test");

  auto beyond_connection = h.requests.lookup(a, "refused.test");
  ASSERT_TRUE(answered(beyond_connection)) << "the connection's waiting room is full";
  EXPECT_TRUE(beyond_connection.get().empty());

  auto b1 = h.requests.lookup(h.pool.new_share(), "b1.test");
  auto beyond_pool = h.requests.lookup(h.pool.new_share(), "refused.test");
  ASSERT_TRUE(answered(beyond_pool)) << "the pool's waiting room is full";
  EXPECT_TRUE(beyond_pool.get().empty());

  lookup.release();
  ASSERT_TRUE(answered(a1));
  ASSERT_TRUE(answered(a2));
  ASSERT_TRUE(answered(b1));
  EXPECT_EQ(a2.get(), std::vector<IpAddress>{v4("192.0.2.2")});
  EXPECT_EQ(b1.get(), std::vector<IpAddress>{v4("192.0.2.3")});
  EXPECT_FALSE(lookup.was_asked("refused.test"));
}

// A request given up (its client gone) is answered at once: a waiting lookup never starts, and one in flight
// keeps its place until the resolver returns, since its thread is taken until then.
TEST(LookupPool, ALookupGivenUpIsAnsweredAtOnce) {
  FakeLookup lookup;
  lookup.hold("running.test");
  Harness h(lookup, LookupLimits{.in_flight = 1});
  auto share = h.pool.new_share();
  asio::cancellation_signal give_up_running;
  asio::cancellation_signal give_up_waiting;
  auto running = h.requests.lookup(share, "running.test", give_up_running.slot());
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  auto waiting = h.requests.lookup(share, "waiting.test", give_up_waiting.slot());

  h.requests.cancel(give_up_waiting);
  ASSERT_TRUE(answered(waiting));
  EXPECT_TRUE(waiting.get().empty());
  h.requests.cancel(give_up_running);
  ASSERT_TRUE(answered(running));
  EXPECT_TRUE(running.get().empty());

  auto next = h.requests.lookup(h.pool.new_share(), "next.test");
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the place of the lookup given up while it ran was taken before the resolver returned";
  lookup.release();
  ASSERT_TRUE(answered(next));
  EXPECT_EQ(asked(lookup), (std::vector<std::string>{"running.test", "next.test"}));
}

// Through the proxy: each accepted connection is a client of its own.

// Answers a plain GET with "ok"; echoes anything else (a tunnel's bytes) back.
class Target {
 public:
  std::uint16_t port() const { return server_.port(); }

 private:
  static void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    char data[4096];
    std::size_t n = socket.read_some(asio::buffer(data), ec);
    if (std::string_view(data, n).starts_with("GET ")) {
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
      return;
    }
    while (!ec) {
      asio::write(socket, asio::buffer(data, n), ec);
      if (!ec) n = socket.read_some(asio::buffer(data), ec);
    }
  }

  common::testing::LoopbackServer server_{&Target::serve};
};

// An HTTP/2 connection to the proxy that opens one CONNECT stream per authority and leaves them waiting:
// one client with many lookups at once. The frames are written out by hand (HPACK literals, no Huffman).
class Http2Client {
 public:
  Http2Client(asio::io_context& io, std::uint16_t proxy_port) : socket_(io) {
    socket_.connect(loopback(proxy_port));
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += frame(/*type=*/4, /*flags=*/0, /*stream=*/0, "");  // SETTINGS, all defaults
    asio::write(socket_, asio::buffer(out));
  }

  void open_connect(const std::string& authority) {
    std::string block;
    literal(block, /*static_index=*/2, "CONNECT");  // :method
    literal(block, /*static_index=*/1, authority);  // :authority
    asio::write(socket_, asio::buffer(frame(/*type=*/1, /*flags=END_HEADERS*/ 4, next_stream_, block)));
    next_stream_ += 2;
  }

 private:
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
  }
  // "Literal header field without indexing, indexed name", short values only.
  static void literal(std::string& block, std::uint8_t static_index, const std::string& value) {
    block += static_cast<char>(static_index);
    block += static_cast<char>(value.size());
    block += value;
  }

  tcp::socket socket_;
  std::uint32_t next_stream_ = 1;
};

class ProxyLookups : public ProxyFixture {
 protected:
  void start(LookupLimits limits) {
    lookup_.answers = {{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}}};
    ValidatedPolicy policy = policy_allowing({"allowed.test", "127.0.0.0/8"});
    policy.default_action = DefaultAction::Deny;
    start_proxy(policy, limits);
  }
  void TearDown() override {
    ProxyFixture::TearDown();
    client_work_.reset();
    client_io_.stop();
    client_thread_.join();
  }

  // A client's read, given up after the safety net: a proxy that never answers fails the test instead of
  // hanging it.
  template <class T>
  T bounded(tcp::socket& socket, std::future<T> result) {
    if (result.wait_for(kSafetyNet) != std::future_status::ready) {
      asio::post(client_io_, [&] {
        boost::system::error_code ignored;
        socket.close(ignored);
      });
      result.wait();
      throw std::runtime_error("the proxy did not answer");
    }
    return result.get();
  }

  // A CONNECT request on a connection of its own, its answer not yet read.
  tcp::socket send_connect(const std::string& authority) {
    tcp::socket socket = connect_to(ports_.http_port);
    asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    return socket;
  }

  // The answer's status and body; a tunnel (200) is tried with one round trip instead.
  std::pair<unsigned, std::string> answer_of_connect(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    bounded(socket, http::async_read_header(socket, buffer, parser, asio::use_future));
    unsigned status = parser.get().result_int();
    if (status == 200) return {status, round_trip(socket)};
    bounded(socket, http::async_read(socket, buffer, parser, asio::use_future));
    return {status, parser.get().body()};
  }

  std::pair<unsigned, std::string> connect_through(const std::string& authority) {
    tcp::socket socket = send_connect(authority);
    return answer_of_connect(socket);
  }

  std::pair<unsigned, std::string> plain_get(const std::string& authority) {
    tcp::socket socket = connect_to(ports_.http_port);
    asio::write(socket, asio::buffer("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                     "\r\nConnection: close\r\n\r\n"));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    bounded(socket, http::async_read(socket, buffer, response, asio::use_future));
    return {response.result_int(), response.body()};
  }

  // A SOCKS5 CONNECT with the address part as given (type byte first); the reply code, and for a success
  // one round trip through the tunnel.
  std::pair<unsigned, std::string> socks_connect(const std::string& address_part, std::uint16_t port) {
    tcp::socket socket = connect_to(ports_.socks_port);
    std::string request = std::string("\x05\x01\x00\x05\x01\x00", 6) + address_part;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    asio::write(socket, asio::buffer(request));
    char reply[2 + 10];
    bounded(socket, asio::async_read(socket, asio::buffer(reply), asio::use_future));
    const auto code = static_cast<unsigned>(static_cast<unsigned char>(reply[3]));
    return {code, code == 0 ? round_trip(socket) : std::string()};
  }
  static std::string socks_name(const std::string& name) {
    return std::string("\x03", 1) + static_cast<char>(name.size()) + name;
  }

  std::string round_trip(tcp::socket& socket) {
    asio::write(socket, asio::buffer(std::string("ping")));
    char back[4];
    bounded(socket, asio::async_read(socket, asio::buffer(back), asio::use_future));
    return std::string(back, 4);
  }

  // In no particular order: the pool's threads ask at once.
  std::multiset<std::string> asked() const {
    std::lock_guard<std::mutex> guard(lookup_.mutex);
    return {lookup_.asked.begin(), lookup_.asked.end()};
  }

  // Ends after the proxy's context (ProxyFixture::TearDown), whose end closes the proxy's side of every tunnel
  // to it.
  Target target_;
  asio::executor_work_guard<asio::io_context::executor_type> client_work_ = asio::make_work_guard(client_io_);
  std::thread client_thread_{[this] { client_io_.run(); }};
};

// Every place of the pool is taken by a name that never resolves; addresses written out, in any spelling
// that counts as one, are decided and connected without waiting.
TEST_F(ProxyLookups, AnAddressIsServedWhileEveryLookupHangs) {
  start(LookupLimits{.in_flight = 2, .in_flight_per_connection = 1});
  lookup_.hold("hang1.test");
  lookup_.hold("hang2.test");
  auto hanging1 = send_connect("hang1.test:443");
  auto hanging2 = send_connect("hang2.test:443");
  ASSERT_TRUE(lookup_.wait_until_holding(2, kSafetyNet));

  const std::string port = std::to_string(target_.port());
  const std::string loopback_v4("\x01\x7f\x00\x00\x01", 5);
  const struct {
    const char* name;
    std::function<std::pair<unsigned, std::string>()> ask;
    std::pair<unsigned, std::string> expected;
  } cases[] = {
      {"connect", [&] { return connect_through("127.0.0.1:" + port); }, {200, "ping"}},
      {"connect_short_form", [&] { return connect_through("127.1:" + port); }, {200, "ping"}},
      {"plain", [&] { return plain_get("127.0.0.1:" + port); }, {200, "ok"}},
      {"socks_address", [&] { return socks_connect(loopback_v4, target_.port()); }, {0, "ping"}},
      {"socks_name_that_is_an_address",
       [&] { return socks_connect(socks_name("2130706433"), target_.port()); },
       {0, "ping"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ask(), c.expected) << c.name;
  EXPECT_EQ(asked(), (std::multiset<std::string>{"hang1.test", "hang2.test"}));
}

// The first client is one HTTP/2 connection with six lookups hanging; it holds its share of the pool, and the
// others' names are looked up beside it.
TEST_F(ProxyLookups, ASecondClientIsServedWhileTheFirstHasManyHangingLookups) {
  start(LookupLimits{.in_flight = 3, .in_flight_per_connection = 2});
  Http2Client first(client_io_, ports_.http_port);
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "hang" + std::to_string(i) + ".test";
    lookup_.hold(name);
    first.open_connect(name + ":443");
  }
  ASSERT_TRUE(lookup_.wait_until_holding(2, kSafetyNet));

  const std::string authority = "allowed.test:" + std::to_string(target_.port());
  EXPECT_EQ(connect_through(authority), (std::pair<unsigned, std::string>{200, "ping"}));
  EXPECT_EQ(plain_get(authority), (std::pair<unsigned, std::string>{200, "ok"}));
  EXPECT_EQ(socks_connect(socks_name("allowed.test"), target_.port()), (std::pair<unsigned, std::string>{0, "ping"}));
  EXPECT_EQ(asked().size(), 2u + 3u) << "the first client had more than its share in flight";
}

// With no place free and no room to wait, a name is decided as one that does not resolve: allowed by its
// name, nothing to connect to.
TEST_F(ProxyLookups, ALookupWithoutAPlaceGetsTheAnswerOfANameThatDoesNotResolve) {
  start(LookupLimits{.in_flight = 1, .in_flight_per_connection = 1, .waiting = 0});
  lookup_.hold("hang.test");
  auto hanging = send_connect("hang.test:443");
  ASSERT_TRUE(lookup_.wait_until_holding(1, kSafetyNet));

  const std::string authority = "allowed.test:" + std::to_string(target_.port());
  EXPECT_EQ(connect_through(authority),
            (std::pair<unsigned, std::string>{502, "Failed to connect to target: could not resolve to any address"}));
  EXPECT_EQ(plain_get(authority),
            (std::pair<unsigned, std::string>{400, "error trying to connect: could not resolve to any address"}));
  EXPECT_EQ(socks_connect(socks_name("allowed.test"), target_.port()).first, 4u) << "host unreachable";
  EXPECT_EQ(asked(), std::multiset<std::string>{"hang.test"});
}

}  // namespace
}  // namespace sandbox::network
