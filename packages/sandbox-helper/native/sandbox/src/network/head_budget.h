// The bytes of HTTP/1.1 message heads that the proxy holds at once, across all its connections: a head being
// read, and a head waiting for its destination's lookup, connection and write. Each head holds a share that
// grows as its bytes come in and is given back when the head is done with.
//
//   auto share = context.head_budget->share();
//   if (!share.grow_to(buffer.size() + room)) { /* answer 503: the proxy holds too many heads */ }
//   ...                                      // the share goes back when it ends
//
// Why: every head may be up to a megabyte, and a client that opens a thousand connections and never ends
// their heads would otherwise hold a gigabyte. Past the total a new head is refused rather than made to wait:
// a waiting head would still hold what it has read, and the heads it waits for may never end. The first bytes
// of every head (kHeadAllowance) are never refused, so that an ordinary request, whose head is a few hundred
// bytes, is served however many large heads are in flight; they still count towards the total.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace sandbox::network {

// In total, across all connections: 64 such heads of the largest size at once, far more than ordinary clients
// ever send together.
inline constexpr std::size_t kHeadBytesInFlightLimit = 64 * 1024 * 1024;
// Per head, never refused: a browser's head with its cookies fits, and a connection's share of the total costs
// no more than the socket buffers the system already holds for it.
inline constexpr std::size_t kHeadAllowance = 16 * 1024;

class HeadBudget : public std::enable_shared_from_this<HeadBudget> {
 public:
  explicit HeadBudget(std::size_t limit = kHeadBytesInFlightLimit) : limit_(limit) {}

  // One head's part of the total, given back on destruction. Move-only.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<HeadBudget> budget) : budget_(std::move(budget)) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }

    // Makes the share `bytes` in all. Growing past kHeadAllowance is refused (false, the share unchanged)
    // when the process would then hold more than its limit; shrinking always succeeds.
    bool grow_to(std::size_t bytes);
    void release() { grow_to(0); }
    std::size_t size() const { return size_; }

   private:
    std::shared_ptr<HeadBudget> budget_;
    std::size_t size_ = 0;
  };

  Share share() { return Share(shared_from_this()); }
  // What all shares hold together.
  std::size_t in_use() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace sandbox::network
