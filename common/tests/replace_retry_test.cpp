/*
 * Tests the policy for replacing a file on Windows, with the system calls replaced by scripted
 * results so no file is touched. classify_replace_error sorts an error code into done, busy,
 * unsupported or failed. busy_pause gives the wait before each retry and says when to stop.
 * replace_with_retries tries the POSIX rename first, switches once to the older move if that is
 * unsupported, and retries only while the result is busy.
 */
#include "replace_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace common {
namespace {

using std::chrono::milliseconds;

// Only access denied and sharing or lock violations mean retry. Four codes mean the call is
// unsupported and trigger the fallback. Everything else, such as path not found or disk full, ends
// at once.
TEST(ClassifyReplaceErrorTest, BusyOnlyForAccessSharingAndLockErrors) {
  const struct {
    const char* name;
    std::uint32_t code;
    ReplaceTry outcome;
  } cases[] = {
      {"success", 0, ReplaceTry::kDone},
      {"access_denied", 5, ReplaceTry::kBusy},
      {"sharing_violation", 32, ReplaceTry::kBusy},
      {"lock_violation", 33, ReplaceTry::kBusy},
      {"invalid_parameter", 87, ReplaceTry::kUnsupported},
      {"not_supported", 50, ReplaceTry::kUnsupported},
      {"invalid_function", 1, ReplaceTry::kUnsupported},
      {"call_not_implemented", 120, ReplaceTry::kUnsupported},
      {"path_not_found", 3, ReplaceTry::kFailed},
      {"disk_full", 112, ReplaceTry::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_replace_error(c.code), c.outcome);
  }
}

TEST(BusyPauseTest, DoublesFromOneMillisecondToAHundredAndStopsAfterAboutTwoSeconds) {
  // The pause is 2^n ms while that stays under 100 ms, then capped: 64 ms at 6, 100 ms from 7 on.
  EXPECT_EQ(busy_pause(0), milliseconds{1});
  EXPECT_EQ(busy_pause(1), milliseconds{2});
  EXPECT_EQ(busy_pause(6), milliseconds{64});
  EXPECT_EQ(busy_pause(7), milliseconds{100});
  milliseconds total{0};
  int pauses = 0;
  // busy_pause gives nothing once the retries are spent, which ends the loop.
  while (auto pause = busy_pause(pauses)) {
    total += *pause;
    ++pauses;
  }
  // Seven doubling pauses sum to 127 ms, and 19 more of 100 ms add 1900 ms: 26 pauses, 2027 ms in
  // all.
  EXPECT_EQ(pauses, 26);
  EXPECT_EQ(total, milliseconds{2027});
}

// The tries a replacement makes against scripted results: "p" a POSIX rename, "m" the older move, "z" a pause.
struct Script {
  // Scripted codes for each step, used front first.
  std::deque<std::uint32_t> posix, legacy;
  std::string trace;
  milliseconds paused{0};

  // The steps capture this Script by reference, so every call is logged in trace and every pause
  // is added to paused.
  std::uint32_t run() {
    ReplaceSteps steps{
        .posix_rename = [&] { return next(posix, 'p'); },
        .legacy_move = [&] { return next(legacy, 'm'); },
        .pause =
            [&](milliseconds pause) {
              trace += 'z';
              paused += pause;
            },
    };
    return replace_with_retries(steps);
  }
  // The last scripted result repeats once the script runs out.
  std::uint32_t next(std::deque<std::uint32_t>& results, char step) {
    trace += step;
    // front is read before any size check, so each list must hold at least one result.
    std::uint32_t code = results.front();
    if (results.size() > 1) results.pop_front();
    return code;
  }
};

TEST(ReplaceWithRetriesTest, FallsBackOnceAndRetriesOnlyWhileBusy) {
  const struct {
    const char* name;
    std::deque<std::uint32_t> posix, legacy;
    std::uint32_t result;
    std::string trace;
  } cases[] = {
      {"posix_at_once", {0}, {0}, 0, "p"},
      {"posix_after_readers_let_go", {32, 5, 0}, {0}, 0, "pzpzp"},
      {"unsupported_posix_falls_back", {87}, {0}, 0, "pm"},
      {"fallback_waits_for_readers", {87}, {5, 5, 0}, 0, "pmzmzm"},
      {"other_error_ends_at_once", {3}, {0}, 3, "p"},
      {"fallback_error_ends_at_once", {50}, {112}, 112, "pm"},
      {"unsupported_fallback_is_an_error", {87}, {87}, 87, "pm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{.posix = c.posix, .legacy = c.legacy};
    EXPECT_EQ(script.run(), c.result);
    EXPECT_EQ(script.trace, c.trace);
  }
}

TEST(ReplaceWithRetriesTest, FileHeldForGoodGivesItsErrorAfterAboutTwoSeconds) {
  Script script{.posix = {87}, .legacy = {5}};
  // The move stays busy every time, so the last busy code is what comes back once the pauses run
  // out.
  EXPECT_EQ(script.run(), 5u);
  std::string expected = "pm";
  for (int i = 0; i < 26; ++i) expected += "zm";
  EXPECT_EQ(script.trace, expected);  // 27 moves, the fallback never turns back to POSIX
  EXPECT_EQ(script.paused, milliseconds{2027});
}

}  // namespace
}  // namespace common
