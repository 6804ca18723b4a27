// A blocking TCP server on a loopback address for tests and benchmarks: accepts connections one after the
// other on a thread of its own and hands each to `serve`, until it is destroyed.
//
//   common::testing::LoopbackServer echo([](tcp::socket& socket) { ... read and write on socket ... });
//   client.connect(echo.endpoint());
//
// Stopping safely is the part every hand-written copy had to get right: the accepting thread blocks in
// accept(), so the destructor raises the stop flag and then connects once itself to wake it; the woken thread
// sees the flag and returns without serving that connection. A connection being served when the destructor
// runs is served to its end first (the serve function returns when its peer closes or errs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace common::testing {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Serve = std::function<void(Socket&)>;

  // Listens on an ephemeral port of `address` (any 127.0.0.0/8 address) from construction on.
  explicit LoopbackServer(Serve serve, const char* address = "127.0.0.1")
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0)),
        serve_(std::move(serve)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    Socket poke(io_);
    boost::system::error_code ignored;
    poke.connect(endpoint(), ignored);
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::uint16_t port() const { return endpoint().port(); }

 private:
  void run() {
    for (;;) {
      Socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      serve_(socket);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const Serve serve_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace common::testing
