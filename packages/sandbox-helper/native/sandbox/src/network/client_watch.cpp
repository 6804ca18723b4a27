#include "network/client_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/tunnel.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::optional<ClientEvent>> SocketClientEvents::next() {
  if (!looked_) {
    char byte = 0;
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, use_tuple);
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    looked_ = true;
    if (ec == asio::error::eof) {
      if (!ended_) {
        ended_ = true;
        co_return ClientEvent::Ended;
      }
    } else if (ec) {
      co_return ClientEvent::Gone;
    }
  }
  // Bytes ahead, or an end already told: a peek would only show them again, so only a reset is left to see.
  if (peer_has_reset(socket_)) co_return ClientEvent::Gone;
#ifdef __linux__
  // Linux raises the socket's error condition on a reset; Windows has no such condition to wait for without
  // reading, so there the watch lasts until it is cancelled.
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_error, use_tuple);
  if (ec == asio::error::operation_aborted) co_return std::nullopt;
  if (ec || peer_has_reset(socket_)) co_return ClientEvent::Gone;
    // Woken by something else (urgent data): where that condition stays raised a second wait would end at once,
    // again and again, so only the end of the watch ends it now.
#endif
  asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
  co_return std::nullopt;
}

asio::awaitable<bool> until_quiet(const std::uint64_t* moved, std::chrono::milliseconds quiet) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t last = moved ? *moved : 0;
  for (;;) {
    timer.expires_after(quiet);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return false;
    std::uint64_t now = moved ? *moved : 0;
    if (now == last) co_return true;
    last = now;
  }
}

asio::awaitable<void> ClientWatch::watch(const std::uint64_t* moved) {
  using namespace asio::experimental::awaitable_operators;
  while (!ended_) {
    auto event = co_await events_.next();
    if (!event) co_return;  // cancelled
    if (*event == ClientEvent::Gone) {
      gone_ = true;
      co_return;
    }
    ended_ = true;
    if (on_end_) on_end_();
  }
  // After its end the client may still leave; and the handling goes on only while bytes move.
  auto result = co_await (events_.next() || until_quiet(moved, quiet_after_end_));
  bool cancelled = result.index() == 0 ? !std::get<0>(result) : !std::get<1>(result);
  if (!cancelled) gone_ = true;
}

asio::awaitable<bool> ClientWatch::until_gone(const std::uint64_t* moved) {
  co_await watch(moved);
  co_return gone_;
}

}  // namespace sandbox::network
