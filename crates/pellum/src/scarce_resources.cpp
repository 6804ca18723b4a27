/*
 * Counts each thread start and each spill allocation in process-wide atomic counters, and throws
 * as the system would once a count reaches the threshold a test object has set. Each test object
 * takes the counter's value at construction as its base, sets the threshold relative to it, and
 * resets the threshold to never when it goes.
 */
#include "scarce_resources.h"

#include <cstdint>
#include <new>

namespace pellum {
namespace {

// No count reaches SIZE_MAX, so nothing fails while no test object lives.
constexpr std::size_t kNever = SIZE_MAX;

std::atomic<std::size_t> thread_starts{0};
std::atomic<std::size_t> failing_starts_from{kNever};
std::atomic<std::size_t> spill_allocations{0};
std::atomic<std::size_t> failing_allocations_from{kNever};

// The number of this event, and whether a test has made it fail.
bool counted_and_failing(std::atomic<std::size_t>& count, const std::atomic<std::size_t>& failing_from) {
  // fetch_add returns the count before this event, so with a threshold of base + 0 the very next
  // event fails.
  const std::size_t number = count.fetch_add(1, std::memory_order_relaxed);
  return number >= failing_from.load(std::memory_order_relaxed);
}

}  // namespace

ThreadStartFailed::ThreadStartFailed(std::string_view what, std::error_code code)
    : std::system_error(code),
      message_("failed to start " + std::string(what) + ": " + code.message() + " (os error " +
               std::to_string(code.value()) + ")") {}

void before_thread_start(std::string_view what) {
  if (counted_and_failing(thread_starts, failing_starts_from)) {
    throw ThreadStartFailed(what, std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

void thread_start_refused(std::string_view what, const std::system_error& refused) {
  // The system's own refusal is rethrown with `what` attached and its code kept.
  throw ThreadStartFailed(what, refused.code());
}

void note_spill_allocation() {
  if (counted_and_failing(spill_allocations, failing_allocations_from)) throw std::bad_alloc();
}

ThreadStartFailures::ThreadStartFailures(std::size_t first) : base_(thread_starts.load()) {
  failing_starts_from.store(base_ + first);
}
ThreadStartFailures::~ThreadStartFailures() { failing_starts_from.store(kNever); }
// Subtracting the base leaves only the starts counted since construction: base 7 and three later
// starts give 3.
std::size_t ThreadStartFailures::starts() const { return thread_starts.load() - base_; }

SpillAllocationFailures::SpillAllocationFailures(std::size_t first) : base_(spill_allocations.load()) {
  failing_allocations_from.store(base_ + first);
}
SpillAllocationFailures::~SpillAllocationFailures() { failing_allocations_from.store(kNever); }
std::size_t SpillAllocationFailures::allocations() const { return spill_allocations.load() - base_; }

}  // namespace pellum
