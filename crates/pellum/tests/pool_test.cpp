#include "pool.h"

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellum {
namespace {

TEST(BoundedChannelTest, EveryItemReachesExactlyOneReceiverInTheOrderOfItsSender) {
  // Capacities that keep the senders waiting on a full channel most of the time, the smallest included.
  for (const std::size_t capacity : {1u, 2u, 5u, 64u}) {
    constexpr std::uint32_t kSenders = 3;
    constexpr std::uint32_t kReceivers = 4;
    constexpr std::uint32_t kPerSender = 5000;
    BoundedChannel<std::uint32_t> channel(capacity);
    std::vector<std::vector<std::uint32_t>> received(kReceivers);
    {
      std::vector<std::jthread> threads;
      for (std::uint32_t r = 0; r < kReceivers; ++r) {
        threads.emplace_back([&, r] {
          while (auto item = channel.receive()) received[r].push_back(*item);
        });
      }
      std::vector<std::jthread> senders;
      for (std::uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          for (std::uint32_t i = 0; i < kPerSender; ++i) EXPECT_TRUE(channel.send(s * kPerSender + i));
        });
      }
      senders.clear();  // joined: everything is sent
      channel.close();
    }
    std::vector<std::uint32_t> all;
    for (const auto& items : received) {
      // A receiver takes a sender's items in the order they were sent.
      for (std::uint32_t s = 0; s < kSenders; ++s) {
        std::vector<std::uint32_t> from_sender;
        std::copy_if(items.begin(), items.end(), std::back_inserter(from_sender),
                     [&](std::uint32_t item) { return item / kPerSender == s; });
        EXPECT_TRUE(std::is_sorted(from_sender.begin(), from_sender.end())) << "capacity " << capacity;
      }
      all.insert(all.end(), items.begin(), items.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<std::uint32_t> expected(kSenders * kPerSender);
    std::iota(expected.begin(), expected.end(), 0u);
    EXPECT_EQ(all, expected) << "capacity " << capacity;
  }
}

TEST(BoundedChannelTest, ClosingReleasesASenderWaitingOnAFullChannelAndReceiversDrainTheRest) {
  BoundedChannel<int> channel(2);
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  bool sent = true;
  std::jthread sender([&] { sent = channel.send(3); });  // waits: the channel is full
  channel.close();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

}  // namespace
}  // namespace pellum
