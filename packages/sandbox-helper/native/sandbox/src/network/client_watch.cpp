#include "network/client_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/tunnel.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Starts `operation` (given its completion token) so that either `stop` or the cancellation of the awaiting
// coroutine ends it.
template <class Operation>
auto stoppable(asio::cancellation_signal& stop, Operation operation)
    -> decltype(operation(asio::bind_cancellation_slot(stop.slot(), use_tuple))) {
  auto state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot own = state.slot();
  if (own.is_connected()) own.assign([&stop](asio::cancellation_type type) { stop.emit(type); });
  auto result = co_await operation(asio::bind_cancellation_slot(stop.slot(), use_tuple));
  if (own.is_connected()) own.clear();
  // The operation leaves its cancellation handler in the slot; a later stop must not reach a timer or socket
  // that has gone since.
  stop.slot().clear();
  co_return result;
}

bool cancelled(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

}  // namespace

asio::awaitable<std::optional<ClientEvent>> SocketClientEvents::next() {
  if (interrupted_) co_return std::nullopt;
  while (!looked_) {
    // Readiness first, then a peek of its own: a peek through the runtime that took the end of stream would
    // leave the runtime taking the socket for drained, so that a read after it waited for more that never
    // comes.
    auto [ec] = co_await stoppable(
        stop_, [&](auto token) { return socket_.async_wait(tcp::socket::wait_read, std::move(token)); });
    if (interrupted_ || cancelled(ec)) co_return std::nullopt;
    if (ec) co_return ClientEvent::Gone;
    char byte = 0;
    boost::system::error_code peek;
    socket_.non_blocking(true, peek);
    if (!peek) socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
    if (peek == asio::error::would_block || peek == asio::error::try_again) continue;
    looked_ = true;
    if (peek == asio::error::eof) {
      if (!ended_) {
        ended_ = true;
        co_return ClientEvent::Ended;
      }
    } else if (peek) {
      co_return ClientEvent::Gone;
    }
  }
  // Bytes ahead, or an end already told: a peek would only show them again, so only a reset is left to see.
  if (peer_has_reset(socket_)) co_return ClientEvent::Gone;
#ifdef __linux__
  // Linux raises the socket's error condition on a reset; Windows has no such condition to wait for without
  // reading, so there the watch lasts until it is interrupted.
  auto [ec] = co_await stoppable(
      stop_, [&](auto token) { return socket_.async_wait(tcp::socket::wait_error, std::move(token)); });
  if (interrupted_ || cancelled(ec)) co_return std::nullopt;
  if (ec || peer_has_reset(socket_)) co_return ClientEvent::Gone;
    // Woken by something else (urgent data): where that condition stays raised a second wait would end at once,
    // again and again, so only the end of the watch ends it now.
#endif
  asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
  co_await stoppable(stop_, [&](auto token) { return forever.async_wait(std::move(token)); });
  co_return std::nullopt;
}

void SocketClientEvents::interrupt() {
  interrupted_ = true;
  stop_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> ClientWatch::watch(const std::uint64_t* moved) {
  using namespace asio::experimental::awaitable_operators;
  stopped_ = false;
  events_.resume();
  // Each ends the other (stop_watching) when it ends for its own reason.
  co_await (follow_events() && quiet_after_end(moved));
}

asio::awaitable<void> ClientWatch::watch_then_cancel(const std::uint64_t* moved, asio::cancellation_signal& cancel,
                                                     const bool& done) {
  co_await watch(moved);
  // The work runs on this executor too: while it has not ended it waits in an operation, which the
  // cancellation ends.
  if (gone_ && !done) cancel.emit(asio::cancellation_type::terminal);
}

void ClientWatch::stop_watching() {
  stopped_ = true;
  events_.interrupt();
  wake_.notify();
  quiet_timer_.cancel();
}

asio::awaitable<void> ClientWatch::follow_events() {
  while (!stopped_) {
    auto event = co_await events_.next();
    if (!event) co_return;  // stopped
    if (*event == ClientEvent::Gone) {
      gone_ = true;
      stop_watching();
      co_return;
    }
    if (!ended_) {
      ended_ = true;
      ticket_->let_go();
      if (on_end_) on_end_();
      wake_.notify();
    }
  }
}

asio::awaitable<void> ClientWatch::quiet_after_end(const std::uint64_t* moved) {
  while (!ended_ && !stopped_) co_await wake_.wait();
  std::uint64_t last = moved ? *moved : 0;
  while (!stopped_) {
    quiet_timer_.expires_after(quiet_after_end_);
    auto [ec] = co_await quiet_timer_.async_wait(use_tuple);
    if (stopped_ || cancelled(ec)) co_return;
    std::uint64_t now = moved ? *moved : 0;
    if (now == last) {
      gone_ = true;
      stop_watching();
      co_return;
    }
    last = now;
  }
}

asio::awaitable<bool> ClientWatch::until_gone(const std::uint64_t* moved) {
  co_await watch(moved);
  co_return gone_;
}

}  // namespace sandbox::network
