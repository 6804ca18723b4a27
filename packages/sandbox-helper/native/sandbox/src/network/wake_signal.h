// A wake-up between coroutines of one connection: the waiter checks its condition, then waits; a notifier
// ends the wait.
//
//   while (!ready) co_await signal.wait();      // the waiter
//   ready = true; signal.notify();              // the notifier, on the same executor
//
// Why a timer: the connection's executor (a strand, or a context run by one thread) runs one handler at a
// time, so no notification falls between the check and the wait, and a timer that never expires is the
// runtime's cheapest wait that another handler can end. One waiter at a time.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox::network {

class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
  boost::asio::awaitable<void> wait() {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // As wait(), but for `limit` at most: true when notified (or cancelled), false when the limit passed.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec == boost::asio::error::operation_aborted;
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace sandbox::network
