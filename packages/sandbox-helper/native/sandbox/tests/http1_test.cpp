// The HTTP/1.1 front end of the proxy, served in-process on loopback, against clients and upstreams that do
// what ordinary ones do not: endless framing lines, heads that never end, heads of many fields, bare LF line
// ends, bodies that break off, half-closes and resets. Each case checks the answer and then that the proxy
// still serves an ordinary request.
#include "network/head_budget.h"
#include "network/proxy.h"

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "proxy_fixture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace sandbox::network {
namespace {

using common::testing::LoopbackServer;

// Past the bound of a framing line (64 KiB) and of a head step, well within what the socket buffers take.
constexpr std::size_t kOverlong = 200 * 1024;

// The bytes a peer sent after its head, up to its end of stream.
std::string read_head_then_rest(tcp::socket& socket, std::string* head = nullptr) {
  std::string all;
  char data[65536];
  boost::system::error_code ec;
  while (all.find("\r\n\r\n") == std::string::npos && !ec) all.append(data, socket.read_some(asio::buffer(data), ec));
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  if (head) *head = all.substr(0, end + 4);
  return all.substr(end + 4);
}

void reset(tcp::socket& socket) {
  socket.set_option(tcp::socket::linger(true, 0));
  socket.close();
}

// An origin answering every request of a connection (heads of any size, no bodies) with 200 "ok".
void answer_ok(tcp::socket& socket) {
  std::string pending;
  char data[65536];
  boost::system::error_code ec;
  while (!ec) {
    pending.append(data, socket.read_some(asio::buffer(data), ec));
    for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
      pending.erase(0, end + 4);
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
    }
  }
}

class Http1Test : public ProxyFixture {
 protected:
  explicit Http1Test(std::size_t head_budget = kHeadBytesInFlightLimit) : head_budget_(head_budget) {}

  void SetUp() override {
    lookup_.answers = {{"127.0.0.1", {IpAddress::v4({127, 0, 0, 1})}}, {"slow.test", {IpAddress::v4({127, 0, 0, 1})}}};
    start_proxy(policy_allowing({"127.0.0.1", "slow.test"}), LookupLimits{}, head_budget_);
    budget_ = context_.head_budget;
  }

  std::string origin_url(const LoopbackServer& origin, const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
  }

  // One raw request on a fresh connection; everything the proxy sent until it closed.
  ReadResult exchange(const std::string& raw) {
    tcp::socket socket = connect_proxy();
    asio::write(socket, asio::buffer(raw));
    return answer_of(socket);
  }

  void expect_still_serves(const std::string& after) {
    auto answer = exchange("GET " + origin_url(ok_origin_) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << "after " << after << ": " << answer.bytes;
  }

  std::size_t decision_records() const { return decision_log_lines().size(); }

  // Returns once both I/O threads have run every handler queued before the call. What a handler queues for its
  // own thread is queued only when that handler ends, so the threads are held and let go twice.
  void run_queued_work() {
    for (int round = 0; round < 2; ++round) hold_io_threads()();
  }

  // Holds both I/O threads until the returned function is called: what a client does meanwhile (a request
  // and a reset, say) has all reached the proxy's socket before the proxy looks at any of it.
  std::function<void()> hold_io_threads() {
    auto started = std::make_shared<std::latch>(kIoThreads);
    auto go = std::make_shared<std::promise<void>>();
    std::shared_future<void> going = go->get_future().share();
    for (int i = 0; i < kIoThreads; ++i) {
      asio::post(*io_, [started, going] {
        started->count_down();
        going.wait();
      });
    }
    started->wait();
    return [go] { go->set_value(); };
  }

  const std::size_t head_budget_;
  std::shared_ptr<HeadBudget> budget_;
  LoopbackServer ok_origin_{&answer_ok};
};

// A chunk-size line, its extension or a trailer section that never ends is bounded by the read buffer in
// front of the parser: the request gets 400 once the line passes the bound, instead of a buffer that grows
// with it.
TEST_F(Http1Test, OverlongChunkFramingLineInARequestIs400) {
  // Reads until the proxy gives the request up, answering nothing: the answer the client gets is the proxy's.
  LoopbackServer silent([](tcp::socket& socket) { read_to_end(socket); });
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"chunk_extension", "5;e=" + std::string(kOverlong, 'e')},
      {"chunk_size", std::string(kOverlong, '0')},
      {"trailer_section", "0\r\nX-Trailer: " + std::string(kOverlong, 't')},
  };
  for (const auto& c : cases) {
    tcp::socket socket = connect_proxy();
    std::string request = "POST " + origin_url(silent) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          c.body;
    // The proxy stops reading at the bound: the rest goes from a thread of its own, which a closed
    // connection ends.
    std::thread sender([&] {
      boost::system::error_code ignored;
      asio::write(socket, asio::buffer(request), ignored);
    });
    auto answer = answer_of(socket);
    sender.join();
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 400 ")) << c.name << ": " << answer.bytes.substr(0, 200);
    EXPECT_NE(answer.bytes.find("malformed request body: chunk line or trailer section longer than 65536 bytes"),
              std::string::npos)
        << c.name << ": " << answer.bytes.substr(0, 400);
    expect_still_serves(c.name);
  }
}

// The same from an upstream towards an HTTP/1.1 client: the body breaks off there (no last chunk, then the
// close), as any broken upstream body does.
TEST_F(Http1Test, OverlongChunkFramingLineFromTheUpstreamBreaksTheBodyOff) {
  LoopbackServer origin([](tcp::socket& socket) {
    char data[4096];
    boost::system::error_code ec;
    socket.read_some(asio::buffer(data), ec);
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n5;e=" +
                         std::string(1 << 20, 'e');
    asio::write(socket, asio::buffer(answer), ec);
    read_to_end(socket);  // the line goes on for as long as the proxy listens
  });
  auto answer = exchange("GET " + origin_url(origin) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes.substr(0, 200);
  EXPECT_NE(answer.bytes.find("\r\n\r\n2\r\nok\r\n"), std::string::npos) << answer.bytes.substr(0, 200);
  EXPECT_EQ(answer.bytes.find("0\r\n\r\n"), std::string::npos) << "a last chunk: " << answer.bytes.substr(0, 200);
  EXPECT_LT(answer.bytes.size(), 1000u);
  expect_still_serves("an endless chunk extension from upstream");
}

// Heads that the parser would otherwise take or wait for: a bare LF (on which the library waits for a CR LF CR
// LF that never comes), and a head of more fields than the bound.
TEST_F(Http1Test, MalformedAndOversizedHeadsAre400) {
  std::string url = origin_url(ok_origin_);
  // With Host and Connection, one hundred fields and one more.
  std::string fields_100, fields_101;
  for (int i = 0; i < 98; ++i) fields_100 += "X-" + std::to_string(i) + ": v\r\n";
  fields_101 = fields_100 + "X-Last: v\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer;  // the start of it
  } cases[] = {
      {"bare_lf_everywhere", "GET " + url + " HTTP/1.1\nHost: x\nConnection: close\n\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bare_lf_in_the_fields", "GET " + url + " HTTP/1.1\r\nHost: x\nConnection: close\r\n\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bare_lf_ending_the_head", "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"field_limit", "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + fields_100 + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"past_the_field_limit", "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + fields_101 + "Connection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    // The proxy reads the first 24 bytes alone (to tell HTTP/2 from HTTP/1.1): the parser has asked for more
    // before it sees a line end.
    auto answer = exchange(c.request);
    EXPECT_TRUE(answer.bytes.starts_with(c.answer)) << c.name << ": " << answer.bytes;
    if (std::string_view(c.name).starts_with("bare_lf")) {
      EXPECT_TRUE(answer.bytes.ends_with("malformed request: bad line ending")) << c.name << ": " << answer.bytes;
    }
    expect_still_serves(c.name);
  }
}

// An empty chunked body, and one that fills the proxy's body buffer exactly, reach the upstream with one last
// chunk each: a zero-length piece written as a chunk would end the body early and leave a stray last chunk
// on the upstream connection.
TEST_F(Http1Test, ChunkedRequestBodyEndsWithOneLastChunk) {
  std::promise<std::string> received;
  LoopbackServer origin([&](tcp::socket& socket) {
    std::string rest;
    char data[65536];
    boost::system::error_code ec;
    std::string head;
    rest = read_head_then_rest(socket, &head);
    // The body ends at the first last chunk; whatever follows it before the close is a stray.
    while (rest.find("\r\n0\r\n\r\n") == std::string::npos && !rest.starts_with("0\r\n\r\n") && !ec) {
      rest.append(data, socket.read_some(asio::buffer(data), ec));
    }
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    asio::write(socket, asio::buffer(ok), ec);
    while (!ec) rest.append(data, socket.read_some(asio::buffer(data), ec));
    received.set_value(rest);
  });
  std::string exact(256 * 1024, 'b');
  const struct {
    const char* name;
    std::string body;      // as the client sends it
    std::string upstream;  // as the upstream must get it
  } cases[] = {
      {"empty", "0\r\n\r\n", "0\r\n\r\n"},
      {"one_buffer_exactly", "40000\r\n" + exact + "\r\n0\r\n\r\n", "40000\r\n" + exact + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    received = {};
    auto upstream = received.get_future();
    auto answer = exchange("POST " + origin_url(origin) +
                           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + c.body);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << c.name << ": " << answer.bytes.substr(0, 200);
    ASSERT_EQ(upstream.wait_for(kHangGuard), std::future_status::ready) << c.name;
    std::string got = upstream.get();
    EXPECT_EQ(got.size(), c.upstream.size()) << c.name;
    EXPECT_TRUE(got == c.upstream) << c.name << ": ends with " << got.substr(got.size() > 20 ? got.size() - 20 : 0);
  }
}

// An upstream body that breaks off (the upstream resets in mid-body) reaches the client with the bytes that
// did arrive, and then ends so that the break shows: a reset where only the close would frame the body (an
// HTTP/1.0 client), no last chunk where the body is chunked. A whole close-delimited body ends orderly.
TEST_F(Http1Test, UpstreamBodyBreakingOffShowsAsABreak) {
  const struct {
    const char* name;
    bool resets;
    unsigned version;
  } cases[] = {
      {"reset_to_http10", true, 10},
      {"reset_to_http11", true, 11},
      {"whole_to_http10", false, 10},
  };
  bool resets = resets_reach_the_peer();
  for (const auto& c : cases) {
    if (c.resets && !resets) continue;  // the upstream could not break off
    LoopbackServer origin([&](tcp::socket& socket) {
      char data[4096];
      boost::system::error_code ec;
      socket.read_some(asio::buffer(data), ec);
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n0123456789")), ec);
      if (c.resets) {
        reset(socket);
      } else {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        read_to_end(socket);
      }
    });
    auto answer = exchange("GET " + origin_url(origin) + " HTTP/1." + std::to_string(c.version % 10) +
                           "\r\nHost: x\r\n\r\n");
    const std::string& bytes = answer.bytes;
    EXPECT_TRUE(bytes.starts_with("HTTP/1." + std::to_string(c.version % 10) + " 200 OK\r\n"))
        << c.name << ": " << bytes;
    if (c.version == 10) {
      EXPECT_TRUE(bytes.ends_with("\r\n\r\n0123456789")) << c.name << ": " << bytes;
      if (c.resets) {
        EXPECT_EQ(answer.end, asio::error::connection_reset) << c.name << ": " << answer.end.message();
      } else {
        EXPECT_EQ(answer.end, asio::error::eof) << c.name << ": " << answer.end.message();
      }
    } else {
      EXPECT_NE(bytes.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << c.name << ": " << bytes;
      EXPECT_TRUE(bytes.ends_with("\r\n\r\na\r\n0123456789\r\n")) << c.name << ": " << bytes;
    }
    expect_still_serves(c.name);
  }
}

// A client that half-closes after a whole request (as `nc -N` does) gets its answer, and its end of stream
// reaches the upstream (here one that answers only then). A CONNECT followed by data and a half-close carries
// the data through the tunnel and passes the half-close on, so the target's answer comes back.
TEST_F(Http1Test, HalfClosedClientsAreAnswered) {
  LoopbackServer answers_at_end([](tcp::socket& socket) {
    std::string head;
    read_head_then_rest(socket, &head);
    boost::system::error_code ec;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nseen your end";
    asio::write(socket, asio::buffer(answer), ec);
  });
  LoopbackServer echo([](tcp::socket& socket) {
    auto got = read_to_end(socket);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(got.bytes + " bye"), ec);
  });
  {
    tcp::socket socket = connect_proxy();
    asio::write(socket, asio::buffer("GET " + origin_url(answers_at_end) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    socket.shutdown(tcp::socket::shutdown_send);
    auto answer = answer_of(socket);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << answer.bytes;
    EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\nseen your end")) << answer.bytes;
    EXPECT_EQ(answer.end, asio::error::eof) << answer.end.message();
  }
  {
    tcp::socket socket = connect_proxy();
    asio::write(socket, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping"));
    socket.shutdown(tcp::socket::shutdown_send);
    auto answer = answer_of(socket);
    EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\n\r\nping bye");
  }
  EXPECT_EQ(decision_records(), 2u);
  expect_still_serves("half-closed clients");
}

// A client that resets its connection while its destination is looked up is dropped there, as if it had left
// before its request: no decision record, no connection to the destination, plain request and CONNECT alike.
TEST_F(Http1Test, ClientResetDuringTheLookupLeavesNoRecordAndNoConnection) {
  if (!resets_reach_the_peer()) GTEST_SKIP() << "this system's abortive close ends the connection orderly";
  std::atomic<int> connections{0};
  LoopbackServer target([&](tcp::socket& socket) {
    ++connections;
    read_to_end(socket);
  });
  std::string port = std::to_string(target.port());
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"plain", "GET http://slow.test:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"connect", "CONNECT slow.test:" + port + " HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::size_t records = decision_records();
    lookup_.hold("slow.test");
    {
      std::lock_guard<std::mutex> guard(lookup_.mutex);
      lookup_.asked.clear();
    }
    tcp::socket socket = connect_proxy();
    {
      // The request and the reset are both at the proxy's socket before the proxy reads either.
      auto go = hold_io_threads();
      asio::write(socket, asio::buffer(c.request));
      reset(socket);
      go();
    }
    ASSERT_TRUE(eventually([&] { return lookup_.was_asked("slow.test"); })) << c.name;
    run_queued_work();
    lookup_.release();
    // Once the lookup has returned and the I/O threads have run what it queued, the handling has taken the
    // lookup's result and decided (or not) what to write.
    ASSERT_TRUE(lookup_.wait_until_none_held()) << c.name;
    run_queued_work();
    run_queued_work();
    EXPECT_EQ(decision_records(), records) << c.name;
    expect_still_serves(c.name);
  }
  EXPECT_EQ(connections.load(), 0);
}

// A client that resets while its destination is connected to ends the attempt at once, instead of holding
// the handling (and its head) until the connect gives up.
TEST_F(Http1Test, ClientResetDuringTheConnectEndsTheAttempt) {
  // A listener whose queue of unaccepted connections is full lets a connect wait unanswered.
  tcp::acceptor full(client_io_, loopback(0).protocol());
  full.bind(loopback(0));
  full.listen(0);
  tcp::socket filler(client_io_);
  filler.connect(full.local_endpoint());
  tcp::socket probe(client_io_);
  bool probe_connected = false;
  probe.async_connect(full.local_endpoint(), [&](boost::system::error_code ec) { probe_connected = !ec; });
  client_io_.run_for(std::chrono::milliseconds(300));
  probe.close();
  client_io_.restart();
  client_io_.run();
  if (probe_connected) GTEST_SKIP() << "this system answers connects beyond a full listen queue";
  if (!resets_reach_the_peer()) GTEST_SKIP() << "this system's abortive close ends the connection orderly";
  tcp::socket socket = connect_proxy();
  asio::write(socket, asio::buffer("GET http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) +
                                   "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return decision_records() == 1; }));
  EXPECT_GT(budget_->in_use(), 0u);
  reset(socket);
  EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; })) << "the connect still holds the request";
  expect_still_serves("a reset during the connect");
}

// A process-wide total for heads in flight: large heads that never end take it up to its limit, a further
// large head then gets 503, and an ordinary request is still served. Once they are gone a large head fits
// again.
class Http1SmallBudgetTest : public Http1Test {
 protected:
  Http1SmallBudgetTest() : Http1Test(/*head_budget=*/1024 * 1024) {}
};

TEST_F(Http1SmallBudgetTest, LargeHeadsPastTheTotalGet503WhileOrdinaryOnesAreServed) {
  auto large_head = [&](std::size_t size, bool ended) {
    std::string head = "GET " + origin_url(ok_origin_) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; head.size() < size; ++i) head += "X-" + std::to_string(i) + ": " + std::string(50000, 'v') + "\r\n";
    return ended ? head + "\r\n" : head;
  };
  tcp::socket first = connect_proxy();
  asio::write(first, asio::buffer(large_head(700 * 1024, false)));
  ASSERT_TRUE(eventually([&] { return budget_->in_use() >= 700 * 1024; }));
  {
    tcp::socket second = connect_proxy();
    std::string head = large_head(700 * 1024, false);
    std::thread sender([&] {
      boost::system::error_code ignored;
      asio::write(second, asio::buffer(head), ignored);
    });
    auto answer = answer_of(second);
    sender.join();
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer.bytes.substr(0, 200);
    EXPECT_TRUE(answer.bytes.ends_with("proxy busy: too many request and response heads in flight"))
        << answer.bytes.substr(0, 400);
  }
  expect_still_serves("a large head refused");
  first.close();
  ASSERT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
  // Held while its destination is looked up and connected, a head costs about twice its size.
  auto answer = exchange(large_head(400 * 1024, true));
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes.substr(0, 200);
}

TEST(HeadBudgetTest, SharesGrowWithinTheTotalAndGiveBack) {
  auto budget = std::make_shared<HeadBudget>(/*limit=*/100 * 1024);
  auto a = budget->share();
  EXPECT_TRUE(a.grow_to(90 * 1024));
  auto b = budget->share();
  // Up to the allowance a head is never refused, even past the total.
  EXPECT_TRUE(b.grow_to(kHeadAllowance));
  EXPECT_EQ(budget->in_use(), 90 * 1024 + kHeadAllowance);
  EXPECT_FALSE(b.grow_to(kHeadAllowance + 1));
  EXPECT_EQ(b.size(), kHeadAllowance);
  EXPECT_TRUE(a.grow_to(10 * 1024));  // shrinking always succeeds
  EXPECT_TRUE(b.grow_to(80 * 1024));
  {
    HeadBudget::Share moved = std::move(b);
    EXPECT_EQ(budget->in_use(), 90 * 1024);
  }
  EXPECT_EQ(budget->in_use(), 10 * 1024);
  a.release();
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace sandbox::network
