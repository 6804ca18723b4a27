// How name lookups share the pool: by connection, in turns, never holding up addresses written out. The
// lookups that hang are held by the fake, as a name server that never answers would hold them; every wait
// below is bounded only as a safety net, and nothing is measured.
#include "network/lookup_pool.h"

#include <gtest/gtest.h>

#include "fake_lookup.h"
#include "loopback_server.h"
#include "network/admission.h"
#include "network/proxy.h"
#include "proxy_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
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

using Outcome = LookupAnswer::Outcome;

}  // namespace

// For the messages of failed expectations.
void PrintTo(const LookupAnswer& answer, std::ostream* out) {
  static const char* const kOutcomes[] = {"Looked", "Busy", "GivenUp"};
  *out << kOutcomes[static_cast<int>(answer.outcome)] << " {";
  for (const IpAddress& a : answer.addresses) *out << " " << format_ip_address(a);
  *out << " }";
}

namespace {

// Lookups issued from one I/O thread, as the proxy's connections issue them; the answers arrive as futures.
class Requests {
 public:
  Requests(asio::io_context& io, LookupPool& pool) : io_(io), pool_(pool) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Requests() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::future<LookupAnswer> lookup(const std::shared_ptr<LookupShare>& share, const std::string& host,
                                   asio::cancellation_slot slot = {}, std::shared_ptr<LookupTicket> ticket = {}) {
    auto answer = asio::co_spawn(io_, pool_.lookup(share, host, 443, std::move(ticket)),
                                 asio::bind_cancellation_slot(slot, asio::use_future));
    settle();
    return answer;
  }

  // Returns once everything handed to the I/O thread so far, and what that queued in turn, has run: every
  // lookup issued has been submitted, and every answer given on the way has reached its future.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      std::promise<void> done;
      asio::post(io_, [&] { done.set_value(); });
      done.get_future().wait();
    }
  }

  void cancel(asio::cancellation_signal& signal) {
    asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
    settle();
  }

  // On the requester's executor, as a front end calls it.
  void let_go(const std::shared_ptr<LookupTicket>& ticket) {
    asio::post(io_, [ticket] { ticket->let_go(); });
    settle();
  }

 private:
  asio::io_context& io_;
  LookupPool& pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// A pool and the I/O thread that asks it. Held lookups are let go before either ends, so that a failed
// assertion ends its test instead of leaving the pool waiting for the fake; the I/O thread stops, then the
// pool ends (its last answers queue on the stopped context), then the context.
struct Harness {
  Harness(FakeLookup& lookup, LookupLimits limits, LookupThreadStarter start_thread = start_lookup_thread)
      : lookup(lookup), pool(lookup, limits, std::move(start_thread)), requests(io, pool) {}
  ~Harness() { lookup.release(); }

  FakeLookup& lookup;
  asio::io_context io;
  LookupPool pool;
  Requests requests;
};

bool answered(std::future<LookupAnswer>& answer) { return answer.wait_for(kSafetyNet) == std::future_status::ready; }

// Not answered once the I/O thread has run what was queued: a refusal would have been.
bool still_waits(Harness& h, std::future<LookupAnswer>& answer) {
  h.requests.settle();
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

// The outcome once answered; a lookup that never is fails the test instead of hanging it.
std::optional<Outcome> outcome_of(std::future<LookupAnswer>& answer) {
  if (!answered(answer)) return std::nullopt;
  return answer.get().outcome;
}

LookupAnswer looked(std::vector<IpAddress> addresses) { return {std::move(addresses), Outcome::Looked}; }

std::vector<std::string> asked(const FakeLookup& lookup) {
  std::lock_guard<std::mutex> guard(lookup.mutex);
  return lookup.asked;
}

TEST(LookupPool, AConnectionWithManyHangingLookupsLeavesRoomForAnother) {
  FakeLookup lookup{{{"b.test", {v4("192.0.2.2")}}, {"a5.test", {v4("192.0.2.1")}}}};
  for (const char* name : {"a1.test", "a2.test", "a3.test", "a4.test", "a5.test"}) lookup.hold(name);
  Harness h(lookup, LookupLimits{.in_flight = 3, .in_flight_per_connection = 2});
  auto first = h.pool.new_share();
  std::vector<std::future<LookupAnswer>> hanging;
  for (const char* name : {"a1.test", "a2.test", "a3.test", "a4.test", "a5.test"}) {
    hanging.push_back(h.requests.lookup(first, name));
  }
  ASSERT_TRUE(lookup.wait_until_holding(2, kSafetyNet));

  auto second = h.requests.lookup(h.pool.new_share(), "b.test");
  ASSERT_TRUE(answered(second)) << "the second connection waited behind the first";
  EXPECT_EQ(second.get(), looked({v4("192.0.2.2")}));
  EXPECT_EQ(asked(lookup).size(), 3u) << "the first connection had more than its share in flight";

  lookup.release();
  for (auto& answer : hanging) ASSERT_TRUE(answered(answer));
  EXPECT_EQ(hanging.back().get(), looked({v4("192.0.2.1")}));
}

// One place in all: a connection with three lookups waiting lets the one waiting after them go second,
// not last.
TEST(LookupPool, WaitingLookupsStartInTurnsOfConnections) {
  FakeLookup lookup;
  lookup.hold("a1.test");
  Harness h(lookup, LookupLimits{.in_flight = 1, .in_flight_per_connection = 1});
  auto a = h.pool.new_share();
  auto b = h.pool.new_share();
  std::vector<std::future<LookupAnswer>> answers;
  answers.push_back(h.requests.lookup(a, "a1.test"));
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  for (const char* name : {"a2.test", "a3.test", "a4.test"}) answers.push_back(h.requests.lookup(a, name));
  answers.push_back(h.requests.lookup(b, "b1.test"));
  lookup.release();
  for (auto& answer : answers) ASSERT_TRUE(answered(answer));
  EXPECT_EQ(asked(lookup), (std::vector<std::string>{"a1.test", "a2.test", "b1.test", "a3.test", "a4.test"}));
}

// One place, held; a room of four, three of them per connection. Beyond its connection's room a lookup is
// refused; in a full room a connection with fewer waiting takes the place of the newest lookup of the
// connection with the most, and one that would have as many as the largest is refused itself. Nothing
// refused is ever looked up, and what was let in starts in turns once the place is free.
TEST(LookupPool, AFullRoomRefusesTheNewestLookupOfTheConnectionWithTheMost) {
  FakeLookup lookup{{{"c1.test", {v4("192.0.2.3")}}}};
  lookup.hold("a0.test");
  Harness h(lookup,
            LookupLimits{.in_flight = 1, .in_flight_per_connection = 1, .waiting = 4, .waiting_per_connection = 3});
  auto a = h.pool.new_share();
  auto b = h.pool.new_share();
  auto c = h.pool.new_share();
  auto d = h.pool.new_share();
  auto e = h.pool.new_share();
  auto a0 = h.requests.lookup(a, "a0.test");
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));

  const struct {
    const char* name;
    std::shared_ptr<LookupShare> share;
    std::string host;
    std::optional<Outcome> at_once;  // refused at once, or waiting (nothing)
    const char* evicted;             // the earlier lookup it refuses by taking its place
  } cases[] = {
      {"a_waits", a, "a1.test", std::nullopt, nullptr},
      {"a_waits_again", a, "a2.test", std::nullopt, nullptr},
      {"a_waits_third", a, "a3.test", std::nullopt, nullptr},
      {"beyond_the_connection", a, "a4.test", Outcome::Busy, nullptr},
      {"b_fills_the_room", b, "b1.test", std::nullopt, nullptr},
      {"c_takes_the_newest_of_a", c, "c1.test", std::nullopt, "a_waits_third"},
      {"d_takes_the_next_newest_of_a", d, "d1.test", std::nullopt, "a_waits_again"},
      {"e_would_be_as_large_as_the_largest", e, "e1.test", Outcome::Busy, nullptr},
      {"b_would_be_the_largest", b, "b2.test", Outcome::Busy, nullptr},
  };
  std::map<std::string, std::future<LookupAnswer>> answers;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    answers[row.name] = h.requests.lookup(row.share, row.host);
    if (row.at_once) {
      EXPECT_EQ(outcome_of(answers[row.name]), row.at_once);
    } else {
      EXPECT_TRUE(still_waits(h, answers[row.name]));
    }
    if (row.evicted) {
      EXPECT_EQ(outcome_of(answers[row.evicted]), Outcome::Busy);
    }
  }

  lookup.release();
  ASSERT_TRUE(answered(a0));
  for (const char* name : {"a_waits", "b_fills_the_room", "c_takes_the_newest_of_a", "d_takes_the_next_newest_of_a"}) {
    EXPECT_EQ(outcome_of(answers[name]), Outcome::Looked) << name;
  }
  EXPECT_EQ(asked(lookup), (std::vector<std::string>{"a0.test", "a1.test", "b1.test", "c1.test", "d1.test"}));
}

// Many connections each ask for more names than the pool holds, all hanging: a connection that comes next,
// for a name that resolves, waits for a place (never refused), and is answered once the places are free.
TEST(LookupPool, AFloodOfHangingLookupsLeavesANewcomerWaitingNeverRefused) {
  FakeLookup lookup{{{"good.test", {v4("192.0.2.9")}}}};
  Harness h(lookup,
            LookupLimits{.in_flight = 4, .in_flight_per_connection = 2, .waiting = 8, .waiting_per_connection = 4});
  std::vector<std::future<LookupAnswer>> flood;
  for (int connection = 0; connection < 6; ++connection) {
    auto share = h.pool.new_share();
    for (int i = 0; i < 8; ++i) {
      const std::string name = "flood" + std::to_string(connection) + "-" + std::to_string(i) + ".test";
      lookup.hold(name);
      flood.push_back(h.requests.lookup(share, name));
    }
  }
  ASSERT_TRUE(lookup.wait_until_holding(4, kSafetyNet));

  auto newcomer = h.requests.lookup(h.pool.new_share(), "good.test");
  EXPECT_TRUE(still_waits(h, newcomer)) << "the newcomer was refused, or looked up beyond the pool's places";
  lookup.release();
  ASSERT_TRUE(answered(newcomer));
  EXPECT_EQ(newcomer.get(), looked({v4("192.0.2.9")}));
  for (auto& answer : flood) ASSERT_TRUE(answered(answer));
}

// A waiting lookup given up leaves the room at once: the next lookup finds its place there, and the one given
// up is never looked up.
TEST(LookupPool, AWaitingLookupGivenUpLeavesTheRoomAtOnce) {
  FakeLookup lookup{{{"c2.test", {v4("192.0.2.3")}}}};
  lookup.hold("a0.test");
  Harness h(lookup, LookupLimits{.in_flight = 1, .waiting = 1});
  asio::cancellation_signal give_up;
  auto a0 = h.requests.lookup(h.pool.new_share(), "a0.test");
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  auto b1 = h.requests.lookup(h.pool.new_share(), "b1.test", give_up.slot());
  auto c = h.pool.new_share();
  auto c1 = h.requests.lookup(c, "c1.test");
  EXPECT_EQ(outcome_of(c1), Outcome::Busy) << "the room was not full";

  h.requests.cancel(give_up);
  EXPECT_EQ(outcome_of(b1), Outcome::GivenUp);
  auto c2 = h.requests.lookup(c, "c2.test");
  EXPECT_TRUE(still_waits(h, c2)) << "the place of the lookup given up was not free";
  lookup.release();
  ASSERT_TRUE(answered(c2));
  EXPECT_EQ(c2.get(), looked({v4("192.0.2.3")}));
  EXPECT_EQ(asked(lookup), (std::vector<std::string>{"a0.test", "c2.test"}));
}

// Lookups in flight that every requester gave up go on in the resolver, but within the bound of abandoned ones
// they no longer hold the place that others wait for: the next starts at once. Past that bound a lookup given
// up keeps its place until an abandoned one returns, and then gives it up at once.
TEST(LookupPool, LookupsInFlightGivenUpGiveTheirPlacesToWaitingOnes) {
  FakeLookup lookup{{{"w1.test", {v4("192.0.2.1")}}, {"w2.test", {v4("192.0.2.2")}}}};
  lookup.hold("x1.test");
  lookup.hold("y1.test");
  Harness h(lookup, LookupLimits{.in_flight = 1, .abandoned = 1});
  auto share = h.pool.new_share();
  asio::cancellation_signal give_up_x1;
  asio::cancellation_signal give_up_y1;
  auto x1 = h.requests.lookup(share, "x1.test", give_up_x1.slot());
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  auto w1 = h.requests.lookup(share, "w1.test");
  EXPECT_TRUE(still_waits(h, w1));

  h.requests.cancel(give_up_x1);
  EXPECT_EQ(outcome_of(x1), Outcome::GivenUp);
  ASSERT_TRUE(answered(w1)) << "the place of the abandoned lookup was not given to the waiting one";
  EXPECT_EQ(w1.get(), looked({v4("192.0.2.1")}));

  auto y1 = h.requests.lookup(share, "y1.test", give_up_y1.slot());
  ASSERT_TRUE(lookup.wait_until_holding(2, kSafetyNet));
  h.requests.cancel(give_up_y1);
  EXPECT_EQ(outcome_of(y1), Outcome::GivenUp);
  auto w2 = h.requests.lookup(share, "w2.test");
  EXPECT_TRUE(still_waits(h, w2)) << "beyond the bound of abandoned lookups one gave its place back";

  lookup.release("x1.test");  // the abandoned one returns; y1 takes its room and gives its place to w2
  ASSERT_TRUE(answered(w2));
  EXPECT_EQ(w2.get(), looked({v4("192.0.2.2")}));
  EXPECT_TRUE(lookup.was_asked("w2.test"));
  EXPECT_EQ(asked(lookup).size(), 4u);
}

// With no room for abandoned lookups, a lookup given up while it runs keeps its place until the resolver
// returns; both it and a waiting one given up are answered at once.
TEST(LookupPool, ALookupGivenUpIsAnsweredAtOnce) {
  FakeLookup lookup;
  lookup.hold("running.test");
  Harness h(lookup, LookupLimits{.in_flight = 1, .abandoned = 0});
  auto share = h.pool.new_share();
  asio::cancellation_signal give_up_running;
  asio::cancellation_signal give_up_waiting;
  auto running = h.requests.lookup(share, "running.test", give_up_running.slot());
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  auto waiting = h.requests.lookup(share, "waiting.test", give_up_waiting.slot());

  h.requests.cancel(give_up_waiting);
  ASSERT_TRUE(answered(waiting));
  EXPECT_EQ(waiting.get(), (LookupAnswer{{}, Outcome::GivenUp}));
  h.requests.cancel(give_up_running);
  ASSERT_TRUE(answered(running));
  EXPECT_EQ(running.get(), (LookupAnswer{{}, Outcome::GivenUp}));

  auto next = h.requests.lookup(h.pool.new_share(), "next.test");
  EXPECT_TRUE(still_waits(h, next))
      << "the place of the lookup given up while it ran was taken before the resolver returned";
  lookup.release();
  ASSERT_TRUE(answered(next));
  EXPECT_EQ(asked(lookup), (std::vector<std::string>{"running.test", "next.test"}));
}

// A requester whose client has only ended its side lowers its claim: waiting, it leaves the room with Busy;
// in flight, it is still answered but frees its place; not yet asked, it never waits. At any time, as often
// as it likes, after the pool too.
TEST(LookupPool, ALookupLetGoFreesItsPlaceAndIsStillAnswered) {
  FakeLookup lookup{{{"held.test", {v4("192.0.2.1")}}, {"free.test", {v4("192.0.2.2")}}}};
  lookup.hold("held.test");
  auto early = std::make_shared<LookupTicket>();
  auto late = std::make_shared<LookupTicket>();
  auto after_the_pool = std::make_shared<LookupTicket>();
  {
    Harness h(lookup, LookupLimits{.in_flight = 1, .abandoned = 1});
    auto share = h.pool.new_share();
    auto in_flight_ticket = std::make_shared<LookupTicket>();
    auto waiting_ticket = std::make_shared<LookupTicket>();
    auto in_flight = h.requests.lookup(share, "held.test", {}, in_flight_ticket);
    ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
    auto waiting = h.requests.lookup(share, "waiting.test", {}, waiting_ticket);
    EXPECT_TRUE(still_waits(h, waiting));

    h.requests.let_go(waiting_ticket);
    EXPECT_EQ(outcome_of(waiting), Outcome::Busy) << "a waiting lookup let go";
    h.requests.let_go(early);
    auto refused = h.requests.lookup(share, "early.test", {}, early);
    EXPECT_EQ(outcome_of(refused), Outcome::Busy) << "a lookup let go before it was asked waited";

    h.requests.let_go(in_flight_ticket);
    h.requests.let_go(in_flight_ticket);
    auto next = h.requests.lookup(share, "free.test", {}, late);
    ASSERT_TRUE(answered(next)) << "the place of the lookup let go was not free";
    EXPECT_EQ(next.get(), looked({v4("192.0.2.2")}));
    h.requests.let_go(late);  // after its answer
    auto started_let_go = h.requests.lookup(share, "free.test", {}, early);
    ASSERT_TRUE(answered(started_let_go)) << "a lookup let go before it was asked, with a place free";
    EXPECT_EQ(started_let_go.get(), looked({v4("192.0.2.2")}));

    auto kept = h.requests.lookup(share, "free.test", {}, after_the_pool);
    ASSERT_TRUE(answered(kept));

    lookup.release();
    ASSERT_TRUE(answered(in_flight));
    EXPECT_EQ(in_flight.get(), looked({v4("192.0.2.1")})) << "a lookup let go in flight";
    EXPECT_FALSE(lookup.was_asked("waiting.test"));
    EXPECT_FALSE(lookup.was_asked("early.test"));
  }
  after_the_pool->let_go();
  after_the_pool->let_go();
}

// A lookup of a name in flight joins it: it takes no place (none is left, and the room holds nobody), gets
// the same answer, and asks the resolver nothing more. When the connection that started it gives it up, the
// place goes to the connection that still wants it, and the first one's place is free.
TEST(LookupPool, ALookupOfANameInFlightJoinsIt) {
  FakeLookup lookup{{{"x.test", {v4("192.0.2.1")}}, {"z.test", {v4("192.0.2.3")}}}};
  lookup.hold("x.test");
  Harness h(lookup, LookupLimits{.in_flight = 2, .in_flight_per_connection = 1, .waiting = 1});
  auto a = h.pool.new_share();
  auto b = h.pool.new_share();
  asio::cancellation_signal give_up;
  auto first = h.requests.lookup(a, "x.test", give_up.slot());
  ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
  auto joined = h.requests.lookup(b, "x.test");
  EXPECT_TRUE(still_waits(h, joined));

  h.requests.cancel(give_up);
  EXPECT_EQ(outcome_of(first), Outcome::GivenUp);
  auto y = h.requests.lookup(b, "y.test");
  EXPECT_TRUE(still_waits(h, y)) << "the second connection's one place is not the joined lookup's";
  auto z = h.requests.lookup(a, "z.test");
  ASSERT_TRUE(answered(z)) << "the first connection's place was not given back";
  EXPECT_EQ(z.get(), looked({v4("192.0.2.3")}));

  lookup.release();
  ASSERT_TRUE(answered(joined));
  EXPECT_EQ(joined.get(), looked({v4("192.0.2.1")}));
  ASSERT_TRUE(answered(y));
  const auto names = asked(lookup);
  EXPECT_EQ(std::count(names.begin(), names.end(), "x.test"), 1);
}

// A thread the system cannot give loses no lookup: it waits for a thread that ends its lookup, or is refused
// when there is no thread at all. Threads that end after idling are replaced as lookups come.
TEST(LookupPool, ALookupWithoutAThreadIsAnsweredNeverLost) {
  FakeLookup lookup{{{"b.test", {v4("192.0.2.2")}}}};
  lookup.hold("a.test");
  std::atomic<bool> refuse{false};
  auto starter = [&](std::function<void()> body) -> std::unique_ptr<LookupThread> {
    if (refuse) return nullptr;
    return start_lookup_thread(std::move(body));
  };
  {
    Harness h(lookup, LookupLimits{.in_flight = 2}, starter);
    auto a = h.requests.lookup(h.pool.new_share(), "a.test");
    ASSERT_TRUE(lookup.wait_until_holding(1, kSafetyNet));
    refuse = true;
    auto b = h.requests.lookup(h.pool.new_share(), "b.test");
    EXPECT_TRUE(still_waits(h, b)) << "refused though a thread will be free";
    lookup.release();
    ASSERT_TRUE(answered(b));
    EXPECT_EQ(b.get(), looked({v4("192.0.2.2")}));
    ASSERT_TRUE(answered(a));
  }
  {
    Harness h(lookup, LookupLimits{}, starter);
    auto none = h.requests.lookup(h.pool.new_share(), "b.test");
    EXPECT_EQ(outcome_of(none), Outcome::Busy) << "with no thread at all";
  }
  refuse = false;
  {
    Harness h(lookup, LookupLimits{.thread_idle = std::chrono::milliseconds(0)}, starter);
    auto share = h.pool.new_share();
    for (int i = 0; i < 3; ++i) {
      auto answer = h.requests.lookup(share, "b.test");
      ASSERT_TRUE(answered(answer));
      EXPECT_EQ(answer.get(), looked({v4("192.0.2.2")}));
    }
  }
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

// With no place free and no room to wait, a name is not decided at all: the client is told the proxy is busy
// (503; the general failure of SOCKS5), never that the name does not resolve, and nothing is recorded.
TEST_F(ProxyLookups, ALookupWithoutAPlaceIsAnsweredBusyAndNotDecided) {
  start(LookupLimits{.in_flight = 1, .in_flight_per_connection = 1, .waiting = 0});
  lookup_.hold("hang.test");
  auto hanging = send_connect("hang.test:443");
  ASSERT_TRUE(lookup_.wait_until_holding(1, kSafetyNet));

  const std::string authority = "allowed.test:" + std::to_string(target_.port());
  const std::pair<unsigned, std::string> busy{503, std::string(kLookupsBusyRefusal)};
  EXPECT_EQ(connect_through(authority), busy);
  EXPECT_EQ(plain_get(authority), busy);
  EXPECT_EQ(socks_connect(socks_name("allowed.test"), target_.port()).first, 1u) << "general failure";
  EXPECT_EQ(asked(), std::multiset<std::string>{"hang.test"});
  EXPECT_TRUE(decision_log_lines().empty());
}

}  // namespace
}  // namespace sandbox::network
