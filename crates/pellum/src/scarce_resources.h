// What a build asks the system for that may run out: a thread, and memory for a spill's sorting and writing.
// Every thread of a build is started here, and a spill says here when it allocates its buffers, so that a
// system short of them ends the build told (in its result line), never hung or killed, and so that tests can
// run short of either at any one of those points.
//
//   std::jthread helper = start_thread("a spill's sorting thread", [&] { sort(); });   // may throw ThreadStartFailed
//   auto synced = run_beside("the sync of postings.bin", [&] { return sync(); });    // a std::future
//   note_spill_allocation();   // before a spill's buffer is allocated: std::bad_alloc when a test says so
//
// Why: a thread the system refuses (a container's pids limit, `ulimit -u`) throws from std::thread's
// constructor, wherever that happens to be; a spill that finds no memory (an address-space limit) throws
// std::bad_alloc on whichever thread sorts or writes it. Each place must then let go of what it started and
// hand the failure to the build, and the points here are where tests make that happen.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace pellum {

// A thread the system would not start, with what it was to be: "failed to start <what>: <the system's
// message> (os error N)".
class ThreadStartFailed : public std::system_error {
 public:
  ThreadStartFailed(std::string_view what, std::error_code code);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Counts a thread start and throws the system's refusal of `what` when a test has made starts fail from here on.
void before_thread_start(std::string_view what);
// The same refusal for a start the system made: `what` and its error.
[[noreturn]] void thread_start_refused(std::string_view what, const std::system_error& refused);

// Starts `f` on a thread of its own (std::jthread or std::thread); ThreadStartFailed when there is none.
template <class Thread = std::jthread, class F>
Thread start_thread(std::string_view what, F&& f) {
  try {
    before_thread_start(what);
    return Thread(std::forward<F>(f));
  } catch (const ThreadStartFailed&) {
    throw;
  } catch (const std::system_error& refused) {
    thread_start_refused(what, refused);
  }
}

// Runs `f` on a thread of its own while the caller goes on (std::async with std::launch::async); the future
// waits for it when it goes. ThreadStartFailed when there is no thread for it.
template <class F>
std::future<std::invoke_result_t<std::decay_t<F>>> run_beside(std::string_view what, F&& f) {
  try {
    before_thread_start(what);
    return std::async(std::launch::async, std::forward<F>(f));
  } catch (const ThreadStartFailed&) {
    throw;
  } catch (const std::system_error& refused) {
    thread_start_refused(what, refused);
  }
}

// Said before a spill allocates a buffer to sort or write with, on the thread that allocates it: throws
// std::bad_alloc when a test has made these allocations fail from here on; costs one atomic load otherwise.
void note_spill_allocation();

// For tests: thread starts fail from the `first` one on (0: the next), as a system out of threads refuses them,
// while this object lives. One at a time.
class ThreadStartFailures {
 public:
  explicit ThreadStartFailures(std::size_t first);
  ~ThreadStartFailures();
  ThreadStartFailures(const ThreadStartFailures&) = delete;
  ThreadStartFailures& operator=(const ThreadStartFailures&) = delete;
  // The starts asked for while this object lives, refused ones included.
  std::size_t starts() const;

 private:
  std::size_t base_;
};

// For tests: a spill's allocations fail from the `first` one on (0: the next), as in an exhausted address space,
// while this object lives. One at a time.
class SpillAllocationFailures {
 public:
  explicit SpillAllocationFailures(std::size_t first);
  ~SpillAllocationFailures();
  SpillAllocationFailures(const SpillAllocationFailures&) = delete;
  SpillAllocationFailures& operator=(const SpillAllocationFailures&) = delete;
  // The allocations said while this object lives, failed ones included.
  std::size_t allocations() const;

 private:
  std::size_t base_;
};

}  // namespace pellum
