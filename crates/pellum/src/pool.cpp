#include "pool.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "scarce_resources.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace pellum {

namespace {
constexpr std::size_t kMaxThreads = 65535;
}

std::size_t ThreadPool::available_processors() {
  // A process confined to some processors (taskset, start /affinity, a container's cpuset) runs no faster
  // with more workers than it may use; it only switches between them.
#ifdef _WIN32
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
#endif
  return std::thread::hardware_concurrency();
}

std::size_t ThreadPool::default_size() {
  return std::clamp<std::size_t>(available_processors(), 1, kMaxThreads);
}

ThreadPool::ThreadPool(std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, kMaxThreads);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.push_back(start_thread<std::thread>("the thread pool's threads", [this, i] { run(i); }));
    }
  } catch (...) {
    // No destructor runs for a pool that was never made: the threads started so far are stopped here, as a
    // thread still running when its owner goes ends the program.
    stop();
    throw;
  }
}

// A plain flag under the pool's mutex rather than stop tokens: a condition_variable_any waiting on a stop
// token could miss the stop and hang the program's exit under Wine.
ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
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
