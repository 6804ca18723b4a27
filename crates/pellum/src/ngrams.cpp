#include "ngrams.h"

#include <algorithm>

#include "crc32c.h"
#include "crc32c_sse42.h"
#include "freq.h"

namespace pellum {
namespace {

// One pair on a cutting stack: where it starts in the line and what it weighs. gram_hashes keeps positions in
// 32 bits (half the stack's footprint, measurably faster); the other operations and lines of 4 GiB or more
// use full-width positions.
template <class Position>
struct StackEntry {
  Position position;
  std::uint32_t weight;
};
using CompactPosition = std::uint32_t;
constexpr std::size_t kLongestCompactLine = 0xFFFFFFFF;

// Ordinary lines keep their stack in the call's own frame; only longer ones allocate, once per call, room
// for every pair they have (the stack never holds more entries than that). Every allocation takes the
// allocator's lock, which all workers share: with room for 512 pairs, the long lines of generated sources
// made that lock the most contended one of an indexing run. 4,096 entries are 32 or 64 KiB of stack.
constexpr std::size_t kFrameStackEntries = 4096;

template <class Position>
class CuttingStack {
 public:
  explicit CuttingStack(std::size_t pairs) {
    if (pairs > kFrameStackEntries) {
      heap_.resize(pairs);
      entries_ = heap_.data();
    }
  }
  StackEntry<Position>* entries() { return entries_; }

 private:
  StackEntry<Position> frame_[kFrameStackEntries];
  StackEntry<Position>* entries_ = frame_;
  std::vector<StackEntry<Position>> heap_;
};

// Sparse grams: for pair positions i < j, the gram from i to j + 2 comes out exactly when every pair strictly
// between them weighs less than both. A stack of pairs in decreasing weight finds them in one pass: a new pair
// closes a gram with every entry it looks at, and pops those that weigh less. A pair that meets its equal
// takes that entry's place rather than going above it: no later pair can reach past the newer of two equals,
// so the older one would only be popped unseen. With every weight on the stack distinct, a look never has a
// run of equals to skip (indentation makes long ones): a twentieth less time on source files.
// Always inlined so that the hashing variant of each caller (hardware or portable CRC-32C) compiles into one
// tight loop.
//
// The top entry lives in registers, apart from the stack in memory below it: each pair's first comparison,
// on which the loop's hardest-to-predict branch waits, then reads no entry that the step before has just
// stored. A tenth faster than keeping the whole stack in memory.
template <class Position, class WeightAt, class Emit>
[[gnu::always_inline]] inline void cut_sparse(Position pairs, WeightAt weight_at, StackEntry<Position>* stack,
                                              Emit emit) {
  if (pairs == 0) return;
  std::size_t below = 0;  // entries in memory, under the top
  Position top_position = 0;
  std::uint32_t top_weight = weight_at(0);
  for (Position s = 1; s < pairs; ++s) {
    const std::uint32_t w = weight_at(s);
    const Position end = s + 2;
    while (true) {
      emit(top_position, end);
      if (top_weight > w) {
        stack[below++] = {top_position, top_weight};
        break;
      }
      if (top_weight == w || below == 0) break;
      --below;
      top_position = stack[below].position;
      top_weight = stack[below].weight;
    }
    top_position = s;
    top_weight = w;
  }
}

// Covering grams: the same stack, but an entry is closed only when it must be: when the span from the bottom
// reaches the limit, when a heavier pair flushes a run of equal weights, and at the end of the line. The
// stack is double-ended: trimming removes from its bottom.
template <class WeightAt, class Emit>
void cut_covering(std::size_t pairs, WeightAt weight_at, StackEntry<std::size_t>* stack, Emit emit) {
  std::size_t bottom = 0;  // entries are stack[bottom, top)
  std::size_t top = 0;
  for (std::size_t s = 0; s < pairs; ++s) {
    const std::uint32_t w = weight_at(s);
    if (top - bottom >= 2 && s - stack[bottom].position >= kCoveringSpanLimit) {
      const std::size_t trimmed = stack[bottom++].position;
      emit(trimmed, stack[bottom].position + 2);
    }
    while (top != bottom && w > stack[top - 1].weight) {
      if (stack[top - 1].weight == stack[bottom].weight) {
        emit(stack[top - 1].position, s + 2);
        while (top - bottom > 1) {
          const std::size_t t = stack[--top].position;
          emit(stack[top - 1].position, t + 2);
        }
        --top;
      } else {
        --top;
      }
    }
    stack[top++] = {s, w};
  }
  while (top - bottom > 1) {
    const std::size_t t = stack[--top].position;
    emit(stack[top - 1].position, t + 2);
  }
}

// The weights of a line's pairs, read from the shared rank table.
struct LineWeights {
  const unsigned char* bytes;
  const BytePairRanks& ranks;
  [[gnu::always_inline]] std::uint32_t operator()(std::size_t s) const {
    return pair_weight(ranks, bytes[s], bytes[s + 1]);
  }
};

const unsigned char* bytes_of(std::string_view line) { return reinterpret_cast<const unsigned char*>(line.data()); }

// Room for every gram of a line (fewer than two per byte) before the loop, so that it never reallocates
// midway. The caller appends the lines of a whole file to one list: growth must stay geometric, or reserving
// the exact need would copy the list once per line.
void reserve_for_line(std::vector<std::uint32_t>& hashes, std::size_t line_size) {
  const std::size_t need = hashes.size() + 2 * line_size;
  if (need > hashes.capacity()) hashes.reserve(std::max(need, 2 * hashes.capacity()));
}

// Appends the hash of every sparse gram of a line of three or more bytes, with `hash(start, end)`, through a
// plain pointer into room made before the loop: push_back's checks in the loop cost more than zeroing the
// room (at most two hashes per byte: each pair adds one look, and every further look pops a pair) and
// cutting it back afterwards. With `repeats`, every hash is stored but the pointer moves on only past those
// the filter admits.
template <class Hash>
[[gnu::always_inline]] inline void append_sparse_hashes(std::string_view line, RepeatFilter* repeats,
                                                        std::vector<std::uint32_t>& hashes, Hash hash) {
  const auto pairs = static_cast<CompactPosition>(line.size() - 1);
  CuttingStack<CompactPosition> stack(pairs);
  reserve_for_line(hashes, line.size());
  const std::size_t before = hashes.size();
  hashes.resize(before + 2 * line.size());
  std::uint32_t* out = hashes.data() + before;
  const LineWeights weights{bytes_of(line), byte_pair_ranks()};
  if (repeats == nullptr) {
    cut_sparse(
        pairs, weights, stack.entries(), [&](std::size_t start, std::size_t end) __attribute__((always_inline)) {
          *out++ = hash(start, end);
        });
  } else {
    const RepeatFilter::Document document = repeats->document();
    cut_sparse(
        pairs, weights, stack.entries(), [&](std::size_t start, std::size_t end) __attribute__((always_inline)) {
          const std::uint32_t h = hash(start, end);
          *out = h;
          out += document.admit(h) ? 1 : 0;
        });
  }
  hashes.resize(static_cast<std::size_t>(out - hashes.data()));
}

// Cuts a line into its sparse or its covering grams and hands each to `take` as (hash, bytes).
template <class Take>
void for_each_gram(std::string_view line, bool covering, Take take) {
  if (line.size() < 3) return;
  const unsigned char* bytes = bytes_of(line);
  const std::size_t pairs = line.size() - 1;
  CuttingStack<std::size_t> stack(pairs);
  auto emit = [&](std::size_t start, std::size_t end) {
    const std::string_view gram = line.substr(start, end - start);
    take(crc32c(gram), gram);
  };
  const LineWeights weights{bytes, byte_pair_ranks()};
  if (covering) {
    cut_covering(pairs, weights, stack.entries(), emit);
  } else {
    cut_sparse(pairs, weights, stack.entries(), emit);
  }
}

// gram_hashes for lines too long for 32-bit positions.
void gram_hashes_of_huge_line(std::string_view line, RepeatFilter* repeats, std::vector<std::uint32_t>& hashes) {
  reserve_for_line(hashes, line.size());
  for_each_gram(line, /*covering=*/false, [&](std::uint32_t hash, std::string_view) {
    if (repeats == nullptr || repeats->document().admit(hash)) hashes.push_back(hash);
  });
}

}  // namespace

namespace ngrams_impl {

void gram_hashes_portable(std::string_view line, RepeatFilter* repeats, std::vector<std::uint32_t>& hashes) {
  if (line.size() > kLongestCompactLine) return gram_hashes_of_huge_line(line, repeats, hashes);
  const unsigned char* bytes = bytes_of(line);
  append_sparse_hashes(line, repeats, hashes, [bytes](std::size_t start, std::size_t end) {
    return crc32c_impl::extend_portable(0, bytes + start, end - start);
  });
}

}  // namespace ngrams_impl

namespace {

#if defined(PELLUM_HAVE_CRC32C_SSE42)
// The same loop compiled for SSE4.2, so that each gram's hash is a few inline crc32 instructions. Grams that
// start far enough into the line use the short-message form, which may read the 7 bytes before the gram.
//
// Where the time goes: how many entries a pair pops depends on the text, so the look loop mispredicts often;
// hashing is about a quarter of the time. Two reshapings were measured and lost to this plain loop: comparing
// with the top eight entries in vector registers (the stack's scalar stores and the vector loads that follow
// them defeat store forwarding), and doing the first two looks without branches (the extra hashing cost more
// than the saved mispredictions). Computing the line's pair weights in a pass of their own before the cut
// gained nothing either.
[[gnu::target("sse4.2")]] void gram_hashes_sse42(std::string_view line, RepeatFilter* repeats,
                                                 std::vector<std::uint32_t>& hashes) {
  if (line.size() > kLongestCompactLine) return gram_hashes_of_huge_line(line, repeats, hashes);
  const unsigned char* bytes = bytes_of(line);
  append_sparse_hashes(
      line, repeats, hashes, [bytes](std::size_t start, std::size_t end) __attribute__((always_inline)) {
        return start >= 7 ? crc32c_sse42::hash_with_readable_prefix(bytes + start, end - start)
                          : crc32c_sse42::extend(0, bytes + start, end - start);
      });
}
#endif

}  // namespace

namespace ngrams_impl {

GramHashesFunction gram_hashes_hardware() {
#if defined(PELLUM_HAVE_CRC32C_SSE42)
  if (crc32c_impl::hardware_extend() != nullptr) return gram_hashes_sse42;
#endif
  return nullptr;
}

}  // namespace ngrams_impl

namespace {
// The compilation of gram_hashes' loop for this processor.
ngrams_impl::GramHashesFunction gram_hashes_function() {
  static const ngrams_impl::GramHashesFunction run = [] {
    auto hardware = ngrams_impl::gram_hashes_hardware();
    return hardware != nullptr ? hardware : ngrams_impl::gram_hashes_portable;
  }();
  return run;
}
}  // namespace

void SparseFreqScheme::gram_hashes(std::string_view line, std::vector<std::uint32_t>& hashes) const {
  if (line.size() >= 3) gram_hashes_function()(line, nullptr, hashes);
}

void SparseFreqScheme::unseen_gram_hashes(std::string_view line, RepeatFilter& repeats,
                                          std::vector<std::uint32_t>& hashes) const {
  if (line.size() >= 3) gram_hashes_function()(line, &repeats, hashes);
}

GramMap SparseFreqScheme::gram_map(std::string_view line) const {
  GramMap grams;
  for_each_gram(line, /*covering=*/false,
                [&](std::uint32_t hash, std::string_view gram) { grams.insert_or_assign(hash, gram); });
  return grams;
}

std::vector<std::uint32_t> SparseFreqScheme::bounded_gram_hashes(std::string_view line) const {
  std::vector<std::uint32_t> hashes;
  for_each_gram(line, /*covering=*/true, [&](std::uint32_t hash, std::string_view) { hashes.push_back(hash); });
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

BoundedGramMap SparseFreqScheme::bounded_gram_map(std::string_view line) const {
  BoundedGramMap grams;
  for_each_gram(line, /*covering=*/true, [&](std::uint32_t hash, std::string_view gram) {
    grams.insert_or_assign(std::pair{hash, hash}, gram);
  });
  return grams;
}

std::unique_ptr<NgramScheme> SparseFreqScheme::box_clone() const { return std::make_unique<SparseFreqScheme>(name_); }

std::vector<GramSpan> sparse_gram_spans(std::span<const std::uint32_t> weights) {
  std::vector<GramSpan> spans;
  std::vector<StackEntry<std::size_t>> stack(weights.size());
  cut_sparse(weights.size(), [&](std::size_t s) { return weights[s]; }, stack.data(),
             [&](std::size_t start, std::size_t end) { spans.push_back({start, end}); });
  return spans;
}

std::vector<GramSpan> covering_gram_spans(std::span<const std::uint32_t> weights) {
  std::vector<GramSpan> spans;
  std::vector<StackEntry<std::size_t>> stack(weights.size());
  cut_covering(weights.size(), [&](std::size_t s) { return weights[s]; }, stack.data(),
               [&](std::size_t start, std::size_t end) { spans.push_back({start, end}); });
  return spans;
}

}  // namespace pellum
