/*
 * Keeps the shared total equal to the sum of every share's latest report, one share's change at a
 * time.
 */
#include "held_memory.h"

namespace pellum {

void HeldMemory::Share::set(std::uint64_t bytes) {
  if (bytes == bytes_) return;
  std::lock_guard lock(memory_->mutex_);
  // The lock stops two shares' read-then-store from overwriting each other's change.
  memory_->bytes_.store(memory_->bytes_.load(std::memory_order_relaxed) - bytes_ + bytes, std::memory_order_relaxed);
  bytes_ = bytes;
}

}  // namespace pellum
