#include "network/socks.h"

#include <chrono>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox::network {

namespace {
// A failing accept (descriptor exhaustion, say) would otherwise spin a worker at full speed.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
}  // namespace

boost::asio::awaitable<void> run_socks5_accept_loop(boost::asio::ip::tcp::acceptor acceptor, ProxyContext context) {
  (void)context;
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      std::cerr << "sandbox: SOCKS5 accept error: " << io_error_text(ec) << "\n";
      boost::asio::steady_timer pause(acceptor.get_executor(), kAcceptErrorPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

}  // namespace sandbox::network
