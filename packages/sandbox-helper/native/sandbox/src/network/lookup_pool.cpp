#include "network/lookup_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox::network {
namespace {

namespace asio = boost::asio;

// The awaiting side of one lookup, answered from whichever thread comes first: the pool's thread with what it
// found, or the awaiting coroutine's cancellation with nothing.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Only the first call counts; the answer reaches the awaiting coroutine on its own executor.
  virtual void answer(std::vector<IpAddress> found) = 0;
};

template <class Handler>
class WaiterFor final : public Waiter, public std::enable_shared_from_this<WaiterFor<Handler>> {
 public:
  explicit WaiterFor(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  // Until the answer: the waiter is answered with nothing when the coroutine gives the lookup up.
  template <class OnCancel>
  void watch_cancellation(OnCancel on_cancel) {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected()) slot_.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
  }

  void answer(std::vector<IpAddress> found) override {
    if (answered_.exchange(true)) return;
    // Always posted: the cancellation handler that may be calling this must have returned before the slot
    // that holds it is cleared, and the slot belongs to the coroutine's executor.
    auto executor = work_.get_executor();
    asio::post(executor, [self = this->shared_from_this(), found = std::move(found)]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      auto handler = std::move(self->handler_);
      self->work_.reset();
      std::move(handler)(std::move(found));
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  asio::cancellation_slot slot_;
  std::atomic<bool> answered_{false};
};

struct Job {
  std::shared_ptr<LookupShare> share;
  std::shared_ptr<Waiter> waiter;
  std::string host;
  std::uint16_t port = 0;
};

}  // namespace

class LookupShare {
 public:
  // Guarded by the pool's mutex.
  std::size_t in_flight = 0;
  std::deque<Job> waiting;
  bool has_turn = false;  // whether it stands in the pool's turns
};

struct LookupPool::State {
  State(const HostLookup& lookup, LookupLimits limits) : lookup(lookup), limits(limits) {}

  const HostLookup& lookup;
  const LookupLimits limits;

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by `mutex`:
  std::size_t in_flight = 0;
  std::size_t waiting = 0;
  // The connections with lookups waiting, in the order of their turns.
  std::deque<std::shared_ptr<LookupShare>> turns;
  // Lookups started and not yet taken by a thread; never more than the threads free to take them soon.
  std::deque<Job> started;
  std::vector<std::thread> threads;
  std::size_t idle_threads = 0;
  bool stopping = false;

  // Under the lock. Fails (leaving `job` as it was) only when no thread can be started to take it.
  bool start(Job& job) {
    // A started lookup must not wait for a thread that is itself blocked in a lookup: unless an idle thread
    // will take it, one more thread does. There is always room for that one: the threads that are not idle
    // are either in a lookup, which counts in `in_flight`, or on their way back to take from `started`.
    if (started.size() + 1 > idle_threads && threads.size() < limits.in_flight) {
      try {
        threads.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        return false;
      }
    } else {
      wake.notify_one();
    }
    ++in_flight;
    ++job.share->in_flight;
    started.push_back(std::move(job));
    return true;
  }

  // Under the lock: gives free places to waiting lookups, one connection after the other.
  void start_waiting() {
    std::size_t passed_over = 0;
    while (in_flight < limits.in_flight && passed_over < turns.size()) {
      std::shared_ptr<LookupShare> share = std::move(turns.front());
      turns.pop_front();
      if (share->waiting.empty()) {  // its waiting lookups were given up
        share->has_turn = false;
        continue;
      }
      if (share->in_flight >= limits.in_flight_per_connection) {
        turns.push_back(std::move(share));
        ++passed_over;
        continue;
      }
      Job job = std::move(share->waiting.front());
      share->waiting.pop_front();
      --waiting;
      passed_over = 0;
      if (share->waiting.empty()) {
        share->has_turn = false;
      } else {
        turns.push_back(share);
      }
      if (!start(job)) job.waiter->answer({});
    }
  }

  // Returns false when the lookup finds no place, neither in flight nor waiting.
  bool submit(Job job) {
    std::lock_guard<std::mutex> guard(mutex);
    LookupShare& share = *job.share;
    if (!stopping && in_flight < limits.in_flight && share.in_flight < limits.in_flight_per_connection &&
        share.waiting.empty()) {
      return start(job);
    }
    if (stopping || waiting >= limits.waiting || share.waiting.size() >= limits.waiting_per_connection) return false;
    auto owner = job.share;
    share.waiting.push_back(std::move(job));
    ++waiting;
    if (!share.has_turn) {
      share.has_turn = true;
      turns.push_back(std::move(owner));
    }
    return true;
  }

  // A waiting lookup given up never starts; one in flight runs on.
  void withdraw(LookupShare& share, const Waiter* waiter) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = std::find_if(share.waiting.begin(), share.waiting.end(),
                           [&](const Job& job) { return job.waiter.get() == waiter; });
    if (it == share.waiting.end()) return;
    share.waiting.erase(it);
    --waiting;
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle_threads;
      wake.wait(lock, [&] { return stopping || !started.empty(); });
      --idle_threads;
      if (started.empty()) return;
      Job job = std::move(started.front());
      started.pop_front();
      lock.unlock();
      std::vector<IpAddress> found;
      try {
        found = lookup.lookup(job.host, job.port);
      } catch (...) {
        found.clear();  // a lookup that cannot finish finds nothing
      }
      lock.lock();
      --in_flight;
      --job.share->in_flight;
      start_waiting();
      lock.unlock();
      // After the place is free: a request that looks up again right after its answer finds it free.
      job.waiter->answer(std::move(found));
      job = Job{};
      lock.lock();
    }
  }
};

LookupPool::LookupPool(const HostLookup& lookup, LookupLimits limits)
    : state_(std::make_shared<State>(lookup, limits)) {}

LookupPool::~LookupPool() {
  std::vector<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // From here on nothing starts a thread, so the list taken is complete.
    state_->stopping = true;
    for (auto& share : state_->turns) {
      for (auto& job : share->waiting) dropped.push_back(std::move(job));
      share->waiting.clear();
      share->has_turn = false;
    }
    state_->turns.clear();
    state_->waiting = 0;
    threads = std::move(state_->threads);
    state_->wake.notify_all();
  }
  dropped.clear();
  for (auto& thread : threads) thread.join();
}

std::shared_ptr<LookupShare> LookupPool::new_share() { return std::make_shared<LookupShare>(); }

asio::awaitable<std::vector<IpAddress>> LookupPool::lookup(std::shared_ptr<LookupShare> share, std::string host,
                                                           std::uint16_t port) {
  std::weak_ptr<State> weak_state = state_;
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    std::weak_ptr<WaiterFor<Handler>> weak_waiter = waiter;
    waiter->watch_cancellation([weak_state, weak_waiter, share] {
      auto waiter = weak_waiter.lock();
      if (!waiter) return;
      if (auto state = weak_state.lock()) state->withdraw(*share, waiter.get());
      waiter->answer({});
    });
    if (!state_->submit(Job{share, waiter, std::move(host), port})) waiter->answer({});
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::vector<IpAddress>)>(
      initiate, asio::use_awaitable);
}

}  // namespace sandbox::network
