/*
 * Resizes and moves one holder's share of a ByteBudget, keeping the budget's atomic total equal to
 * the sum of the live shares' sizes.
 */
#include "network/byte_budget.h"

#include <utility>

namespace sandbox::network {

ByteBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // Gives back what this share held before it takes the other's, so moving into a live share
    // leaves none of its bytes counted in the total.
    release();
    budget_ = std::move(other.budget_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool ByteBudget::Share::grow_to(std::size_t bytes) {
  // A share of no budget can only be set to zero, so release() on a moved-from or default share
  // succeeds.
  if (!budget_) return bytes == 0;
  std::atomic<std::size_t>& used = budget_->used_;
  if (bytes <= size_) {
    used -= size_ - bytes;
    size_ = bytes;
    return true;
  }
  std::size_t more = bytes - size_;
  std::size_t now = used.load();
  do {
    // A failed exchange reloads `now`, so the check is made again against the current total.
    // Growing to within the allowance is never refused: with a 16 KiB allowance, growing to 10 KiB
    // succeeds even when the total is full.
    if (bytes > budget_->allowance_ && now + more > budget_->limit_) return false;
  } while (!used.compare_exchange_weak(now, now + more));
  size_ = bytes;
  return true;
}

void ByteBudget::Share::grow_unrefused_to(std::size_t bytes) {
  if (!budget_ || bytes <= size_) {
    grow_to(bytes);
    return;
  }
  budget_->used_ += bytes - size_;
  size_ = bytes;
}

}  // namespace sandbox::network
