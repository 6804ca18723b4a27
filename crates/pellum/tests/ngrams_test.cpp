/*
 * Tests how lines are cut into sparse grams and how those grams are hashed with CRC-32C, checking
 * both against a brute-force reading of the definition. Each two adjacent bytes get a weight from
 * pair_weight over byte_pair_ranks, and a GramSpan is a half-open byte range of the line.
 * sparse_spans_by_definition turns weights into the expected spans, and hashes_of_spans turns
 * those spans into expected hashes. The hashing tests run once for each of three ways of producing
 * hashes; the hardware one is skipped where the processor lacks the instruction. They also check
 * appending, buffer growth and the repeat filter, and the last tests cover SparseFreqScheme's maps
 * and the covering grams.
 */
#include "ngrams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crc32c.h"
#include "freq.h"

namespace pellum {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

}  // namespace

// gtest finds this through the argument's namespace, so a failed comparison prints a span as its
// half-open range, e.g. "[2, 6)", instead of raw bytes.
void PrintTo(const GramSpan& span, std::ostream* out) { *out << "[" << span.start << ", " << span.end << ")"; }

namespace {

// CRC-32C of each gram, in order, which is the form the hashing functions report.
std::vector<std::uint32_t> hashes_of(const std::vector<std::string>& grams) {
  std::vector<std::uint32_t> hashes;
  for (const auto& gram : grams) hashes.push_back(crc32c(gram));
  return hashes;
}

std::vector<std::uint32_t> weights_of(std::string_view line) {
  std::vector<std::uint32_t> weights;
  // A line of n bytes has n - 1 pairs; writing the bound as s + 1 < size gives an empty line zero
  // weights, where size - 1 would wrap around.
  for (std::size_t s = 0; s + 1 < line.size(); ++s) {
    weights.push_back(pair_weight(byte_pair_ranks(), static_cast<std::uint8_t>(line[s]),
                                  static_cast<std::uint8_t>(line[s + 1])));
  }
  return weights;
}

// The sparse grams by their definition: for pair positions i < j, the gram from i to j + 2 exactly when every
// pair strictly between weighs less than both; by ascending end, then shortest first.
std::vector<GramSpan> sparse_spans_by_definition(const std::vector<std::uint32_t>& weights) {
  std::vector<GramSpan> spans;
  for (std::size_t j = 0; j < weights.size(); ++j) {
    std::uint32_t heaviest_between = 0;
    // The post-decrement in the condition lets the unsigned i run from j - 1 down to 0 and then
    // stop without wrapping; heaviest_between holds the maximum of weights i+1 .. j-1 when i is
    // tested, because it is raised only after the test.
    for (std::size_t i = j; i-- > 0;) {
      // Adjacent pairs always make the trigram. Tie example with weights {5, 5, 9}: for j = 2, i =
      // 1 gives {1, 4}; at i = 0 heaviest_between is 5, which is not below weights[0] = 5, so {0,
      // 4} is not a gram.
      const bool lighter_between = i + 1 == j || (heaviest_between < weights[i] && heaviest_between < weights[j]);
      if (lighter_between) spans.push_back({i, j + 2});
      heaviest_between = std::max(heaviest_between, weights[i]);
    }
  }
  return spans;
}

std::vector<std::uint32_t> hashes_of_spans(std::string_view line, const std::vector<GramSpan>& spans) {
  std::vector<std::uint32_t> hashes;
  // Each span is cut out as start and length, so {4, 9} hashes the five bytes "rn 0;".
  for (const auto& span : spans) hashes.push_back(crc32c(line.substr(span.start, span.end - span.start)));
  return hashes;
}

const std::string kReturnLine = "return 0;";

TEST(SparseGrams, ReturnLineWeightsAndGrams) {
  // Nine bytes give eight pair weights.
  EXPECT_THAT(weights_of(kReturnLine), ElementsAre(6, 20, 127, 69, 146, 33, 109, 474));
  // Besides the seven trigrams, the line has three longer grams. {2, 6} comes from 69 lying below
  // 127 and 146. {4, 8} comes from 33 lying below 146 and 109. {4, 9} comes from 33 and 109 lying
  // below 146 and 474.
  EXPECT_THAT(sparse_gram_spans(weights_of(kReturnLine)),
              ElementsAre(GramSpan{0, 3}, GramSpan{1, 4}, GramSpan{2, 5}, GramSpan{3, 6}, GramSpan{2, 6},
                          GramSpan{4, 7}, GramSpan{5, 8}, GramSpan{4, 8}, GramSpan{6, 9}, GramSpan{4, 9}));
}

TEST(SparseGrams, TiesStopTheLookAndEqualRunsLeaveTogether) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> weights;
    std::vector<GramSpan> spans;
  };
  // In "equal run popped whole", pair 3 (weight 7) looks past both 5s, which lie below 9 and 7,
  // and so makes {0, 5}; the two 5s make no gram with each other.
  const Case cases[] = {
      {"equal weights 5 5 9", {5, 5, 9}, {{0, 3}, {1, 4}}},
      {"equal run popped whole", {9, 5, 5, 7}, {{0, 3}, {1, 4}, {2, 5}, {0, 5}}},
      {"rising", {1, 2, 3}, {{0, 3}, {1, 4}}},
      {"falling then heavy", {3, 2, 1, 9}, {{0, 3}, {1, 4}, {2, 5}, {1, 5}, {0, 5}}},
      {"one pair", {4}, {}},
      {"no pairs", {}, {}},
  };
  for (const Case& c : cases) {
    // Each case is held to its listed spans and to the definition, so the table pins down the
    // definition as well as the fast code.
    EXPECT_EQ(sparse_gram_spans(c.weights), c.spans) << c.name;
    EXPECT_EQ(sparse_gram_spans(c.weights), sparse_spans_by_definition(c.weights)) << c.name;
  }
}

TEST(SparseGrams, AgreeWithTheirDefinitionOnRandomWeights) {
  // A fixed seed makes any failing round reproducible by its number.
  std::mt19937 random(/*seed=*/11);
  for (int round = 0; round < 2000; ++round) {
    // Lengths 0 to 23, so empty and one-pair lists come up often.
    std::vector<std::uint32_t> weights(random() % 24);
    const std::uint32_t distinct = 1 + random() % 6;  // few values, so that ties are common
    for (auto& w : weights) w = random() % distinct;
    ASSERT_EQ(sparse_gram_spans(weights), sparse_spans_by_definition(weights)) << "round " << round;
    // For n weights the span count must stay below 2(n + 1), e.g. fewer than 8 spans for 3
    // weights.
    ASSERT_LT(sparse_gram_spans(weights).size(), 2 * (weights.size() + 1));
  }
}

// gram_hashes has two compilations (hardware and portable CRC-32C); both run the same cases.
struct Variant {
  const char* name;
  // A null result means the processor cannot run this variant, and SetUp skips the test.
  ngrams_impl::GramHashesFunction (*get)();
};
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }
// The "scheme" entry sends the same cases through SparseFreqScheme: unseen_gram_hashes when a
// repeat filter is given, gram_hashes otherwise.
const Variant kVariants[] = {
    {"portable", [] { return ngrams_impl::GramHashesFunction{ngrams_impl::gram_hashes_portable}; }},
    {"hardware", [] { return ngrams_impl::gram_hashes_hardware(); }},
    {"scheme",
     [] {
       return ngrams_impl::GramHashesFunction{
           [](std::string_view line, RepeatFilter* repeats, std::vector<std::uint32_t>& hashes) {
             if (repeats == nullptr) return SparseFreqScheme().gram_hashes(line, hashes);
             SparseFreqScheme().unseen_gram_hashes(line, *repeats, hashes);
           }};
     }},
};

class GramHashesTest : public testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    run_ = GetParam().get();
    if (run_ == nullptr) GTEST_SKIP() << "this processor has no CRC-32C instruction";
  }
  std::vector<std::uint32_t> gram_hashes(std::string_view line) const {
    std::vector<std::uint32_t> hashes;
    // Lines under three bytes have no gram. The helper returns an empty list for them without
    // calling the function, and every direct run_ call below also passes three bytes or more.
    if (line.size() >= 3) run_(line, nullptr, hashes);
    return hashes;
  }
  ngrams_impl::GramHashesFunction run_ = nullptr;
};

TEST_P(GramHashesTest, WorkedLines) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> grams;
  };
  const Case cases[] = {
      {"return 0;", kReturnLine, {"ret", "etu", "tur", "urn", "turn", "rn ", "n 0", "rn 0", " 0;", "rn 0;"}},
      {"café cuts the two-byte character", "caf\xC3\xA9", {"caf", "af\xC3", "f\xC3\xA9"}},
      {"aaaaa repeats its trigram", "aaaaa", {"aaa", "aaa", "aaa"}},
      {"exactly three bytes", "abc", {"abc"}},
  };
  // The café case shows grams cutting through the two-byte é, since weights are per byte; "aaaaa"
  // shows that without a filter a repeated trigram is kept each time.
  for (const Case& c : cases) EXPECT_EQ(gram_hashes(c.line), hashes_of(c.grams)) << c.name;
  const auto hashes = gram_hashes(kReturnLine);
  // The later map tests pair these constants with the bytes "ret" and "rn 0;", so the check fixes
  // the actual checksum values and does not rest only on the crc32c helper.
  EXPECT_EQ(hashes.front(), 0x123EE88Fu);
  EXPECT_EQ(hashes.back(), 0xD06926A2u);
}

TEST_P(GramHashesTest, MatchesTheDefinitionOnRandomLines) {
  std::mt19937 random(/*seed=*/5);
  // Text-like bytes with control, high and zero bytes mixed in, lengths around the in-frame stack limit.
  const std::string alphabet = std::string("  \t\nabcdeJj~;{}()0") + '\0' + "\x7F\x80\xC3\xA9\xE2\xFF";
  for (std::size_t length : {3, 4, 5, 17, 64, 511, 512, 513, 514, 700}) {
    for (int round = 0; round < 20; ++round) {
      std::string line(length, ' ');
      for (char& c : line) c = alphabet[random() % alphabet.size()];
      const auto expected = hashes_of_spans(line, sparse_spans_by_definition(weights_of(line)));
      // ASSERT stops at the first bad length, so one fault does not flood the log across the
      // remaining rounds.
      ASSERT_EQ(gram_hashes(line), expected) << "length " << length;
    }
  }
}

// Every length up to 70 in lines that stress the cutting stack: one byte repeated (every pair ties), high
// bytes only (weights above every rank), rising and falling byte runs, and mixed text; then lengths at the
// edge of the stack kept in the call's frame.
TEST_P(GramHashesTest, MatchesTheDefinitionOnEveryShortLengthAndAtTheFrameEdge) {
  std::mt19937 random(/*seed=*/23);
  // The NUL is appended with +, because a string built from a literal alone stops at its first NUL
  // byte.
  const std::string alphabet = std::string("  \t\nabcdeJj~;{}()0") + '\0' + "\x7F\x80\xC3\xA9\xE2\xFF";
  struct Shape {
    const char* name;
    // Gives byte i of the line; only "mixed" draws from the engine, and the other shapes depend on
    // i alone.
    char (*byte_at)(std::size_t i, std::mt19937& random, const std::string& alphabet);
  };
  // "high bytes" walks 0x80 to 0xFF, "rising" goes from 32 to 121 and "falling" from 126 down to
  // 37, wrapping every 128 or 90 bytes.
  const Shape shapes[] = {
      {"one byte repeated", [](std::size_t, std::mt19937&, const std::string&) { return 'a'; }},
      {"0xFF repeated", [](std::size_t, std::mt19937&, const std::string&) { return '\xFF'; }},
      {"high bytes",
       [](std::size_t i, std::mt19937&, const std::string&) { return static_cast<char>(0x80 + i % 128); }},
      {"rising", [](std::size_t i, std::mt19937&, const std::string&) { return static_cast<char>(' ' + i % 90); }},
      {"falling", [](std::size_t i, std::mt19937&, const std::string&) { return static_cast<char>('~' - i % 90); }},
      {"mixed", [](std::size_t, std::mt19937& r, const std::string& a) { return a[r() % a.size()]; }},
  };
  std::vector<std::size_t> lengths;
  // Lengths 0 to 2 expect no hashes from both sides: the helper skips them and the definition has
  // fewer than two weights.
  for (std::size_t length = 0; length <= 70; ++length) lengths.push_back(length);
  for (std::size_t length : {4095, 4096, 4097, 4098}) lengths.push_back(length);
  for (const Shape& shape : shapes) {
    for (std::size_t length : lengths) {
      std::string line(length, ' ');
      for (std::size_t i = 0; i < length; ++i) line[i] = shape.byte_at(i, random, alphabet);
      const auto expected = hashes_of_spans(line, sparse_spans_by_definition(weights_of(line)));
      ASSERT_EQ(gram_hashes(line), expected) << shape.name << ", length " << length;
    }
  }
}

TEST_P(GramHashesTest, AppendsWithoutClearing) {
  std::vector<std::uint32_t> hashes = {7};
  run_(kReturnLine, nullptr, hashes);
  run_("caf\xC3\xA9", nullptr, hashes);
  // Expected values come from separate fresh calls, so the test shows that each call keeps earlier
  // contents, the 7 and the first line's hashes, in front of its own.
  std::vector<std::uint32_t> expected = {7};
  for (const auto& h : gram_hashes(kReturnLine)) expected.push_back(h);
  for (const auto& h : gram_hashes("caf\xC3\xA9")) expected.push_back(h);
  EXPECT_EQ(hashes, expected);
}

// The worker appends every line of a file to one list; reserving only what each line needs would copy the
// whole list once per line.
TEST_P(GramHashesTest, OneListForManyLinesGrowsGeometrically) {
  std::vector<std::uint32_t> hashes;
  int reallocations = 0;
  for (int line = 0; line < 5000; ++line) {
    const std::uint32_t* before = hashes.data();
    run_("    return x + y; // sum", nullptr, hashes);
    // A changed data() pointer means the vector moved, and adding the bool counts it. Growth by a
    // constant factor over 5000 equal lines needs only a logarithmic number of moves, so 40 is
    // exceeded only when the list grows by about one line at a time.
    reallocations += hashes.data() != before;
  }
  EXPECT_LT(reallocations, 40);
}

// With a repeat filter the loop keeps, in order, the hashes of the plain list that the document has not had
// yet: a repeat may slip through when two hashes share a slot, a new hash never goes missing.
TEST_P(GramHashesTest, UnseenHashesAreTheDocumentsNewOnesInOrder) {
  std::mt19937 random(/*seed=*/31);
  const std::string alphabet = "  \tabcdeJj~;{}()0\xC3\xA9\xFF";
  // The document holds a whole line repeated, a line whose trigram repeats and lines under three
  // bytes; each random line goes in twice, so its second copy brings only repeats.
  std::vector<std::string> document = {kReturnLine, "aaaaa", kReturnLine, "caf\xC3\xA9", "ab", "", "aaaaaaaa"};
  for (std::size_t length : {3, 9, 40, 70, 4097}) {
    std::string line(length, ' ');
    for (char& c : line) c = alphabet[random() % alphabet.size()];
    document.push_back(line);
    document.push_back(line);
  }
  RepeatFilter repeats;
  for (int pass = 0; pass < 2; ++pass) {  // the second document admits again what the first one had
    // The second pass must produce the same distinct set again, so the filter has to forget the
    // first pass here.
    repeats.start_document();
    std::vector<std::uint32_t> plain;
    std::vector<std::uint32_t> unseen;
    for (const std::string& line : document) {
      // Skipped for both lists alike, so that they stay comparable.
      if (line.size() < 3) continue;
      run_(line, nullptr, plain);
      run_(line, &repeats, unseen);
    }
    std::vector<std::uint32_t> distinct = plain;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::uint32_t> unseen_distinct = unseen;
    std::sort(unseen_distinct.begin(), unseen_distinct.end());
    unseen_distinct.erase(std::unique(unseen_distinct.begin(), unseen_distinct.end()), unseen_distinct.end());
    // Equal distinct sets mean no new hash is lost and no hash appears that the plain loop does
    // not make; duplicates let through by shared slots pass, since only distinct values are
    // compared.
    EXPECT_EQ(unseen_distinct, distinct) << "pass " << pass;
    // A subsequence of the plain list, in its order.
    std::size_t at = 0;
    for (std::uint32_t hash : unseen) {
      while (at < plain.size() && plain[at] != hash) ++at;
      ASSERT_LT(at, plain.size()) << "pass " << pass << ": a hash out of order or not made by the plain loop";
      ++at;
    }
    // The doubled lines guarantee repeats, so a filter that dropped nothing would fail here.
    EXPECT_LT(unseen.size(), plain.size()) << "pass " << pass << ": no repeat was dropped";
  }
  // Within one document: a line seen before adds nothing, a trigram repeated in a line appears once.
  repeats.start_document();
  std::vector<std::uint32_t> hashes;
  run_("aaaaa", &repeats, hashes);
  // "aaaaa" has three "aaa" grams, but within one document only the first comes out.
  EXPECT_EQ(hashes, hashes_of({"aaa"}));
  run_(kReturnLine, &repeats, hashes);
  const std::size_t after_first = hashes.size();
  run_(kReturnLine, &repeats, hashes);
  EXPECT_EQ(hashes.size(), after_first);
}

// The generator names each instance after its variant, giving test names ending in /portable,
// /hardware or /scheme.
INSTANTIATE_TEST_SUITE_P(BothHashes, GramHashesTest, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return info.param.name; });

TEST(SparseFreqScheme, ShortLinesYieldNothing) {
  const SparseFreqScheme scheme;
  // The two-byte line needs the length argument; a pointer alone would stop at the first NUL and
  // give an empty string.
  for (std::string line : {std::string(), std::string("a"), std::string("ab"), std::string("\0\0", 2)}) {
    // Prefilled, so the test sees that nothing is appended and nothing is cleared.
    std::vector<std::uint32_t> hashes = {1, 2};
    scheme.gram_hashes(line, hashes);
    EXPECT_THAT(hashes, ElementsAre(1, 2)) << line.size() << " bytes";
    EXPECT_THAT(scheme.gram_map(line), IsEmpty());
    EXPECT_THAT(scheme.bounded_gram_hashes(line), IsEmpty());
    EXPECT_THAT(scheme.bounded_gram_map(line), IsEmpty());
  }
}

TEST(SparseFreqScheme, ThreeByteLineIsOneGramInEveryOperation) {
  const SparseFreqScheme scheme;
  const std::string line = "abc";
  const std::uint32_t hash = crc32c(line);
  std::vector<std::uint32_t> hashes;
  scheme.gram_hashes(line, hashes);
  EXPECT_THAT(hashes, ElementsAre(hash));
  EXPECT_THAT(scheme.gram_map(line), UnorderedElementsAre(testing::Pair(hash, "abc")));
  EXPECT_THAT(scheme.bounded_gram_hashes(line), ElementsAre(hash));
  // In every case shown, a bounded key holds the gram's own CRC-32C twice.
  EXPECT_THAT(scheme.bounded_gram_map(line), UnorderedElementsAre(testing::Pair(std::pair{hash, hash}, "abc")));
}

TEST(SparseFreqScheme, GramMapHoldsTheSparseGramsWithTheirBytes) {
  const SparseFreqScheme scheme;
  const GramMap grams = scheme.gram_map(kReturnLine);
  std::vector<std::uint32_t> hashes;
  scheme.gram_hashes(kReturnLine, hashes);
  // Ten sparse grams and ten map entries means no two grams of "return 0;" share a hash.
  ASSERT_EQ(grams.size(), hashes.size()) << "ten distinct grams";
  for (const auto& [hash, bytes] : grams) {
    EXPECT_EQ(crc32c(bytes), hash);
    // The values point into kReturnLine's own storage, so they stay valid only as long as the line
    // does.
    EXPECT_TRUE(bytes.data() >= kReturnLine.data() && bytes.data() + bytes.size() <= kReturnLine.data() + 9)
        << "bytes borrowed from the line";
  }
  EXPECT_EQ(grams.at(0xD06926A2), "rn 0;");
}

// "aaaaa" holds the gram "aaa" three times; the maps keep the bytes of the one emitted last.
TEST(SparseFreqScheme, MapsKeepTheLaterOfTwoGramsWithOneHash) {
  const SparseFreqScheme scheme;
  const std::string line = "aaaaa";
  const std::uint32_t hash = crc32c("aaa");
  const GramMap grams = scheme.gram_map(line);
  ASSERT_EQ(grams.size(), 1u);
  // Sparse spans of "aaaaa" come out as {0,3}, {1,4}, {2,5}, so the kept entry starts at byte 2;
  // covering spans come out as {2,5}, {1,4}, {0,3}, so that map keeps byte 0.
  EXPECT_EQ(grams.at(hash).data(), line.data() + 2) << "sparse grams end last at the end of the line";
  const BoundedGramMap covering = scheme.bounded_gram_map(line);
  ASSERT_EQ(covering.size(), 1u);
  EXPECT_EQ(covering.at({hash, hash}).data(), line.data()) << "covering grams close from the top, last at 0";
}

TEST(CoveringGrams, ReturnLine) {
  EXPECT_THAT(covering_gram_spans(weights_of(kReturnLine)),
              ElementsAre(GramSpan{0, 3}, GramSpan{1, 4}, GramSpan{2, 6}, GramSpan{4, 9}));
  const SparseFreqScheme scheme;
  auto expected = hashes_of({"ret", "etu", "turn", "rn 0;"});
  // The result is compared with a sorted list, so bounded_gram_hashes returns its hashes sorted
  // rather than in span order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scheme.bounded_gram_hashes(kReturnLine), expected);
  EXPECT_THAT(scheme.bounded_gram_map(kReturnLine),
              UnorderedElementsAre(testing::Pair(std::pair{0x123EE88Fu, 0x123EE88Fu}, "ret"),
                                   testing::Pair(std::pair{crc32c("etu"), crc32c("etu")}, "etu"),
                                   testing::Pair(std::pair{crc32c("turn"), crc32c("turn")}, "turn"),
                                   testing::Pair(std::pair{0xD06926A2u, 0xD06926A2u}, "rn 0;")));
}

TEST(CoveringGrams, LongDecreasingLineIsTrimmedAtTheSpanLimit) {
  std::vector<std::uint32_t> weights(39);
  // Weights fall strictly from 1000 to 962, so no pair is heavier than an earlier one and nothing
  // closes a gram early. The result is 38 trigrams, one for each start 0..37: 40 bytes hold no
  // trigram at 38.
  for (std::size_t s = 0; s < weights.size(); ++s) weights[s] = static_cast<std::uint32_t>(1000 - s);
  std::vector<GramSpan> expected;
  for (std::size_t start = 0; start <= 9; ++start) expected.push_back({start, start + 3});   // trims at 29..38
  for (std::size_t start = 37; start >= 10; --start) expected.push_back({start, start + 3});  // end of line
  EXPECT_EQ(covering_gram_spans(weights), expected);
}

TEST(CoveringGrams, RepeatedTrigramCollapsesToOneHash) {
  // Equal weights never pop each other; the end of the line closes them from the top.
  EXPECT_THAT(covering_gram_spans(weights_of("aaaaa")), ElementsAre(GramSpan{2, 5}, GramSpan{1, 4}, GramSpan{0, 3}));
  EXPECT_THAT(SparseFreqScheme().bounded_gram_hashes("aaaaa"), ElementsAre(crc32c("aaa")));
}

// Whatever the weights, covering grams are sparse grams and leave no byte of the line uncovered.
TEST(CoveringGrams, AreSparseGramsThatCoverTheLine) {
  std::mt19937 random(/*seed=*/3);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint32_t> weights(2 + random() % 80);
    // Odd rounds draw from 1 to 4 values, so ties abound; even rounds draw from up to 1000, so
    // most weights differ.
    const std::uint32_t distinct = 1 + random() % (round % 2 ? 4 : 1000);
    for (auto& w : weights) w = random() % distinct;
    const auto sparse = sparse_gram_spans(weights);
    // One flag per byte: n weights describe n + 1 bytes.
    std::vector<bool> covered(weights.size() + 1, false);
    for (const GramSpan& span : covering_gram_spans(weights)) {
      ASSERT_NE(std::find(sparse.begin(), sparse.end(), span), sparse.end()) << "round " << round;
      std::fill(covered.begin() + span.start, covered.begin() + span.end, true);
    }
    // No flag may stay false, so the covering spans together must reach every byte of the line.
    ASSERT_EQ(std::count(covered.begin(), covered.end(), false), 0) << "round " << round;
  }
}

TEST(SparseFreqScheme, NameAndClone) {
  const SparseFreqScheme scheme;
  EXPECT_EQ(scheme.name(), "github-sparse-freq");
  const std::unique_ptr<NgramScheme> clone = scheme.box_clone();
  // The clone must be a separate object that keeps the name and gives the same results.
  ASSERT_NE(clone.get(), &scheme);
  EXPECT_EQ(clone->name(), "github-sparse-freq");
  EXPECT_EQ(clone->bounded_gram_hashes(kReturnLine), scheme.bounded_gram_hashes(kReturnLine));
  // A name passed to the constructor replaces the default one and is carried into the clone.
  EXPECT_EQ(SparseFreqScheme("other").box_clone()->name(), "other");
}

}  // namespace
}  // namespace pellum
