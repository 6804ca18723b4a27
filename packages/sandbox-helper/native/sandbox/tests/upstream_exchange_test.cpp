// The exchange with the upstream that both HTTP front ends forward plain requests through, seen from an
// HTTP/1.1 client and from an HTTP/2 client: answers that break the bounds of a head or of a body's framing,
// bodies sent slowly, interim answers and a switch of protocols, each from an origin of the test's own that
// answers with raw bytes.
#include "network/upstream_exchange.h"

#include <gtest/gtest.h>

#include "http2_client.h"
#include "loopback_server.h"
#include "network/http1_message.h"
#include "proxy_fixture.h"

#include <future>
#include <string>
#include <thread>

#include <boost/asio/write.hpp>

namespace sandbox::network {
namespace {

using common::testing::LoopbackServer;

// Past the bound of a framing line (64 KiB), and far below the one a stream's read buffer once had (1 MiB).
constexpr std::size_t kOverlong = 200 * 1024;

// An origin that answers the first request of each connection with `answer`, then stays silent until the
// proxy ends the connection.
LoopbackServer::Serve answering(std::string answer) {
  return [answer = std::move(answer)](tcp::socket& socket) {
    std::string head;
    char data[65536];
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos && !ec)
      head.append(data, socket.read_some(asio::buffer(data), ec));
    asio::write(socket, asio::buffer(answer), ec);
    read_to_end(socket);
  };
}

// A head of `count` fields in all, Content-Length among them.
std::string head_with_fields(std::size_t count) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (std::size_t i = 1; i < count; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

class UpstreamExchangeTest : public ProxyFixture {
 protected:
  explicit UpstreamExchangeTest(std::size_t head_budget = kHeadBytesInFlightLimit) : head_budget_(head_budget) {}

  void SetUp() override {
    lookup_.answers = {{"127.0.0.1", {IpAddress::v4({127, 0, 0, 1})}}};
    start_proxy(policy_allowing({"127.0.0.1"}), LookupLimits{}, head_budget_);
  }

  std::string authority(const LoopbackServer& origin) const { return "127.0.0.1:" + std::to_string(origin.port()); }

  // A GET for the origin's "/" from an HTTP/1.1 client: everything the proxy sent until it closed.
  ReadResult http1_get(const LoopbackServer& origin) {
    tcp::socket socket = connect_proxy();
    asio::write(socket,
                asio::buffer("GET http://" + authority(origin) + "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return answer_of(socket);
  }

  // The same from an HTTP/2 client: the stream once it has ended.
  Http2TestClient::Stream http2_get(const LoopbackServer& origin) {
    Http2TestClient client(ports_.http_port);
    auto id = client.request(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", authority(origin)}, {":path", "/"}});
    EXPECT_TRUE(client.run_until_ended(id)) << "the stream did not end";
    return client.stream(id);
  }

  const std::size_t head_budget_;
};

// Both front ends read an answer within the same bounds: a head with a line that ends in LF alone or with more
// fields than the bound is refused (400) instead of waited on or taken, and a chunk line past the framing bound
// breaks the body off after what came before it. Interim answers reach an HTTP/1.1 client and end at the hop of
// an HTTP/2 one.
TEST_F(UpstreamExchangeTest, AnswersAreReadWithinTheSameBoundsForBothFrontEnds) {
  const struct {
    const char* name;
    std::string answer;
    std::string http1_start;  // the start of what an HTTP/1.1 client gets
    std::string http1_end;    // and its end
    std::string http2_status;
    std::string http2_body;
    bool http2_reset;  // the stream ends with a reset (after the body given)
  } cases[] = {
      // A head ended by LF alone: the library would wait for a CR LF CR LF that never comes.
      {"bare_lf_ending_the_head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\n", "HTTP/1.1 400 Bad Request\r\n",
       "\r\n\r\nbad line ending", "400", "bad line ending", false},
      {"fields_at_the_bound", head_with_fields(kFieldLimit) + "ok", "HTTP/1.1 200 OK\r\n", "\r\n\r\nok", "200", "ok",
       false},
      {"fields_past_the_bound", head_with_fields(kFieldLimit + 1) + "ok", "HTTP/1.1 400 Bad Request\r\n",
       "\r\n\r\nheader limit exceeded", "400", "header limit exceeded", false},
      {"chunk_line_past_the_framing_bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n5;e=" + std::string(kOverlong, 'e'),
       "HTTP/1.1 200 OK\r\n", "\r\n\r\n2\r\nok\r\n", "200", "ok", true},
      {"interim_answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "\r\n\r\nok", "200", "ok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer origin(answering(c.answer));
    auto answer = http1_get(origin);
    EXPECT_NE(answer.end, asio::error::timed_out);
    EXPECT_TRUE(answer.bytes.starts_with(c.http1_start)) << answer.bytes.substr(0, 300);
    EXPECT_TRUE(answer.bytes.ends_with(c.http1_end)) << answer.bytes.substr(0, 300);
    auto stream = http2_get(origin);
    EXPECT_EQ(stream.status, c.http2_status);
    EXPECT_EQ(stream.body, c.http2_body);
    EXPECT_EQ(stream.reset, c.http2_reset);
  }
  EXPECT_EQ(decision_log_lines().size(), 2 * std::size(cases));
}

// A 101 ends HTTP/1.1 on the upstream connection: an HTTP/1.1 client gets it as the answer, an HTTP/2 client,
// whose protocol has no 101, a refusal; neither gets what the upstream sends after it as an answer.
TEST_F(UpstreamExchangeTest, ASwitchOfProtocolsIsTheLastAnswer) {
  LoopbackServer origin(
      answering("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  auto answer = http1_get(origin);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer.bytes;
  EXPECT_EQ(answer.bytes.find("200 OK"), std::string::npos) << answer.bytes;
  auto stream = http2_get(origin);
  EXPECT_EQ(stream.status, "400");
  EXPECT_EQ(stream.body, "upstream switched protocols, which HTTP/2 cannot carry");
}

// A body the upstream sends slowly reaches the client as it comes: each piece before the next is sent.
TEST_F(UpstreamExchangeTest, ASlowBodyIsPassedOnAsItComes) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    std::promise<void> first_piece_seen;
    auto seen = first_piece_seen.get_future();
    LoopbackServer origin([&](tcp::socket& socket) {
      std::string head;
      char data[4096];
      boost::system::error_code ec;
      while (head.find("\r\n\r\n") == std::string::npos && !ec)
        head.append(data, socket.read_some(asio::buffer(data), ec));
      asio::write(socket,
                  asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")), ec);
      // The rest only once the client has the first piece, or when the test has given up.
      seen.wait_for(kHangGuard);
      asio::write(socket, asio::buffer(std::string("4\r\nlast\r\n0\r\n\r\n")), ec);
      read_to_end(socket);
    });
    if (!http2) {
      tcp::socket socket = connect_proxy();
      asio::write(socket, asio::buffer("GET http://" + authority(origin) +
                                       "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      auto first = answer_of(socket, [](const std::string& bytes) { return bytes.find("first") != std::string::npos; });
      EXPECT_NE(first.end, asio::error::timed_out) << "the first piece was held back: " << first.bytes;
      first_piece_seen.set_value();
      auto rest = answer_of(socket);
      EXPECT_TRUE(rest.bytes.ends_with("last\r\n0\r\n\r\n")) << first.bytes + rest.bytes;
    } else {
      Http2TestClient client(ports_.http_port);
      auto id = client.request(
          {{":method", "GET"}, {":scheme", "http"}, {":authority", authority(origin)}, {":path", "/"}});
      EXPECT_TRUE(client.run_until([&] { return client.stream(id).body == "first"; }))
          << "the first piece was held back: " << client.stream(id).body;
      first_piece_seen.set_value();
      ASSERT_TRUE(client.run_until_ended(id));
      EXPECT_EQ(client.stream(id).body, "firstlast");
    }
  }
}

// Answer heads count against the process's total for heads in flight from either front end: past it, the client
// gets 503 while an ordinary answer is still passed on.
class UpstreamExchangeSmallBudgetTest : public UpstreamExchangeTest {
 protected:
  UpstreamExchangeSmallBudgetTest() : UpstreamExchangeTest(/*head_budget=*/1024 * 1024) {}
};

TEST_F(UpstreamExchangeSmallBudgetTest, AnAnswerHeadPastTheTotalGets503FromBothFrontEnds) {
  // A request head that never ends holds most of the total.
  tcp::socket holder = connect_proxy();
  std::string held = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; held.size() < 700 * 1024; ++i)
    held += "X-" + std::to_string(i) + ": " + std::string(50000, 'v') + "\r\n";
  asio::write(holder, asio::buffer(held));
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (context_.head_budget->in_use() < 700 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(context_.head_budget->in_use(), 700 * 1024u);

  std::string large = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (int i = 0; large.size() < 500 * 1024; ++i)
    large += "X-" + std::to_string(i) + ": " + std::string(50000, 'v') + "\r\n";
  LoopbackServer large_origin(answering(large + "\r\nok"));
  LoopbackServer small_origin(answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));

  auto answer = http1_get(large_origin);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer.bytes.substr(0, 200);
  EXPECT_TRUE(answer.bytes.ends_with(std::string(kHeadsBusyText))) << answer.bytes.substr(0, 300);
  auto stream = http2_get(large_origin);
  EXPECT_EQ(stream.status, "503");
  EXPECT_EQ(stream.body, kHeadsBusyText);

  EXPECT_TRUE(http1_get(small_origin).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(http2_get(small_origin).status, "200");
}

}  // namespace
}  // namespace sandbox::network
