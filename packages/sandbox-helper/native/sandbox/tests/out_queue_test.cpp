// The download queue of an HTTP/2 stream: what it holds of memory is what bounds the stream, whatever the
// sizes of the reads that fill it.
#include "network/out_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox::network {
namespace {

constexpr std::size_t kCapacity = 4096;
constexpr std::size_t kMinRoom = 1024;

// What one read of `bytes` into the queue does.
void read_into(OutQueue& out, std::string_view bytes) {
  auto room = out.room(kCapacity, kMinRoom);
  ASSERT_GE(room.size(), bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  out.commit(bytes.size());
}

std::string take(OutQueue& out, std::size_t length) {
  std::string taken(length, '\0');
  taken.resize(out.take(reinterpret_cast<std::uint8_t*>(taken.data()), length));
  return taken;
}

TEST(OutQueueTest, ReadsOfOneByteShareOnePieceInsteadOfHoldingOneEach) {
  OutQueue out;
  std::string sent;
  for (int i = 0; i < 3000; ++i) {
    sent += static_cast<char>('a' + i % 26);
    read_into(out, sent.substr(i));
  }
  read_into(out, std::string(100, 'y'));
  EXPECT_EQ(out.size(), 3100u);
  EXPECT_EQ(out.held(), kCapacity);
  // Less than kMinRoom is left in the piece: the next read goes into a second one, and both count.
  read_into(out, "z");
  EXPECT_EQ(out.held(), 2 * kCapacity);
  EXPECT_EQ(take(out, 3101), sent + std::string(100, 'y') + "z");
  // The first piece, taken whole, is freed.
  EXPECT_EQ(out.held(), kCapacity);
  EXPECT_TRUE(out.empty());
}

TEST(OutQueueTest, BytesComeOutInOrderAcrossPiecesAndTakes) {
  OutQueue out;
  std::string sent, received;
  for (std::size_t n : {1u, 700u, 3000u, 50u, 4096u, 2u, 1500u}) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>((sent.size() + i) * 7 % 251);
    if (n == 4096) {
      out.append(bytes);  // an answer of the proxy's own, larger than a read's room
    } else {
      read_into(out, bytes);
    }
    sent += bytes;
    received += take(out, 333);
  }
  received += take(out, sent.size());
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(out.empty());
}

TEST(OutQueueTest, ThePieceAReadMayGoIntoIsKeptUntilTheNextRoomStartsItOver) {
  OutQueue out;
  read_into(out, "abc");
  EXPECT_EQ(take(out, 10), "abc");
  // Taken whole but not full: a read may still be on its way into the rest of it.
  EXPECT_EQ(out.held(), kCapacity);
  auto room = out.room(kCapacity, kMinRoom);
  EXPECT_EQ(room.size(), kCapacity);
  EXPECT_EQ(out.held(), kCapacity);
}

}  // namespace
}  // namespace sandbox::network
