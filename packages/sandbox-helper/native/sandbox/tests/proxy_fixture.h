// The proxy served in-process on loopback, as the tests of its front ends start it: the test's policy, names
// answered from a table (never by a name server), both listeners on a context run by two threads of its own,
// and the decision log in a scratch folder.
//
//   class PlainTest : public ProxyFixture {
//     void SetUp() override {
//       lookup_.answers = {{"allowed.test", {IpAddress::v4({127, 0, 0, 1})}}};
//       start_proxy(policy_allowing({"allowed.test"}));
//     }
//   };
//   tcp::socket socket = connect_proxy();          // the HTTP listener; connect_to(ports_.socks_port) for SOCKS5
//   EXPECT_EQ(decision_log_lines().size(), 1u);
//
// Why one fixture: every copy of this set-up had to end in the same order (lookups let go, threads joined, the
// pool of lookups gone before the context whose requests wait on it), and the copies came apart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fake_lookup.h"
#include "network/download_budget.h"
#include "network/head_budget.h"
#include "network/lookup_pool.h"
#include "network/proxy.h"
#include "scratch_dir.h"

namespace sandbox::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

inline tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Only there so that a proxy that never answers fails the case instead of stalling the suite.
inline constexpr auto kHangGuard = std::chrono::seconds(20);

// Everything until the peer's end, and how it ended (eof, or a reset).
struct ReadResult {
  std::string bytes;
  boost::system::error_code end;
};

// Blocking, for the servers of a test.
inline ReadResult read_to_end(tcp::socket& socket) {
  ReadResult result;
  char data[65536];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(data), result.end);
    result.bytes.append(data, n);
    if (result.end) return result;
  }
}

// Whether an abortive close reaches the peer as a reset on this system (under Wine it ends orderly).
inline bool resets_reach_the_peer() {
  asio::io_context io;
  tcp::acceptor acceptor(io, loopback(0));
  tcp::socket closing(io), peer(io);
  closing.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  closing.set_option(tcp::socket::linger(true, 0));
  closing.close();
  char byte = 0;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::connection_reset;
}

// A policy that allows `allow` and denies `deny`, the default left as it is.
inline ValidatedPolicy policy_allowing(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  ValidatedPolicy policy;
  policy.allow = std::move(allow);
  policy.deny = std::move(deny);
  return policy;
}

class ProxyFixture : public ::testing::Test {
 protected:
  static constexpr int kIoThreads = 2;

  // The context of a proxy for `policy`, its decision log written to the scratch folder; `lookup_` must hold the
  // names the test uses by then. The process's total for heads in flight is `head_budget`, for HTTP/2 download
  // pieces `download_budget`.
  void make_context(ValidatedPolicy policy, LookupLimits limits = {}, std::size_t head_budget = kHeadBytesInFlightLimit,
                    std::size_t download_budget = kDownloadBytesInFlightLimit) {
    lookups_.emplace(lookup_, limits);
    policy.logging.decision_log_path = (dir_.path() / "decisions.log").string();
    auto context = make_proxy_context(policy, *lookups_);
    ASSERT_TRUE(context) << context.error().message();
    context_ = *context;
    context_.head_budget = std::make_shared<HeadBudget>(head_budget);
    context_.quiet_after_client_end = quiet_after_client_end_;
    context_.download_budget = std::make_shared<DownloadBudget>(download_budget);
  }

  // The same context, and both listeners serving it.
  void start_proxy(ValidatedPolicy policy, LookupLimits limits = {}, std::size_t head_budget = kHeadBytesInFlightLimit,
                   std::size_t download_budget = kDownloadBytesInFlightLimit) {
    make_context(std::move(policy), limits, head_budget, download_budget);
    if (HasFatalFailure()) return;
    for (int i = 0; i < kIoThreads; ++i) workers_.emplace_back([this] { io_->run(); });
    auto ports = start_proxy_listeners(*io_, context_);
    ASSERT_TRUE(ports) << ports.error().message();
    ports_ = *ports;
  }

  // Held lookups are let go, the threads joined, then the lookup pool and the context end, in that order: the
  // pool before the context whose requests may still wait on it, and the context before the servers of the
  // test, which would otherwise wait for the proxy's side of their connections.
  void TearDown() override {
    lookup_.release();
    work_.reset();
    io_->stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
    lookups_.reset();
    io_.reset();
  }

  tcp::socket connect_to(std::uint16_t port) {
    tcp::socket socket(client_io_);
    socket.connect(loopback(port));
    return socket;
  }
  tcp::socket connect_proxy() { return connect_to(ports_.http_port); }

  // Everything the proxy sends on `socket` (of client_io_) until it ends the connection, or until `enough`
  // holds for what has come; a proxy that has done neither within kHangGuard has the connection closed, and the
  // end is timed_out.
  ReadResult answer_of(tcp::socket& socket, const std::function<bool(const std::string&)>& enough = {}) {
    ReadResult result;
    char data[65536];
    bool ended = false;
    std::function<void()> read_on = [&] {
      socket.async_read_some(asio::buffer(data), [&](boost::system::error_code ec, std::size_t n) {
        result.bytes.append(data, n);
        if (!ec && !(enough && enough(result.bytes))) return read_on();
        result.end = ec;
        ended = true;
      });
    };
    read_on();
    client_io_.restart();
    client_io_.run_for(kHangGuard);
    if (!ended) {
      socket.close();
      client_io_.restart();
      client_io_.run();
      result.end = asio::error::timed_out;
    }
    return result;
  }

  // Whether `condition` comes to hold, as the proxy's threads go on; false once kHangGuard has passed.
  template <class Condition>
  static bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::vector<std::string> decision_log_lines() const {
    std::ifstream in(dir_.path() / "decisions.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  common::testing::ScratchDir dir_;
  FakeLookup lookup_;
  std::optional<asio::io_context> io_{std::in_place};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(*io_);
  std::optional<LookupPool> lookups_;
  std::vector<std::thread> workers_;
  ProxyContext context_;
  // How long an exchange may stand still after its client's end; a test that waits for it sets a short one.
  std::chrono::milliseconds quiet_after_client_end_ = kQuietAfterClientEnd;
  BoundPorts ports_;
  asio::io_context client_io_;
};

}  // namespace sandbox::network
