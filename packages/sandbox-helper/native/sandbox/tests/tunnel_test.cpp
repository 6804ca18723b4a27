// The byte relay between two sockets, with every method the platform has: both run the same cases, so the
// kernel-side relay can never drift from the buffered one.
#include "network/tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace sandbox::network {

// The method's name in the names of the cases and in their messages.
void PrintTo(RelayMethod method, std::ostream* out) {
  *out << (method == RelayMethod::Spliced ? "Spliced" : "Buffered");
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Only there so that a relay that never ends fails the case instead of stalling the suite.
constexpr auto kHangGuard = std::chrono::seconds(60);

// More than a relay buffer, a splice pipe and the socket buffers together, so that the data crosses the
// relay in many pieces and both sides have to wait for each other.
constexpr std::size_t kLargeTransfer = 6 << 20;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string read_to_end(tcp::socket& socket) {
  std::string out;
  char data[65536];
  boost::system::error_code ec;
  while (!ec) out.append(data, socket.read_some(asio::buffer(data), ec));
  return out;
}

std::string method_name(const ::testing::TestParamInfo<RelayMethod>& info) {
  return ::testing::PrintToString(info.param);
}

// peer_a <-> relay_a == relay == relay_b <-> peer_b, the relay served by two I/O threads as the proxy's
// workers would serve it; the peers are plain blocking sockets of the test.
class RelayTest : public ::testing::TestWithParam<RelayMethod> {
 protected:
  void SetUp() override {
    connect_pair(peer_a_, relay_a_);
    connect_pair(peer_b_, relay_b_);
    for (tcp::socket* socket : {&relay_a_, &relay_b_}) socket->non_blocking(true);
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
  }

  void connect_pair(tcp::socket& outer, tcp::socket& inner) {
    tcp::acceptor acceptor(peers_io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    outer.connect(acceptor.local_endpoint());
    acceptor.accept(inner);
  }

  // The relay's outcome; closes the relay's sockets once it has ended, as its owners do.
  std::future<std::optional<std::string>> start_relay() {
    auto strand = asio::make_strand(io_);
    return asio::co_spawn(
        strand,
        [this]() -> asio::awaitable<std::optional<std::string>> {
          auto outcome = co_await relay_both_ways(relay_a_, relay_b_, GetParam());
          relay_a_.close();
          relay_b_.close();
          co_return outcome;
        },
        asio::use_future);
  }

  // Whether a peer's task ended; one that hangs is freed by shutting both peers down, so the case fails
  // rather than waits.
  template <typename T>
  bool ended(std::future<T>& task) {
    if (task.wait_for(kHangGuard) == std::future_status::ready) return true;
    boost::system::error_code ignored;
    peer_a_.shutdown(tcp::socket::shutdown_both, ignored);
    peer_b_.shutdown(tcp::socket::shutdown_both, ignored);
    task.wait();
    return false;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> workers_;
  asio::io_context peers_io_;
  tcp::socket peer_a_{peers_io_}, relay_a_{io_}, peer_b_{peers_io_}, relay_b_{io_};
};

TEST_P(RelayTest, CarriesBothWaysAndPassesEachHalfCloseOn) {
  const std::string from_a = random_bytes(kLargeTransfer, 1);
  const std::string from_b = random_bytes(kLargeTransfer + 12345, 2);
  auto relay = start_relay();
  // A sends everything and half-closes, then keeps reading: B's answer has to reach it after A's own end.
  auto a = std::async(std::launch::async, [&] {
    asio::write(peer_a_, asio::buffer(from_a));
    peer_a_.shutdown(tcp::socket::shutdown_send);
    return read_to_end(peer_a_);
  });
  // B's read ends only when A's half-close has been passed on.
  auto b = std::async(std::launch::async, [&] {
    std::string received = read_to_end(peer_b_);
    asio::write(peer_b_, asio::buffer(from_b));
    peer_b_.shutdown(tcp::socket::shutdown_send);
    return received;
  });
  ASSERT_TRUE(ended(a) && ended(b)) << "an end of stream was not passed on";
  std::string at_a = a.get(), at_b = b.get();
  EXPECT_TRUE(at_b == from_a) << "B received " << at_b.size() << " of " << from_a.size() << " bytes, or others";
  EXPECT_TRUE(at_a == from_b) << "A received " << at_a.size() << " of " << from_b.size() << " bytes, or others";
  ASSERT_EQ(relay.wait_for(kHangGuard), std::future_status::ready);
  auto outcome = relay.get();
  EXPECT_FALSE(outcome) << *outcome;
}

TEST_P(RelayTest, FailureOfOneDirectionEndsBoth) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine a lingering-zero close is not seen by the relay as a reset; checked natively";
#endif
  auto relay = start_relay();
  const std::string early = "before the reset";
  asio::write(peer_a_, asio::buffer(early));
  std::string at_b(early.size(), '\0');
  asio::read(peer_b_, asio::buffer(at_b));
  EXPECT_EQ(at_b, early);
  // B resets; A has not half-closed and stays quiet. The relay must not wait on A for ever.
  peer_b_.set_option(asio::socket_base::linger(true, 0));
  peer_b_.close();

  ASSERT_EQ(relay.wait_for(kHangGuard), std::future_status::ready) << "the relay went on after a failure";
  auto outcome = relay.get();
  ASSERT_TRUE(outcome) << "a reset ended the relay as if it were clean";
  EXPECT_NE(outcome->find("os error"), std::string::npos) << *outcome;
  read_to_end(peer_a_);  // A's connection is closed, not left open
}

#ifdef __linux__
INSTANTIATE_TEST_SUITE_P(Methods, RelayTest, ::testing::Values(RelayMethod::Buffered, RelayMethod::Spliced),
                         method_name);
#else
INSTANTIATE_TEST_SUITE_P(Methods, RelayTest, ::testing::Values(RelayMethod::Buffered), method_name);
#endif

}  // namespace
}  // namespace sandbox::network
