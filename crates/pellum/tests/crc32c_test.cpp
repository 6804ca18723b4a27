// One test body, run against every CRC-32C implementation, so that the hardware and the portable variants
// can never drift apart.
#include "crc32c.h"
#include "crc32c_sse42.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pellum {
namespace {

// A way of getting one extend function under a name; get() may return null where the processor
// lacks the instruction, and SetUp then skips the case instead of failing it.
struct Implementation {
  const char* name;
  crc32c_impl::ExtendFunction (*get)();
};

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const Implementation& implementation, std::ostream* out) { *out << implementation.name; }

// portable and hardware are reached directly; selected goes through crc32c_extend, the function
// the rest of the program calls, so whichever variant it picks is held to the same cases.
const Implementation kImplementations[] = {
    {"portable", [] { return crc32c_impl::ExtendFunction{crc32c_impl::extend_portable}; }},
    {"hardware", [] { return crc32c_impl::hardware_extend(); }},
    {"selected", [] { return crc32c_impl::ExtendFunction{crc32c_extend}; }},
};

// One bit at a time, straight from the definition: the oracle the fast variants are held to.
std::uint32_t crc32c_bitwise(const std::vector<unsigned char>& bytes) {
  // Reflected CRC-32C: the register starts as all ones, each bit shifted out to the right XORs in
  // the reflected polynomial 0x82F63B78, and the result is inverted.
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
  }
  // The final inversion is why the empty case expects 0: nothing is fed in, and ~0xFFFFFFFF is 0.
  return ~crc;
}

// Each instantiation runs both tests below against the one function that SetUp fetched.
class Crc32cTest : public testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    extend_ = GetParam().get();
    if (extend_ == nullptr) GTEST_SKIP() << "this processor has no CRC-32C instruction";
  }
  // An initial value of 0 stands for no bytes yet; the split tests pass an earlier result back in
  // as that value to go on where it stopped.
  std::uint32_t crc(const std::vector<unsigned char>& bytes) const { return extend_(0, bytes.data(), bytes.size()); }

  crc32c_impl::ExtendFunction extend_ = nullptr;
};

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST_P(Crc32cTest, KnownValues) {
  // Two 32-byte patterns whose bytes all differ, so a variant that mixes up byte order or block
  // order gets a different value.
  std::vector<unsigned char> ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<unsigned char>(i);
    descending[i] = static_cast<unsigned char>(31 - i);
  }
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"check value", bytes_of("123456789"), 0xE3069283},
      {"empty", {}, 0x00000000},
      {"32 zero bytes", std::vector<unsigned char>(32, 0x00), 0x8A9136AA},
      {"32 bytes 0xFF", std::vector<unsigned char>(32, 0xFF), 0x62A8AB43},
      {"ascending 0..31", ascending, 0x46DD794E},
      {"descending 31..0", descending, 0x113FDB5C},
      {"trigram ret", bytes_of("ret"), 0x123EE88F},
      {"gram rn 0;", bytes_of("rn 0;"), 0xD06926A2},
  };
  // Every case is checked, even after a mismatch, and the failure names the case.
  for (const Case& c : cases) EXPECT_EQ(crc(c.bytes), c.expected) << c.name;
}

// Every length up to a few 8-byte blocks past the tail handling, every split point, odd start addresses.
TEST_P(Crc32cTest, MatchesDefinitionAtEveryLengthAndSplit) {
  // A fixed seed, so a failing length or split repeats on every run.
  std::mt19937 random(/*seed=*/20240613);
  std::vector<unsigned char> storage(300);
  for (auto& b : storage) b = static_cast<unsigned char>(random());
  // Offsets 1, 3 and 7 start the input off an 8-byte boundary of the buffer, so any alignment
  // prologue and block loop are both exercised.
  for (std::size_t offset : {0, 1, 3, 7}) {
    // Lengths stop where offset plus length reaches 80; at offset 7 that is length 73.
    for (std::size_t length = 0; length + offset <= 80; ++length) {
      std::vector<unsigned char> bytes(storage.begin() + offset, storage.begin() + offset + length);
      const std::uint32_t expected = crc32c_bitwise(bytes);
      // The implementation reads from storage itself, at the odd address, and not from the aligned
      // copy that the oracle uses.
      const unsigned char* p = storage.data() + offset;
      ASSERT_EQ(extend_(0, p, length), expected) << "offset " << offset << " length " << length;
      for (std::size_t split = 0; split <= length; ++split) {
        // Extending the CRC of the first split bytes with the rest must give the whole input's
        // CRC, split 0 and split length included.
        ASSERT_EQ(extend_(extend_(0, p, split), p + split, length - split), expected)
            << "offset " << offset << " length " << length << " split " << split;
      }
    }
  }
  // All 300 bytes, well past the 80 covered above, for the long-input path.
  std::vector<unsigned char> long_buffer(storage.begin(), storage.end());
  EXPECT_EQ(crc(long_buffer), crc32c_bitwise(long_buffer));
}

INSTANTIATE_TEST_SUITE_P(AllImplementations, Crc32cTest, testing::ValuesIn(kImplementations),
                         [](const testing::TestParamInfo<Implementation>& info) { return info.param.name; });

// Compares the two variants directly on fresh random data up to 256 bytes, first on each prefix
// and then on the remainder extended from each one's own prefix result.
TEST(Crc32c, HardwareAndPortableAgreeOnRandomBuffers) {
  auto hardware = crc32c_impl::hardware_extend();
  if (hardware == nullptr) GTEST_SKIP() << "this processor has no CRC-32C instruction";
  std::mt19937 random(/*seed=*/7);
  for (std::size_t length = 0; length <= 256; ++length) {
    std::vector<unsigned char> bytes(length);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    for (std::size_t split = 0; split <= length; ++split) {
      std::uint32_t portable = crc32c_impl::extend_portable(0, bytes.data(), split);
      std::uint32_t fast = hardware(0, bytes.data(), split);
      ASSERT_EQ(fast, portable) << "length " << split;
      ASSERT_EQ(hardware(fast, bytes.data() + split, length - split),
                crc32c_impl::extend_portable(portable, bytes.data() + split, length - split))
          << "length " << length << " split " << split;
    }
  }
}

#if defined(PELLUM_HAVE_CRC32C_SSE42)
// Built for SSE4.2, so it is called only after the test below has seen hardware_extend() return
// non-null.
[[gnu::target("sse4.2")]] std::uint32_t hash_with_readable_prefix(const unsigned char* data, std::size_t size) {
  return crc32c_sse42::hash_with_readable_prefix(data, size);
}

// The short-message form folds the initial value in as a constant per length and reads (then masks) bytes
// before the message: garbage there must never change the result.
TEST(Crc32c, ShortMessageFormMatchesDefinitionWhateverPrecedesIt) {
  // 8 random bytes come before each message, so whatever the short form reads ahead of the data is
  // garbage that differs from round to round.
  if (crc32c_impl::hardware_extend() == nullptr) GTEST_SKIP() << "this processor has no CRC-32C instruction";
  std::mt19937 random(/*seed=*/99);
  std::vector<unsigned char> storage(8 + 80);
  for (int round = 0; round < 20; ++round) {
    for (auto& b : storage) b = static_cast<unsigned char>(random());
    // Lengths start at 1; the empty message is not passed to this form.
    for (std::size_t length = 1; length <= 80; ++length) {
      std::vector<unsigned char> bytes(storage.begin() + 8, storage.begin() + 8 + length);
      ASSERT_EQ(hash_with_readable_prefix(storage.data() + 8, length), crc32c_bitwise(bytes)) << "length " << length;
    }
  }
}
#endif

}  // namespace
}  // namespace pellum
