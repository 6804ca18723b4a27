// The download queue of an HTTP/2 stream: what it holds of memory is what bounds the stream, whatever the
// sizes of the reads that fill it, and what draws on the process's total for download pieces.
#include "network/out_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/download_budget.h"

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

// The queues of three streams against a total of three pieces: each new piece draws on the total while it has
// room, then only the allowance is given, and only to a queue that holds nothing; what the client takes goes
// back, and with it the next full piece.
TEST(DownloadBudgetTest, PiecesDrawOnTheTotalPastItOnlyTheAllowanceAndGoBackWhenTaken) {
  constexpr std::size_t kPiece = 64 * 1024;
  auto budget = std::make_shared<DownloadBudget>(/*limit=*/3 * kPiece);
  OutQueue first(budget->share()), second(budget->share()), third(budget->share());
  auto fill = [](OutQueue& out) {
    auto room = out.room(kPiece, kMinRoom);
    std::fill(room.begin(), room.end(), 'x');
    out.commit(room.size());
    return room.size();
  };
  EXPECT_EQ(fill(first), kPiece);
  EXPECT_EQ(fill(first), kPiece);
  EXPECT_EQ(fill(second), kPiece);
  EXPECT_EQ(budget->in_use(), 3 * kPiece);
  // The total is held: a queue that holds nothing still gets its allowance, past the total ...
  EXPECT_EQ(fill(third), kDownloadAllowance);
  EXPECT_EQ(budget->in_use(), 3 * kPiece + kDownloadAllowance);
  // ... and no more, nor does a queue that holds pieces of the total.
  EXPECT_TRUE(third.room(kPiece, kMinRoom).empty());
  EXPECT_TRUE(second.room(kPiece, kMinRoom).empty());
  EXPECT_EQ(budget->in_use(), 3 * kPiece + kDownloadAllowance);

  // What the client takes goes back as its pieces are freed.
  std::vector<std::uint8_t> client(2 * kPiece);
  EXPECT_EQ(first.take(client.data(), kPiece + 10), kPiece + 10);
  EXPECT_EQ(budget->in_use(), 2 * kPiece + kDownloadAllowance);
  // The allowance's piece, taken whole, is freed too; the room in the total makes the next piece a full one.
  EXPECT_EQ(third.take(client.data(), kDownloadAllowance), kDownloadAllowance);
  EXPECT_EQ(fill(third), kPiece);
  EXPECT_EQ(budget->in_use(), 3 * kPiece);

  // The proxy's own answer is never refused, and counts.
  OutQueue answer(budget->share());
  answer.append(std::string(40 * 1024, 'a'));
  EXPECT_EQ(budget->in_use(), 3 * kPiece + 40 * 1024);
}

TEST(DownloadBudgetTest, AQueueGivesBackAllItHoldsWhenItEnds) {
  auto budget = std::make_shared<DownloadBudget>(/*limit=*/1024 * 1024);
  {
    OutQueue out(budget->share());
    out.commit(out.room(256 * 1024, kMinRoom).size() - 1);
    out.append("the rest");
    EXPECT_EQ(budget->in_use(), out.held());
    EXPECT_GT(out.held(), 0u);
  }
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace sandbox::network
