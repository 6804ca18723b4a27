/*
 * Pins the byte layout of the index files: a 16-byte header of magic, version, term count and
 * metadata offset, 8-byte little-endian term entries, and postings blocks. A block is a zero lead
 * byte, then the length of its deltas in seven-bit groups low first, then the deltas: the first id
 * as itself and each later id as its difference from the one before. It also fixes the exact
 * values at which the three size checks refuse to pass 4GB.
 */
#include "index_format.h"

#include <gtest/gtest.h>

#include "index_test_support.h"

namespace pellum {
namespace {

using testing::block_of;
using testing::Bytes;

TEST(IndexHeaderTest, EmptyIndexHeaderBytes) {
  VectorSink sink;
  // Magic, version, term count, and 16 as the offset where the metadata begins: with no terms that
  // is straight after the 16-byte header.
  const IndexHeader header{kIndexMagic, kIndexFormatVersion, 0, 16};
  ASSERT_TRUE(header.write(sink));
  EXPECT_EQ(sink.bytes(), Bytes().text("PLM2").u32(6).u32(0).u32(16).get());
  // A term entry is its key then its second word, each little-endian, appended right behind the
  // header.
  ASSERT_TRUE(TermEntry::write(0xA1B2C3D4, 3, sink));
  EXPECT_EQ(std::vector<std::uint8_t>(sink.bytes().begin() + 16, sink.bytes().end()),
            Bytes().u8({0xD4, 0xC3, 0xB2, 0xA1, 3, 0, 0, 0}).get());
}

struct BlockCase {
  const char* name;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> block;
  friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

class PostingsBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(PostingsBlockTest, EncodesDeltaBlock) { EXPECT_EQ(block_of(GetParam().ids), GetParam().block); }

// Worked cases: 300 needs two seven-bit groups (0xAC 0x02), so the length byte is 2. Ids 1, 2, 130
// give deltas 1, 1, 128, and 128 takes two bytes, so the length is 4. A repeated id gives a zero
// delta.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PostingsBlockTest,
    ::testing::Values(BlockCase{"single_id_5", {5}, {0x00, 0x01, 0x05}},
                      BlockCase{"first_id_300", {300}, {0x00, 0x02, 0xAC, 0x02}},
                      BlockCase{"deltas_1_1_128", {1, 2, 130}, {0x00, 0x04, 0x01, 0x01, 0x80, 0x01}},
                      BlockCase{"first_id_zero", {0, 7}, {0x00, 0x02, 0x00, 0x07}},
                      BlockCase{"largest_id", {0xFFFFFFFF}, {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
                      BlockCase{"duplicates_kept", {4, 4}, {0x00, 0x02, 0x04, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PostingsBlockHeadTest, TwoHundredByteDeltaBlockHasTwoByteLength) {
  // 200 does not fit in seven bits, so its low seven bits go out with the continuation bit set
  // (0xC8), then 1.
  BlockHead head = encode_block_head(200);
  EXPECT_EQ(std::vector<std::uint8_t>(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.size)),
            (std::vector<std::uint8_t>{0x00, 0xC8, 0x01}));
  auto decoded = decode_block_head(std::span<const std::uint8_t>(head.bytes.data(), head.size));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->head_size, 3u);
  EXPECT_EQ(decoded->delta_length, 200u);
  // A nonzero lead byte or a length that never ends is no block head.
  EXPECT_FALSE(decode_block_head(std::vector<std::uint8_t>{0x01, 0x01}));
  // 0x80 then 0x80 both carry the continuation bit and the input ends, so no length can be read.
  EXPECT_FALSE(decode_block_head(std::vector<std::uint8_t>{0x00, 0x80, 0x80}));
}

TEST(IndexLimitsTest, BoundariesOfTheFourGigabyteLimits) {
  // The metadata offset is 16 + 8 × terms: 536,870,909 terms end at 4,294,967,288, which fits in
  // 32 bits, while one more reaches 4,294,967,296 = 2^32.
  EXPECT_TRUE(check_term_count(536'870'909));
  auto too_many = check_term_count(536'870'910);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "index too large: metadata offset 4294967296 exceeds 4GB limit");

  // The end is offset plus block size: 4,294,967,290 + 5 = 4,294,967,295 is the last 32-bit value,
  // and + 6 reaches 2^32.
  EXPECT_TRUE(check_postings_end(4'294'967'290, 5));
  auto past_end = check_postings_end(4'294'967'290, 6);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message(), "index too large: postings file would exceed 4GB limit at offset 4294967296");

  // A single block may be as large as 2^32 − 1 bytes but not 2^32.
  EXPECT_TRUE(check_block_size(4'294'967'295));
  auto huge = check_block_size(4'294'967'296);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "single posting list too large (4294967296 bytes), maximum is 4GB");
}

}  // namespace
}  // namespace pellum
