// What a request's handling learns of its client while it waits on something else: the destination's lookup,
// the connection to it, the upstream's answer. A client that leaves is served no further and its work is
// cancelled (a waiting lookup leaves the waiting room); one that only ends its side may still read its answer,
// but from then on the handling goes on only while bytes move between the proxy and the upstream.
//
//   SocketClientEvents events(client_socket);     // HTTP/1.1 and SOCKS5; an HTTP/2 stream has its own
//   ClientWatch watch(events, context.quiet_after_client_end, client_socket.get_executor());
//   auto admission = co_await watch.during(admit(context, request, watch.gone_flag(), watch.lookup_ticket()));
//   if (!admission) co_return;                    // gone, or quiet too long after its end
//
// Why one: every front end must treat a client that leaves, or half-closes, the same way. When each watched in
// its own way, a lookup whose client had gone kept its place for everyone, and a request whose client had
// closed after it waited on a silent upstream for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/lookup_pool.h"
#include "network/wake_signal.h"

namespace sandbox::network {

enum class ClientEvent : std::uint8_t {
  Ended,  // the client has ended its side (a half-close): it may still read its answer
  Gone,   // it has left (a reset, a stream reset, its connection closed): nothing more reaches it
};

// Where a front end's events come from.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // The client's next event, while nothing is read from it: Ended at most once, then only Gone. Nothing once
  // interrupted.
  virtual boost::asio::awaitable<std::optional<ClientEvent>> next() = 0;
  // Ends the wait of next(), now or the next time it waits, until resume().
  virtual void interrupt() = 0;
  virtual void resume() = 0;
  // A flag that is set the moment the client has gone, where the front end keeps one: work that looks after
  // a wait then sees a leaving that came in the same read as its request, before next() could tell it.
  virtual const bool* gone_flag() const { return nullptr; }
};

// The events of a client on a TCP connection of its own (HTTP/1.1, SOCKS5), seen without reading what it
// sends: bytes it sent ahead (a body, a pipelined request) stay where they are. Its end of stream is seen by a
// peek while nothing is ahead of it; a reset by the socket's error condition (Linux) or by a peek.
class SocketClientEvents final : public ClientEvents {
 public:
  explicit SocketClientEvents(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<std::optional<ClientEvent>> next() override;
  void interrupt() override;
  void resume() override { interrupted_ = false; }
  // Bytes that were ahead have been read since (a request body): the next look can see the end behind them.
  void look_again() { looked_ = false; }
  // Whether the client has ended its side, as far as a look has seen.
  bool ended() const { return ended_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::cancellation_signal stop_;  // ends the wait under way
  bool interrupted_ = false;
  bool looked_ = false;  // a peek has seen bytes ahead, or the end: only a reset is left to see
  bool ended_ = false;
};

// Why the waits here end each other by hand (stop_watching, finish) and are awaited together to their ends,
// never as "the first of": when one of a group of waits ended, the runtime cancelled the others, and it could
// lose a cancellation that came while a group was starting, or deliver one to a wait that had just ended, in
// memory that was gone. Only the work of during() is cancelled by the runtime, and only while it still runs.
class ClientWatch {
 public:
  ClientWatch(ClientEvents& events, std::chrono::milliseconds quiet_after_end, boost::asio::any_io_executor executor)
      : events_(events), quiet_after_end_(quiet_after_end), wake_(executor), quiet_timer_(std::move(executor)) {}

  // Called once when the client ends its side.
  void on_end(std::function<void()> handler) { on_end_ = std::move(handler); }

  // Awaits `work` while watching the client: nothing once the client has gone, or has stayed quiet for the
  // limit after its end, and `work` is cancelled then. `moved` counts the bytes the work moves (none: the
  // limit runs from the client's end).
  template <class T>
  boost::asio::awaitable<std::optional<T>> during(boost::asio::awaitable<T> work,
                                                  const std::uint64_t* moved = nullptr) {
    using namespace boost::asio::experimental::awaitable_operators;
    Work<T> running;
    // The watch starts first: a reset that is already there is seen before the work can end.
    co_await (watch_then_cancel(moved, running.cancel, running.done) && run(std::move(work), running));
    if (gone()) co_return std::nullopt;
    co_return std::move(running.outcome);
  }

  // Watches until the client has gone or stayed quiet for the limit after its end (true), or until
  // stop_watching (false); what `moved` counts keeps it going.
  boost::asio::awaitable<bool> until_gone(const std::uint64_t* moved);
  // Ends the watch under way, if any.
  void stop_watching();

  // Set once the client has gone (or stayed quiet too long), for work that can look after a wait.
  const bool* gone_flag() const {
    const bool* own = events_.gone_flag();
    return own ? own : &gone_;
  }
  bool gone() const { return gone_ || *gone_flag(); }
  bool ended() const { return ended_; }
  // For the request's lookup: once the client has ended its side, the lookup no longer keeps a place that
  // others wait for (a client that closes after its request looks just the same).
  const std::shared_ptr<LookupTicket>& lookup_ticket() const { return ticket_; }

 private:
  template <class T>
  struct Work {
    std::optional<T> outcome;
    boost::asio::cancellation_signal cancel;
    bool done = false;  // it has ended: nothing may cancel it any more
  };

  // The work as a task of its own, which `running.cancel` can end; then the watch ends.
  template <class T>
  boost::asio::awaitable<void> run(boost::asio::awaitable<T> work, Work<T>& running) {
    auto task = [](boost::asio::awaitable<T> w, Work<T>& r) -> boost::asio::awaitable<void> {
      r.outcome = co_await std::move(w);
      r.done = true;
    };
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::co_spawn(
        executor, task(std::move(work), running),
        boost::asio::bind_cancellation_slot(running.cancel.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    running.done = true;
    running.cancel.slot().clear();
    stop_watching();
  }

  // The watch; once the client has gone, the work, unless it has ended.
  boost::asio::awaitable<void> watch_then_cancel(const std::uint64_t* moved, boost::asio::cancellation_signal& cancel,
                                                 const bool& done);

  boost::asio::awaitable<void> watch(const std::uint64_t* moved);
  // Until the client has gone (setting gone_), or until stopped.
  boost::asio::awaitable<void> follow_events();
  // After the client's end, until `moved` has stood still for the limit (setting gone_), or until stopped.
  boost::asio::awaitable<void> quiet_after_end(const std::uint64_t* moved);

  ClientEvents& events_;
  std::chrono::milliseconds quiet_after_end_;
  std::function<void()> on_end_;
  std::shared_ptr<LookupTicket> ticket_ = std::make_shared<LookupTicket>();
  WakeSignal wake_;  // the client's end, or the watch's stop
  boost::asio::steady_timer quiet_timer_;
  bool stopped_ = false;
  bool ended_ = false;
  bool gone_ = false;
};

}  // namespace sandbox::network
