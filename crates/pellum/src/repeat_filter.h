// Drops most repeats of a document's gram hashes as they are made. Four in five hashes of a source file repeat
// one made earlier in the same file, and sorting them all only to drop them afterwards was the largest part of
// an index worker's time; the n-gram scheme asks the filter about every hash before it stores it.
//
//   pellum::RepeatFilter repeats;                          // one per worker, reused for every document
//   repeats.start_document();
//   scheme.unseen_gram_hashes(line, repeats, hashes);     // for each line of the document
//   sort_unique(hashes, scratch);                         // still needed: a repeat can slip through
//
// The filter remembers one hash per slot, so a repeat can slip through, but a hash it has not seen in the
// current document always passes: a slot matches only a hash of the current document, because each slot
// carries the document's number beside the hash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellum {

class RepeatFilter {
 public:
  void start_document() {
    if (++generation_ == 0) {
      // Slots of numbers from before the wrap could match again; zero is never a current number.
      std::fill(slots_.begin(), slots_.end(), 0);
      generation_ = 1;
    }
  }

  // The current document's view of the slots, for one line's loop: a copy of the slot pointer and the tag
  // that the loop keeps in registers (stores of 32-bit hashes could otherwise alias the document number).
  class Document {
   public:
    // Whether `hash` is new to this document's slots; remembers it either way. Meant for a branch-free
    // caller (store, then advance by the answer): whether a hash repeats follows no pattern a processor
    // could predict.
    [[gnu::always_inline]] bool admit(std::uint32_t hash) const {
      const std::uint64_t tagged = tag_ | hash;
      std::uint64_t& slot = slots_[(hash * kSpread) >> (32 - kSlotBits)];
      const bool repeat = slot == tagged;
      slot = tagged;
      return !repeat;
    }

   private:
    friend class RepeatFilter;
    Document(std::uint64_t* slots, std::uint64_t tag) : slots_(slots), tag_(tag) {}
    std::uint64_t* slots_;
    std::uint64_t tag_;
  };
  Document document() { return {slots_.data(), std::uint64_t{generation_} << 32}; }

 private:
  // 2^kSlotBits slots of 8 bytes stay in a core's own cache.
  static constexpr int kSlotBits = 14;
  // Spreads hashes that differ only in their high bits over the slots (Fibonacci hashing).
  static constexpr std::uint32_t kSpread = 0x9E3779B1u;

  std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(std::size_t{1} << kSlotBits);
  std::uint32_t generation_ = 0;
};

}  // namespace pellum
