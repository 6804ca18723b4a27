#include "pool.h"

#include <algorithm>
#include <utility>

namespace pellum {

namespace {
constexpr std::size_t kMaxThreads = 65535;
}

std::size_t ThreadPool::default_size() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
}

ThreadPool::ThreadPool(std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, kMaxThreads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] { run(i); });
  }
}

// A plain flag under the pool's mutex rather than stop tokens: a condition_variable_any waiting on a stop
// token could miss the stop and hang the program's exit under Wine.
ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::start(std::function<void(std::size_t)> job) {
  std::lock_guard lock(mutex_);
  job_ = std::move(job);
  running_ = threads_.size();
  failure_ = nullptr;
  ++generation_;
  wake_.notify_all();
}

void ThreadPool::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
  job_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void ThreadPool::run(std::size_t index) {
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return generation_ != seen || stopping_; });
    if (stopping_) return;
    seen = generation_;
    const auto* job = &job_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*job)(index);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    if (--running_ == 0) done_.notify_all();
  }
}

}  // namespace pellum
