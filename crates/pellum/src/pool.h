// The build's thread pool and the bounded channel between the tree walk and the index workers.
//
//   ThreadPool pool(ThreadPool::default_size());
//   pool.start([&](std::size_t thread_index) { work(thread_index); });   // once on every thread
//   walk();  pool.wait();
//   BoundedChannel<Task> channel(256); channel.send(task); auto task = channel.receive();
//
// Both are small and written on the standard library: the build needs only "run this on every thread and
// wait", carrying a job's exception back to the waiter, and a many-to-many queue that blocks when full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pellum {

class ThreadPool {
 public:
  // The processors this process may run on (its affinity mask); the system's count when that cannot be read.
  static std::size_t available_processors();
  // One thread per available processor, at least 1 and at most 65,535.
  static std::size_t default_size();

  // ThreadStartFailed when the system will not start one of them (scarce_resources.h).
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Starts `job(thread_index)` once on every pool thread and returns at once; the caller may work on
  // meanwhile and must call wait() before starting the next job.
  void start(std::function<void(std::size_t)> job);
  // Returns when every thread has finished the started job. The first exception a job threw is thrown
  // again here.
  void wait();
  // start() and wait().
  void broadcast(std::function<void(std::size_t)> job) {
    start(std::move(job));
    wait();
  }

 private:
  void run(std::size_t index);
  // Tells the threads to stop once they have finished what they run, and waits for them.
  void stop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void(std::size_t)> job_;
  std::size_t generation_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// A first-in first-out queue of at most `capacity` items, for many senders and many receivers. Receivers
// see the end once the channel is closed and empty.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the channel is full, and then until half of it has been taken. Returns false (dropping the
  // item) when the channel was closed.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) {
      // A sender woken for every item taken switched threads twice per item: the receivers' wake-ups alone
      // were a tenth of an indexing run's system time.
      ++waiting_senders_;
      not_full_.wait(lock, [&] { return items_.size() <= low_water() || closed_; });
      --waiting_senders_;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nothing once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    const bool wake_senders = waiting_senders_ != 0 && items_.size() == low_water();
    lock.unlock();
    if (wake_senders) not_full_.notify_all();
    return item;
  }

  // No further sends; receivers drain what is left and then see the end.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::size_t low_water() const { return capacity_ / 2; }

  const std::size_t capacity_;
  std::size_t waiting_senders_ = 0;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace pellum
