// The n-gram scheme: cuts one line of text into sparse grams (byte ranges of three or more bytes whose two
// end pairs both weigh more than every pair inside them, a pair's weight being its rarity) and hashes each
// with CRC-32C. The hashes are the keys under which a document is indexed.
//
//   std::unique_ptr<pellum::NgramScheme> scheme = std::make_unique<pellum::SparseFreqScheme>();
//   std::vector<std::uint32_t> keys;                       // reused for every line of a file
//   for (std::string_view line : lines) scheme->gram_hashes(line, keys);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "repeat_filter.h"
#include "seeded_hash.h"

namespace pellum {

// The name under which indexes record the scheme of the program.
inline constexpr std::string_view kSparseFreqSchemeName = "github-sparse-freq";

// Gram hash → the gram's bytes, borrowed from the line.
using GramMap = std::unordered_map<std::uint32_t, std::string_view, SeededHash>;
// (gram hash, gram hash) → the gram's bytes, borrowed from the line.
using BoundedGramMap = std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::string_view, SeededHash>;

// Lines are byte strings: any bytes are accepted (zero bytes, invalid UTF-8), and no operation can fail.
class NgramScheme {
 public:
  virtual ~NgramScheme() = default;

  // The name recorded in the index; borrowed from the scheme.
  virtual std::string_view name() const = 0;
  // Appends the hash of every sparse gram of `line` to `hashes`, in emission order, duplicates included; the
  // list is never cleared. A line shorter than three bytes appends nothing.
  virtual void gram_hashes(std::string_view line, std::vector<std::uint32_t>& hashes) const = 0;
  // gram_hashes without the hashes that `repeats` has already seen in its current document (it may let a
  // repeat through, never drops a new hash); it remembers the ones appended. Checking each hash as it is
  // made saves storing the repeats and reading them back, which a separate filter pass took.
  virtual void unseen_gram_hashes(std::string_view line, RepeatFilter& repeats,
                                  std::vector<std::uint32_t>& hashes) const = 0;
  // The same grams as gram_hashes; of two grams with one hash, the later one's bytes stay.
  virtual GramMap gram_map(std::string_view line) const = 0;
  // The hashes of the covering grams (sparse grams that together cover every byte of the line, cut so that
  // the stack never reaches back more than kCoveringSpanLimit pairs), ascending and distinct.
  virtual std::vector<std::uint32_t> bounded_gram_hashes(std::string_view line) const = 0;
  // The covering grams, keyed by their hash twice; of two grams with one hash, the later one's bytes stay.
  virtual BoundedGramMap bounded_gram_map(std::string_view line) const = 0;
  // A separately owned copy.
  virtual std::unique_ptr<NgramScheme> box_clone() const = 0;
};

// Weighs pairs by the built-in byte-pair ranks (freq.h). Shared by all worker threads without locking: every
// call keeps its working state to itself.
class SparseFreqScheme final : public NgramScheme {
 public:
  // `name` must outlive the scheme (a literal, as for the program's scheme).
  explicit SparseFreqScheme(std::string_view name = kSparseFreqSchemeName) : name_(name) {}

  std::string_view name() const override { return name_; }
  void gram_hashes(std::string_view line, std::vector<std::uint32_t>& hashes) const override;
  void unseen_gram_hashes(std::string_view line, RepeatFilter& repeats,
                          std::vector<std::uint32_t>& hashes) const override;
  GramMap gram_map(std::string_view line) const override;
  std::vector<std::uint32_t> bounded_gram_hashes(std::string_view line) const override;
  BoundedGramMap bounded_gram_map(std::string_view line) const override;
  std::unique_ptr<NgramScheme> box_clone() const override;

 private:
  std::string_view name_;
};

// The two cutting algorithms over given pair weights (weights[s] weighs bytes s and s + 1, so the line has
// weights.size() + 1 bytes), as byte ranges in emission order. The scheme runs exactly these over the weights
// of its lines; they are exposed so that they can be examined with weights no real line has.
struct GramSpan {
  std::size_t start;
  std::size_t end;  // exclusive
  friend bool operator==(const GramSpan&, const GramSpan&) = default;
};
std::vector<GramSpan> sparse_gram_spans(std::span<const std::uint32_t> weights);
std::vector<GramSpan> covering_gram_spans(std::span<const std::uint32_t> weights);

// The two compilations of gram_hashes' loop, chosen once per process by the processor's CRC-32C support. With
// `repeats` they are unseen_gram_hashes, without (null) gram_hashes.
namespace ngrams_impl {
using GramHashesFunction = void (*)(std::string_view line, RepeatFilter* repeats, std::vector<std::uint32_t>& hashes);
// Lines of three or more bytes only.
void gram_hashes_portable(std::string_view line, RepeatFilter* repeats, std::vector<std::uint32_t>& hashes);
// Null when the processor (or this build's target) has no CRC-32C instruction.
GramHashesFunction gram_hashes_hardware();
}  // namespace ngrams_impl

// The widest span, in pair positions, after which the covering algorithm cuts at the bottom of its stack.
inline constexpr std::size_t kCoveringSpanLimit = 29;

}  // namespace pellum
