// Memory a build holds beside its postings map: the commit count's ids, the document table, each worker's blob
// and hash lists. It counts against the same limit as the map, which spills sooner by what is held beside it
// (SpillableIndex). Each holder tells what it holds as that changes.
//
//   pellum::HeldMemory held;
//   pellum::HeldMemory::Share share(held);    // one holder's report; 0 again when the share goes
//   share.set(bytes_held_now);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace pellum {

class HeldMemory {
 public:
  HeldMemory() = default;
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;

  // Everything held beside the map now; read without the lock on every addition to the map.
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // One holder's report of what it holds now.
  class Share {
   public:
    explicit Share(HeldMemory& memory) : memory_(&memory) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { set(0); }

    void set(std::uint64_t bytes);

   private:
    HeldMemory* memory_;
    std::uint64_t bytes_ = 0;
  };

 private:
  std::mutex mutex_;
  // Written under the lock.
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace pellum
