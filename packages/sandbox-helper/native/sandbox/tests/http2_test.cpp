// What the HTTP/2 front end holds of memory for clients that hold it: streams whose client grants no window keep
// their download pieces within the process's total while an ordinary request is still served whole, and an
// idle connection keeps no read buffer or write batch of its own.
#include "network/http2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http2_client.h"
#include "loopback_server.h"
#include "network/download_budget.h"
#include "proxy_fixture.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#define TOVEL_HEAP_IN_USE 1
#endif

namespace sandbox::network {
namespace {

using common::testing::LoopbackServer;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A full download piece of a stream (network/http2.cpp), for the state in which no stream may start one more.
constexpr std::size_t kFullPiece = 256 * 1024;
constexpr std::size_t kSmallTotal = 2 * 1024 * 1024;
constexpr int kStalledConnections = 3;
constexpr int kStalledStreams = 16;

// An upstream, or a CONNECT target, that sends from the moment it accepts a connection until the proxy closes
// it: the head of an answer whose body is a terabyte long, then the body, on all its connections at once.
class EndlessSource {
 public:
  EndlessSource() : acceptor_(io_, loopback(0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EndlessSource() {
    io_.stop();
    thread_.join();
  }
  EndlessSource(const EndlessSource&) = delete;
  EndlessSource& operator=(const EndlessSource&) = delete;

  std::string authority() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, send(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> send(tcp::socket socket) {
    static const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
    static const std::string block(64 * 1024, 'x');
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
    while (!ec) std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(block), use_tuple);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The most the process's total for download pieces held while it runs, looked at as often as the thread gets.
class InUseSampler {
 public:
  explicit InUseSampler(const DownloadBudget& budget)
      : thread_([this, &budget] {
          while (!stop_) {
            most_ = std::max(most_.load(), budget.in_use());
            std::this_thread::yield();
          }
        }) {}
  ~InUseSampler() { stop(); }
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

// Bytes of a period that is no power of two (251), so that a byte lost, doubled or moved shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 251 % 26);
  return bytes;
}

// Whether `bytes`, HTTP/2 frames from their start, hold a frame of `type` whose ACK flag is `ack`.
bool has_frame(std::string_view bytes, std::uint8_t type, bool ack) {
  while (bytes.size() >= 9) {
    std::size_t length = (std::uint8_t(bytes[0]) << 16) | (std::uint8_t(bytes[1]) << 8) | std::uint8_t(bytes[2]);
    if (std::uint8_t(bytes[3]) == type && ((std::uint8_t(bytes[4]) & 1) != 0) == ack) return true;
    if (bytes.size() < 9 + length) return false;
    bytes.remove_prefix(9 + length);
  }
  return false;
}

class Http2MemoryTest : public ProxyFixture {
 protected:
  void SetUp() override {
    lookup_.answers = {{"127.0.0.1", {IpAddress::v4({127, 0, 0, 1})}}};
    start_proxy(policy_allowing({"127.0.0.1"}), LookupLimits{}, kHeadBytesInFlightLimit, kSmallTotal);
  }

  // An HTTP/2 connection that has sent the preface and its (empty) SETTINGS, had the proxy's acknowledged both
  // ways, and had a PING answered: the proxy has done all it does for a connection that then stays idle.
  bool open_idle(std::vector<tcp::socket>& into) {
    constexpr std::uint8_t kSettings = 4, kPing = 6;
    tcp::socket socket = connect_proxy();
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\4\0\0\0\0\0", 9);
    asio::write(socket, asio::buffer(preface));
    auto settings = answer_of(socket, [](const std::string& bytes) {
      return has_frame(bytes, kSettings, false) && has_frame(bytes, kSettings, true);
    });
    if (settings.end) return false;
    std::string ack_and_ping = std::string("\0\0\0\4\1\0\0\0\0", 9) + std::string("\0\0\x08\6\0\0\0\0\0", 9) +
                               std::string(8, 'p');
    asio::write(socket, asio::buffer(ack_and_ping));
    auto pong = answer_of(socket, [](const std::string& bytes) { return has_frame(bytes, kPing, true); });
    if (pong.end) return false;
    into.push_back(std::move(socket));
    return true;
  }
};

// Streams whose client grants no window, to an upstream or a target that sends without end: their pieces come
// to hold all of a small total, and never more than it and one allowance per stream; an ordinary request on a
// connection of its own is meanwhile answered whole, through its allowance; and all goes back when the
// stalled connections close.
TEST_F(Http2MemoryTest, StalledStreamsKeepTheirPiecesWithinTheTotalAndOrdinaryRequestsGoOn) {
  const std::string body = patterned(1024 * 1024);
  LoopbackServer origin([&](tcp::socket& socket) {
    std::string head;
    char data[4096];
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos && !ec)
      head.append(data, socket.read_some(asio::buffer(data), ec));
    asio::write(socket,
                asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
                ec);
    read_to_end(socket);
  });
  const std::size_t bound = kSmallTotal + (kStalledConnections * kStalledStreams + 1) * kDownloadAllowance;
  const auto& budget = *context_.download_budget;
  const struct {
    const char* name;
    bool connect;
  } cases[] = {{"plain_answers", false}, {"connect_downlinks", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessSource source;
    std::vector<HeaderField> fields = {
        {":method", "GET"}, {":scheme", "http"}, {":authority", source.authority()}, {":path", "/"}};
    if (c.connect) fields = {{":method", "CONNECT"}, {":authority", source.authority()}};
    InUseSampler sampler(budget);
    std::vector<std::unique_ptr<Http2TestClient>> stalled;
    for (int i = 0; i < kStalledConnections; ++i) {
      auto client = std::make_unique<Http2TestClient>(
          ports_.http_port, std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
      std::vector<std::int32_t> ids;
      for (int j = 0; j < kStalledStreams; ++j) ids.push_back(client->request(fields));
      ASSERT_TRUE(client->run_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return client->stream(id).status == "200"; });
      })) << "not every stream was answered";
      stalled.push_back(std::move(client));
    }
    ASSERT_TRUE(eventually([&] { return budget.in_use() + kFullPiece > kSmallTotal; }))
        << "the stalled streams hold only " << budget.in_use() << " bytes of the total";

    Http2TestClient ordinary(ports_.http_port);
    auto id = ordinary.request({{":method", "GET"},
                                {":scheme", "http"},
                                {":authority", "127.0.0.1:" + std::to_string(origin.port())},
                                {":path", "/"}});
    ASSERT_TRUE(ordinary.run_until_ended(id)) << "the ordinary request was not answered";
    EXPECT_EQ(ordinary.stream(id).status, "200");
    EXPECT_FALSE(ordinary.stream(id).reset);
    EXPECT_TRUE(ordinary.stream(id).body == body) << ordinary.stream(id).body.size() << " bytes of " << body.size();
    EXPECT_LE(sampler.stop(), bound);

    stalled.clear();
    EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use() << " bytes still held";
  }
}

// What an idle connection holds of the heap, measured over many: its session and itself, but neither a read
// buffer nor a write batch (each 256 KiB). Memory, not time: each connection is settled (its SETTINGS
// exchanged, a PING answered) before the heap is measured.
TEST_F(Http2MemoryTest, AnIdleConnectionHoldsAtMost32KiB) {
#ifndef TOVEL_HEAP_IN_USE
  GTEST_SKIP() << "measured with glibc's mallinfo2, without a sanitizer's allocator";
#else
  constexpr int kIdle = 512;
  auto heap_in_use = [] {
    struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
  };
  std::vector<tcp::socket> warm, idle;
  idle.reserve(kIdle);
  // The threads' read buffers and the allocators' first blocks, made once, are not the connections'.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(open_idle(warm));
  long long before = heap_in_use();
  for (int i = 0; i < kIdle; ++i) ASSERT_TRUE(open_idle(idle)) << "connection " << i;
  // The test's own side of each connection (a socket) is in it too: a few hundred bytes.
  long long per_connection = (heap_in_use() - before) / kIdle;
  EXPECT_LE(per_connection, 32 * 1024);
  RecordProperty("heap_bytes_per_idle_connection", static_cast<int>(per_connection));
#endif
}

}  // namespace
}  // namespace sandbox::network
