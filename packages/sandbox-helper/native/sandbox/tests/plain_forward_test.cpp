// The one plain-request sequence that both HTTP front ends carry, seen from an HTTP/1.1 client and from an
// HTTP/2 client alike: one table of requests and upstream behaviours through both, then what a client that
// ends its side is owed, and what an HTTP/2 stream that ends in order still delivers.
#include "network/plain_forward.h"

#include <gtest/gtest.h>

#include "http2_client.h"
#include "loopback_server.h"
#include "proxy_fixture.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace sandbox::network {
namespace {

using common::testing::LoopbackServer;

// The request head an origin received, up to its blank line; the rest of what it read stays in `rest`.
std::string read_head(tcp::socket& socket, std::string& rest) {
  boost::system::error_code ec;
  asio::read_until(socket, asio::dynamic_buffer(rest), "\r\n\r\n", ec);
  auto end = rest.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::string head = rest.substr(0, end + 4);
  rest.erase(0, end + 4);
  return head;
}

// Everything up to the peer's end; how it ended.
ReadResult drain(tcp::socket& socket, std::string already = {}) {
  ReadResult result = read_to_end(socket);
  result.bytes = already + result.bytes;
  return result;
}

// A request as both front ends send it: HTTP/1.1 as a request line and fields, HTTP/2 as pseudo-fields and
// fields. `target` is what the request line carries.
struct PlainRequest {
  std::string method;
  std::string target;     // absolute form, or "*"
  std::string authority;  // HTTP/2's :authority, and the Host field of "*"
  std::string path;       // HTTP/2's :path
  std::string body;
};

enum class FrontEnd : std::uint8_t { Http1, Http2 };

struct Answer {
  unsigned status = 0;
  std::string body;
};

class PlainForwardTest : public ProxyFixture {
 protected:
  void SetUp() override {
    lookup_.answers = {{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}}};
    start_proxy(policy_allowing({"allowed.test"}));
  }

  Answer send(FrontEnd front_end, const PlainRequest& request) {
    if (front_end == FrontEnd::Http1) {
      tcp::socket socket = connect_proxy();
      std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + request.authority + "\r\n";
      if (!request.body.empty()) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
      text += "\r\n" + request.body;
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(text), ec);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(socket, buffer, response, ec);
      if (ec) return {};
      return {response.result_int(), response.body()};
    }
    // Kept open until the next request: a client that closes at once would have the proxy's acknowledgements
    // of its upload answered with a reset, which drops what the proxy had not read yet.
    http2_client_ = std::make_unique<Http2TestClient>(ports_.http_port);
    Http2TestClient& client = *http2_client_;
    std::vector<HeaderField> fields = {
        {":method", request.method}, {":scheme", "http"}, {":authority", request.authority}, {":path", request.path}};
    if (!request.body.empty()) fields.push_back({"content-length", std::to_string(request.body.size())});
    auto body = request.body.empty() ? std::nullopt : std::optional<std::string>(request.body);
    auto id = client.request(fields, body);
    // Until the answer has ended and the upload has gone out whole.
    if (!client.run_until_ended(id)) return {};
    const auto& stream = client.stream(id);
    return {static_cast<unsigned>(std::stoul(stream.status.empty() ? "0" : stream.status)), stream.body};
  }

  std::unique_ptr<Http2TestClient> http2_client_;
};

// The same requests, from both front ends, to origins that answer each its own way: the same answers. An
// HTTP/2 client's upload outlives an answer that came before it (the client ends its stream itself), so the
// origin still receives all of it; an HTTP/1.1 connection ends with such an answer instead.
TEST_F(PlainForwardTest, PlainRequestsGoTheSameWayThroughBothFrontEnds) {
  std::promise<std::string> options_line;
  LoopbackServer options_origin([&](tcp::socket& socket) {
    std::string rest;
    std::string head = read_head(socket, rest);
    std::string line = head.substr(0, head.find("\r\n"));
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(answer), ec);
    drain(socket);
  });
  LoopbackServer closing_origin([](tcp::socket& socket) {
    std::string rest;
    read_head(socket, rest);
  });
  std::vector<std::size_t> early_received;  // per connection, what came after the head
  std::mutex early_mutex;
  std::condition_variable early_done;
  LoopbackServer early_origin([&](tcp::socket& socket) {
    std::string rest;
    read_head(socket, rest);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 413 Too Big\r\nContent-Length: 4\r\n\r\nbig!")), ec);
    auto body = drain(socket, rest);
    std::lock_guard<std::mutex> guard(early_mutex);
    early_received.push_back(body.bytes.size());
    early_done.notify_all();
  });
  auto closed_port = [] {
    asio::io_context io;
    tcp::acceptor acceptor(io, loopback(0));
    return acceptor.local_endpoint().port();
  }();
  auto authority = [](std::uint16_t port) { return "allowed.test:" + std::to_string(port); };
  const std::string upload(1 << 20, 'u');

  const struct {
    const char* name;
    PlainRequest request;
    unsigned status;
    std::string body;  // exactly, or as its start when `body_prefix`
    bool body_prefix = false;
  } cases[] = {
      {"options_for_the_server_as_a_whole",
       {"OPTIONS", "*", authority(options_origin.port()), "*", ""},
       200,
       "OPTIONS * HTTP/1.1"},
      {"origin_closes_before_answering",
       {"GET", "http://" + authority(closing_origin.port()) + "/", authority(closing_origin.port()), "/", ""},
       400,
       "connection closed before message completed"},
      {"origin_refuses_the_connection",
       {"GET", "http://" + authority(closed_port) + "/", authority(closed_port), "/", ""},
       400,
       "error trying to connect: ",
       true},
      {"origin_answers_before_the_body",
       {"POST", "http://" + authority(early_origin.port()) + "/", authority(early_origin.port()), "/", upload},
       413,
       "big!"},
  };
  for (FrontEnd front_end : {FrontEnd::Http1, FrontEnd::Http2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(front_end == FrontEnd::Http1 ? "HTTP/1.1 " : "HTTP/2 ") + c.name);
      Answer answer = send(front_end, c.request);
      EXPECT_EQ(answer.status, c.status);
      if (c.body_prefix) {
        EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
      } else {
        EXPECT_EQ(answer.body, c.body);
      }
    }
  }
  // The origin's second connection was the HTTP/2 client's.
  std::unique_lock<std::mutex> guard(early_mutex);
  ASSERT_TRUE(early_done.wait_for(guard, kHangGuard, [&] { return early_received.size() >= 2; }));
  EXPECT_EQ(early_received[1], upload.size()) << "the HTTP/2 client's upload after an early answer";
}

class QuietAfterEndTest : public PlainForwardTest {
 protected:
  void SetUp() override {
    quiet_after_client_end_ = std::chrono::milliseconds(300);
    PlainForwardTest::SetUp();
  }
};

// A client that ends its side after its request may still read the answer, and gets it while the upstream is
// working; but it looks just like one that has closed, so an upstream that stays silent after that end is
// given up (its connection ended) instead of holding both connections for ever.
TEST_F(QuietAfterEndTest, AClientThatEndsItsSideIsAnsweredOnlyWhileBytesMove) {
  // Reads the request and the end passed on after it, then says nothing and keeps its connection until the test
  // ends: only the proxy can end the exchange.
  std::promise<void> test_over;
  std::shared_future<void> over = test_over.get_future().share();
  LoopbackServer silent([&](tcp::socket& socket) {
    std::string rest;
    read_head(socket, rest);
    drain(socket, rest);
    over.wait();
  });
  LoopbackServer slow([](tcp::socket& socket) {
    std::string rest;
    read_head(socket, rest);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")), ec);
    // Each byte well within the limit of the one before: a live upstream, however slow.
    for (char c : std::string("0123456789")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      asio::write(socket, asio::buffer(&c, 1), ec);
    }
  });
  {
    tcp::socket client = connect_proxy();
    asio::write(client, asio::buffer("GET http://allowed.test:" + std::to_string(silent.port()) +
                                     "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    client.shutdown(tcp::socket::shutdown_send);
    auto answer = answer_of(client);
    test_over.set_value();
    EXPECT_EQ(answer.bytes, "") << "nothing is answered";
    EXPECT_NE(answer.end, asio::error::timed_out) << "the client's connection is still held";
  }
  {
    tcp::socket client = connect_proxy();
    asio::write(client, asio::buffer("GET http://allowed.test:" + std::to_string(slow.port()) +
                                     "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    client.shutdown(tcp::socket::shutdown_send);
    auto answer = answer_of(client);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << answer.bytes;
    EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\n0123456789")) << answer.bytes;
  }
}

}  // namespace
}  // namespace sandbox::network
