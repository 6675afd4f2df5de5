// The window of scheme bytes a web view may have unconfirmed: it follows how long the pings take
// to come back, within its bounds, and one slow turn of the web process counts once.
#include "platform/flow_window.h"

#include <gtest/gtest.h>

namespace {

using platform::FlowWindow;
using Wait = FlowWindow::Wait;

constexpr Wait kSlow = FlowWindow::kTargetWait * 3;
constexpr Wait kFast = FlowWindow::kTargetWait / 4;

// One turn: a ping goes, a stream is held back if `held`, and the ping comes back after `wait`.
void turn(FlowWindow& window, Wait wait, bool held = true) {
  const std::uint64_t ping = window.ping_sent();
  if (held) window.held_back();
  window.answered(ping, wait);
}

TEST(FlowWindow, SlowAnswersShrinkItToItsFloorAndFastOnesGrowItToItsCeiling) {
  FlowWindow window;
  EXPECT_EQ(window.size(), FlowWindow::kFirst);
  turn(window, kSlow);
  EXPECT_EQ(window.size(), FlowWindow::kFirst * 3 / 4);
  for (int i = 0; i < 100; ++i) turn(window, kSlow);
  EXPECT_EQ(window.size(), FlowWindow::kSmallest);
  EXPECT_GT(window.ping_step(), 0u);

  turn(window, kFast);
  EXPECT_EQ(window.size(), FlowWindow::kSmallest * 9 / 8);
  for (int i = 0; i < 200; ++i) turn(window, kFast);
  EXPECT_EQ(window.size(), FlowWindow::kLargest);
  EXPECT_EQ(window.ping_step(), FlowWindow::kLargest / 2);
}

struct KeepCase {
  const char* what;
  Wait wait;
  bool held;
};
constexpr KeepCase kKeepCases[] = {
    {"near the target", FlowWindow::kTargetWait, true},
    {"fast, but nothing waited for room", kFast, false},
};

TEST(FlowWindow, StaysWhereNothingCallsForAChange) {
  for (const auto& c : kKeepCases) {
    FlowWindow window;
    turn(window, c.wait, c.held);
    EXPECT_EQ(window.size(), FlowWindow::kFirst) << c.what;
  }
}

TEST(FlowWindow, PingsSentBeforeAChangeDoNotChangeItAgain) {
  FlowWindow window;
  // Four pings on their way, answered together after one slow turn of the web process.
  const std::uint64_t first = window.ping_sent();
  const std::uint64_t second = window.ping_sent();
  const std::uint64_t third = window.ping_sent();
  window.answered(first, kSlow);
  window.answered(second, kSlow);
  const std::uint64_t after = window.ping_sent();
  window.answered(third, kSlow);
  EXPECT_EQ(window.size(), FlowWindow::kFirst * 3 / 4);
  // The first ping sent after the change tells of the new window.
  window.answered(after, kSlow);
  EXPECT_EQ(window.size(), FlowWindow::kFirst * 3 / 4 * 3 / 4);
}

}  // namespace
