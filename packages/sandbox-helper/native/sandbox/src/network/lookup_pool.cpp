#include "network/lookup_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox::network {
namespace {

namespace asio = boost::asio;

class Requester;
struct Flight;
// A flight's requesters; each knows its own place among them, so that one leaves in constant time however many
// requests wait on one name.
using Requesters = std::list<std::shared_ptr<Requester>>;

// One request's lookup: where it stands in the pool, and its awaiting side, answered from whichever thread
// comes first: a thread of the pool with what was found, the pool with Busy, or the awaiting coroutine's
// cancellation with GivenUp.
class Requester {
 public:
  Requester(std::shared_ptr<LookupShare> share, std::string host, std::uint16_t port)
      : share(std::move(share)), host(std::move(host)), port(port) {}
  virtual ~Requester() = default;
  // Only the first call counts; the answer reaches the awaiting coroutine on its own executor.
  virtual void answer(LookupAnswer answer) = 0;

  const std::shared_ptr<LookupShare> share;
  const std::string host;
  const std::uint16_t port;
  // Guarded by the pool's mutex (set before the pool sees the requester):
  bool claims = true;              // wants a place; false once let go
  bool waiting = false;            // in its share's waiting room
  Flight* flight = nullptr;        // the lookup in flight that answers it
  Requesters::iterator in_flight;  // its place among the flight's requesters, while `flight` is set
  std::uint64_t arrival = 0;       // when it entered the waiting room, in the pool's count
};

template <class Handler>
class WaiterFor final : public Requester, public std::enable_shared_from_this<WaiterFor<Handler>> {
 public:
  WaiterFor(Handler handler, std::shared_ptr<LookupShare> share, std::string host, std::uint16_t port)
      : Requester(std::move(share), std::move(host), port),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  // Until the answer: a terminal cancellation of the wait calls `on_cancel`.
  template <class OnCancel>
  void watch_cancellation(OnCancel on_cancel) {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (!slot_.is_connected()) return;
    slot_.assign([on_cancel](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) on_cancel();
    });
  }

  void answer(LookupAnswer answer) override {
    if (answered_.exchange(true)) return;
    // Always posted: the cancellation handler that may be calling this must have returned before the slot
    // that holds it is cleared, and the slot belongs to the coroutine's executor.
    auto executor = work_.get_executor();
    asio::post(executor, [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      auto handler = std::move(self->handler_);
      self->work_.reset();
      std::move(handler)(std::move(answer));
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  asio::cancellation_slot slot_;
  std::atomic<bool> answered_{false};
};

using FlightKey = std::pair<std::string, std::uint16_t>;

// The requests of one connection that still want a flight.
struct Claim {
  std::shared_ptr<LookupShare> share;
  std::size_t requests = 0;
};

// One lookup on the resolver, answering every requester of its (host, port).
struct Flight {
  FlightKey key;
  Requesters requesters;
  // The connections that still want it: nobody does when it is empty.
  std::map<const LookupShare*, Claim> claims;
  // The connection whose wanted place it holds, always one that claims it while anyone does; none once
  // abandoned.
  std::shared_ptr<LookupShare> holder;

  void add_claim(const std::shared_ptr<LookupShare>& share) {
    Claim& claim = claims[share.get()];
    claim.share = share;
    ++claim.requests;
  }
  void drop_claim(const std::shared_ptr<LookupShare>& share) {
    auto it = claims.find(share.get());
    if (it != claims.end() && --it->second.requests == 0) claims.erase(it);
  }
};

// A thread of the pool, as the pool keeps it to join it.
struct Worker {
  std::unique_ptr<LookupThread> thread;
};

// Answers decided under the pool's mutex and given after it is let go: an answer posts to an executor, and a
// requester dropped there may end a coroutine.
using Answers = std::vector<std::pair<std::shared_ptr<Requester>, LookupAnswer>>;

LookupAnswer busy() { return {{}, LookupAnswer::Outcome::Busy}; }

void deliver(Answers& answers) {
  for (auto& [requester, answer] : answers) requester->answer(std::move(answer));
  answers.clear();
}

}  // namespace

class LookupShare {
 public:
  // Guarded by the pool's mutex.
  std::size_t in_flight = 0;  // wanted places held
  std::deque<std::shared_ptr<Requester>> waiting;
  std::optional<std::list<LookupShare*>::iterator> turn;  // its place in the pool's turns while it waits
};

struct LookupPool::State {
  State(const HostLookup& lookup, LookupLimits limits, LookupThreadStarter start_thread)
      : lookup(lookup), limits(limits), start_thread(std::move(start_thread)) {}

  const HostLookup& lookup;
  const LookupLimits limits;
  const LookupThreadStarter start_thread;

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by `mutex`:
  std::size_t wanted = 0;     // flights holding a wanted place
  std::size_t abandoned = 0;  // flights without one
  std::size_t waiting = 0;
  std::uint64_t arrivals = 0;
  std::map<FlightKey, std::unique_ptr<Flight>> flights;
  // The connections with lookups waiting, in the order of their turns.
  std::list<LookupShare*> turns;
  // Flights started and not yet taken by a thread; never more than the threads that will take them soon.
  std::deque<Flight*> started;
  std::list<Worker> workers;
  std::list<Worker> retired;  // ended after idling, to be joined
  std::size_t idle_threads = 0;
  bool stopping = false;

  // Each of these takes the mutex and gives the answers it decided after letting it go.
  void submit(const std::shared_ptr<Requester>& requester) {
    Answers answers;
    {
      std::lock_guard<std::mutex> guard(mutex);
      place(requester, answers);
    }
    deliver(answers);
  }

  void give_up(const std::shared_ptr<Requester>& requester) {
    Answers answers;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (requester->waiting) {
        leave_room(*requester);
      } else if (Flight* flight = requester->flight) {
        flight->requesters.erase(requester->in_flight);
        requester->flight = nullptr;
        if (requester->claims) flight->drop_claim(requester->share);
        settle(*flight);
        start_waiting(answers);
      }
    }
    deliver(answers);
  }

  void let_go(const std::shared_ptr<Requester>& requester) {
    Answers answers;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!requester->claims) return;
      requester->claims = false;  // one not asked for yet never waits when it is
      if (requester->waiting) {
        leave_room(*requester);
        answers.emplace_back(requester, busy());
      } else if (Flight* flight = requester->flight) {
        flight->drop_claim(requester->share);
        settle(*flight);
        start_waiting(answers);
      }
    }
    deliver(answers);
  }

  // Under the lock: joins the flight of its name, starts, waits or is refused.
  void place(const std::shared_ptr<Requester>& requester, Answers& answers) {
    if (stopping) {
      answers.emplace_back(requester, busy());
      return;
    }
    LookupShare& share = *requester->share;
    const bool in_flight = flights.contains(FlightKey(requester->host, requester->port));
    if (in_flight ||
        (wanted < limits.in_flight && share.in_flight < limits.in_flight_per_connection && share.waiting.empty())) {
      if (!start(requester)) answers.emplace_back(requester, busy());
      start_waiting(answers);  // a flight that nobody claims may have given its place back
      return;
    }
    if (!requester->claims || share.waiting.size() >= limits.waiting_per_connection) {
      answers.emplace_back(requester, busy());
      return;
    }
    if (waiting >= limits.waiting) {
      // The room is full: a connection that would then have fewer waiting than the one with the most takes
      // the place of that one's newest, so that no crowd of connections can keep another out. A connection
      // no smaller is refused itself.
      LookupShare* largest = largest_waiting();
      if (!largest || share.waiting.size() + 1 >= largest->waiting.size()) {
        answers.emplace_back(requester, busy());
        return;
      }
      std::shared_ptr<Requester> newest = largest->waiting.back();
      leave_room(*newest);
      answers.emplace_back(std::move(newest), busy());
    }
    requester->waiting = true;
    requester->arrival = ++arrivals;
    share.waiting.push_back(requester);
    ++waiting;
    if (!share.turn) share.turn = turns.insert(turns.end(), &share);
  }

  // Under the lock: the connection with the most lookups waiting; among equals, the one whose newest came
  // last. Only connections with lookups waiting stand in the turns.
  LookupShare* largest_waiting() const {
    LookupShare* largest = nullptr;
    for (LookupShare* share : turns) {
      if (!largest || share->waiting.size() > largest->waiting.size() ||
          (share->waiting.size() == largest->waiting.size() &&
           share->waiting.back()->arrival > largest->waiting.back()->arrival)) {
        largest = share;
      }
    }
    return largest;
  }

  // Under the lock; the caller holds `requester` (the room may hold its last reference).
  void leave_room(Requester& requester) {
    LookupShare& share = *requester.share;
    auto it = std::find_if(share.waiting.begin(), share.waiting.end(),
                           [&](const std::shared_ptr<Requester>& r) { return r.get() == &requester; });
    if (it == share.waiting.end()) return;
    share.waiting.erase(it);
    --waiting;
    requester.waiting = false;
    if (share.waiting.empty() && share.turn) {
      turns.erase(*share.turn);
      share.turn.reset();
    }
  }

  // Under the lock, for a requester that is not waiting: joins the flight of its (host, port), taking no
  // place, or starts one in a wanted place that the caller found free. False when no thread can ever take it.
  bool start(const std::shared_ptr<Requester>& requester) {
    FlightKey key(requester->host, requester->port);
    if (auto it = flights.find(key); it != flights.end()) {
      join(*it->second, requester);
      return true;
    }
    if (!ensure_thread()) return false;
    auto flight = std::make_unique<Flight>();
    flight->key = key;
    flight->holder = requester->share;
    ++wanted;
    ++requester->share->in_flight;
    Flight& started_flight = *flight;
    flights.emplace(std::move(key), std::move(flight));
    started.push_back(&started_flight);
    join(started_flight, requester);
    return true;
  }

  void join(Flight& flight, const std::shared_ptr<Requester>& requester) {
    requester->in_flight = flight.requesters.insert(flight.requesters.end(), requester);
    requester->flight = &flight;
    if (requester->claims) flight.add_claim(requester->share);
    settle(flight);
  }

  // Under the lock, after the claims on `flight` changed. One that nobody claims is abandoned while abandoned
  // ones have room: its wanted place is given back though its thread stays in the resolver. One still claimed
  // holds its place for a connection that claims it: the place moves when its holder no longer does. (That
  // connection may then hold more than its share, by lookups of names it asked for anyway.)
  void settle(Flight& flight) {
    if (!flight.holder) return;  // abandoned; one who joins it again takes no place either
    if (flight.claims.empty()) {
      if (abandoned < limits.abandoned) abandon(flight);
      return;  // otherwise it keeps its place until the resolver returns
    }
    if (flight.claims.contains(flight.holder.get())) return;
    --flight.holder->in_flight;
    flight.holder = flight.claims.begin()->second.share;
    ++flight.holder->in_flight;
  }

  void abandon(Flight& flight) {
    --wanted;
    --flight.holder->in_flight;
    flight.holder.reset();
    ++abandoned;
  }

  // Under the lock: gives free places to waiting lookups, one connection after the other, until no place is
  // free or every connection waiting is at its share.
  void start_waiting(Answers& answers) {
    if (stopping) return;
    bool started_one = true;
    while (started_one && wanted < limits.in_flight && !turns.empty()) {
      started_one = false;
      for (auto it = turns.begin(); it != turns.end() && wanted < limits.in_flight;) {
        LookupShare& share = **it;
        if (share.in_flight >= limits.in_flight_per_connection) {
          ++it;
          continue;
        }
        std::shared_ptr<Requester> requester = std::move(share.waiting.front());
        share.waiting.pop_front();
        --waiting;
        requester->waiting = false;
        auto next = std::next(it);
        if (share.waiting.empty()) {
          turns.erase(it);
          share.turn.reset();
        } else if (next != turns.end()) {
          turns.splice(turns.end(), turns, it);  // its next lookup waits for its next turn
        }
        it = next;
        started_one = true;
        if (!start(requester)) answers.emplace_back(std::move(requester), busy());
      }
    }
  }

  // Under the lock, before one more flight goes to `started`. A started flight must not wait for a thread
  // that is itself blocked in the resolver: unless an idle thread will take it, one more thread does. There is
  // always room for that one: the threads that are not idle are in a lookup, which counts in `wanted` or
  // `abandoned`, or on their way back to take from `started`. When the system gives no thread, the flight
  // waits for one that ends its lookup; false only when there is none at all.
  bool ensure_thread() {
    if (started.size() + 1 > idle_threads && workers.size() < limits.in_flight + limits.abandoned && add_thread()) {
      return true;
    }
    wake.notify_one();
    return !workers.empty();
  }

  bool add_thread() {
    // Threads that ended after idling are joined here, by the next one to start; they have let the mutex go.
    for (Worker& worker : retired) worker.thread->join();
    retired.clear();
    auto worker = workers.emplace(workers.end());
    std::unique_ptr<LookupThread> thread;
    try {
      // The thread waits for the mutex, held here, before it looks at its worker.
      thread = start_thread([this, worker] { serve(worker); });
    } catch (...) {
      thread.reset();  // as a system without a thread to give
    }
    if (!thread) {
      workers.erase(worker);
      return false;
    }
    worker->thread = std::move(thread);
    return true;
  }

  // Under the lock, when the resolver has returned for `flight`: its place is free, and its requesters get
  // what was found.
  Answers finish(Flight& flight, const std::vector<IpAddress>& found) {
    Answers answers;
    for (auto& requester : flight.requesters) {
      requester->flight = nullptr;
      answers.emplace_back(std::move(requester), LookupAnswer{found, LookupAnswer::Outcome::Looked});
    }
    const bool was_abandoned = !flight.holder;
    if (was_abandoned) {
      --abandoned;
    } else {
      --wanted;
      --flight.holder->in_flight;
    }
    const FlightKey key = flight.key;
    flights.erase(key);  // `flight` is gone from here on
    if (was_abandoned) abandon_one_unclaimed();
    start_waiting(answers);
    return answers;
  }

  // Under the lock, when an abandoned place came free: a flight that nobody claims and that kept its wanted
  // place for want of room takes it, and gives its wanted place to the lookups waiting.
  void abandon_one_unclaimed() {
    if (abandoned >= limits.abandoned) return;
    for (auto& [key, flight] : flights) {
      if (flight->holder && flight->claims.empty()) {
        abandon(*flight);
        return;
      }
    }
  }

  void serve(std::list<Worker>::iterator self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle_threads;
      const bool work = wake.wait_for(lock, limits.thread_idle, [&] { return stopping || !started.empty(); });
      --idle_threads;
      if (stopping) return;
      if (!work) {
        // Idle long enough: the thread ends, and the next one to start joins it.
        retired.splice(retired.end(), workers, self);
        return;
      }
      Flight& flight = *started.front();
      started.pop_front();
      lock.unlock();
      std::vector<IpAddress> found;
      try {
        found = lookup.lookup(flight.key.first, flight.key.second);
      } catch (...) {
        found.clear();  // a lookup that cannot finish finds nothing
      }
      lock.lock();
      Answers answers = finish(flight, found);
      lock.unlock();
      // After the place is free: a request that looks up again right after its answer finds it free.
      deliver(answers);
      lock.lock();
    }
  }
};

void LookupTicket::let_go() {
  std::function<void()> lower;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (let_go_) return;
    let_go_ = true;
    lower = std::move(on_let_go_);
    on_let_go_ = nullptr;
  }
  if (lower) lower();
}

LookupPool::LookupPool(const HostLookup& lookup, LookupLimits limits, LookupThreadStarter start_thread)
    : state_(std::make_shared<State>(lookup, limits, std::move(start_thread))) {}

LookupPool::~LookupPool() {
  std::vector<std::shared_ptr<Requester>> dropped;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // From here on no thread starts or ends by itself, and nothing is placed: the lists of threads are
    // complete and stay as they are.
    state_->stopping = true;
    for (LookupShare* share : state_->turns) {
      for (auto& requester : share->waiting) {
        requester->waiting = false;
        dropped.push_back(std::move(requester));
      }
      share->waiting.clear();
      share->turn.reset();
    }
    state_->turns.clear();
    state_->waiting = 0;
    for (Flight* flight : state_->started) {
      for (auto& requester : flight->requesters) {
        requester->flight = nullptr;
        dropped.push_back(std::move(requester));
      }
      if (flight->holder) {
        --state_->wanted;
        --flight->holder->in_flight;
      } else {
        --state_->abandoned;
      }
      const FlightKey key = flight->key;
      state_->flights.erase(key);
    }
    state_->started.clear();
    state_->wake.notify_all();
  }
  // Outside the mutex: a dropped request may end a coroutine, whose end may reach the pool.
  dropped.clear();
  for (Worker& worker : state_->workers) worker.thread->join();
  for (Worker& worker : state_->retired) worker.thread->join();
}

std::shared_ptr<LookupShare> LookupPool::new_share() { return std::make_shared<LookupShare>(); }

asio::awaitable<LookupAnswer> LookupPool::lookup(std::shared_ptr<LookupShare> share, std::string host,
                                                 std::uint16_t port, std::shared_ptr<LookupTicket> ticket) {
  std::weak_ptr<State> weak_state = state_;
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler), share, std::move(host), port);
    std::weak_ptr<Requester> weak_requester = waiter;
    waiter->watch_cancellation([weak_state, weak_requester] {
      auto requester = weak_requester.lock();
      if (!requester) return;
      if (auto state = weak_state.lock()) state->give_up(requester);
      requester->answer({{}, LookupAnswer::Outcome::GivenUp});
    });
    if (ticket) {
      std::lock_guard<std::mutex> guard(ticket->mutex_);
      if (ticket->let_go_) {
        waiter->claims = false;  // nobody else sees the requester yet
      } else {
        ticket->on_let_go_ = [weak_state, weak_requester] {
          auto requester = weak_requester.lock();
          auto state = weak_state.lock();
          if (requester && state) state->let_go(requester);
        };
      }
    }
    state_->submit(waiter);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(LookupAnswer)>(initiate,
                                                                                             asio::use_awaitable);
}

}  // namespace sandbox::network
