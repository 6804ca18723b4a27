// A process's total of some kind of memory that many connections hold at once, and one holder's share of it:
// the share grows as its bytes come and is given back when they are done with. The first bytes of every share
// (the allowance) are never refused, so that an ordinary holder makes progress however much of the total
// others hold; they still count towards it.
//
//   auto budget = std::make_shared<ByteBudget>(/*limit=*/64 << 20, /*allowance=*/16 << 10);
//   auto share = budget->share();
//   if (!share.grow_to(held + more)) { /* refused: the process holds its limit */ }
//   ...                                      // the share goes back when it ends
//
// Why a total and not only a bound per holder: a bound per holder times the holders a client may open is no
// bound at all. The budgets of this proxy (network/head_budget.h, network/download_budget.h) say what each
// does when refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace sandbox::network {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  ByteBudget(std::size_t limit, std::size_t allowance) : limit_(limit), allowance_(allowance) {}
  virtual ~ByteBudget() = default;

  // One holder's part of the total, given back on destruction. Move-only.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }

    // Makes the share `bytes` in all. Growing past the allowance is refused (false, the share unchanged)
    // when the process would then hold more than its limit; shrinking always succeeds. A share of no budget
    // grants nothing.
    bool grow_to(std::size_t bytes);
    // The same, never refused: for bytes that are in memory already and have to go on (an answer of the
    // proxy's own, say). They count towards the total like any other.
    void grow_unrefused_to(std::size_t bytes);
    void release() { grow_to(0); }
    std::size_t size() const { return size_; }
    bool bound() const { return budget_ != nullptr; }
    std::size_t allowance() const { return budget_ ? budget_->allowance_ : 0; }

   private:
    std::shared_ptr<ByteBudget> budget_;
    std::size_t size_ = 0;
  };

  Share share() { return Share(shared_from_this()); }
  // What all shares hold together.
  std::size_t in_use() const { return used_.load(); }
  std::size_t limit() const { return limit_; }
  std::size_t allowance() const { return allowance_; }

 private:
  const std::size_t limit_;
  const std::size_t allowance_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace sandbox::network
