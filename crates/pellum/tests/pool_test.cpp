#include "pool.h"

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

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

// The pool gets one thread per processor the process may run on, not per processor of the machine.
TEST(ThreadPoolTest, DefaultSizeFollowsTheAffinityMask) {
#ifdef _WIN32
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  const DWORD_PTR lowest = process_mask & (~process_mask + 1);
  if (!SetProcessAffinityMask(GetCurrentProcess(), lowest)) GTEST_SKIP() << "the affinity mask cannot be set here";
  const std::size_t confined = ThreadPool::default_size();
  SetProcessAffinityMask(GetCurrentProcess(), process_mask);
  EXPECT_EQ(confined, 1u);
#else
  // The mask is the calling thread's, so a thread of its own is confined and the test's others are not.
  std::size_t confined = 0;
  std::size_t two = 0;
  std::thread([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(allowed[0], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    confined = ThreadPool::default_size();
    if (allowed.size() >= 2) {
      CPU_SET(allowed[1], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      two = ThreadPool::default_size();
    }
  }).join();
  EXPECT_EQ(confined, 1u);
  if (two != 0) EXPECT_EQ(two, 2u);
#endif
  EXPECT_EQ(ThreadPool(ThreadPool::default_size()).size(), ThreadPool::available_processors());
}

}  // namespace
}  // namespace pellum
