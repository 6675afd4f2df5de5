// The window of scheme bytes a web view may have unconfirmed: it follows how much the pings' round
// trips grow over the shortest recent one (up to a bound), within its own bounds, and one slow turn
// of the web process counts once.
#include "platform/stream/flow_window.h"

#include <gtest/gtest.h>

namespace {

using platform::FlowWindow;
using Wait = FlowWindow::Wait;

constexpr Wait kFast = FlowWindow::kTargetWait / 4;
constexpr Wait kSlow = kFast + FlowWindow::kTargetWait * 3;

// One turn: a ping goes, a stream is held back if `held`, and the ping comes back after `wait`.
void turn(FlowWindow& window, Wait wait, bool held) {
  const std::uint64_t ping = window.ping_sent();
  if (held) window.held_back();
  window.answered(ping, wait);
}

TEST(FlowWindow, ShrinksWhileItsBytesAddToTheWaitAndGrowsWhileTheyDoNot) {
  FlowWindow window;
  EXPECT_EQ(window.size(), FlowWindow::kFirst);
  turn(window, kFast, false);  // the base
  turn(window, kSlow, false);
  EXPECT_EQ(window.size(), FlowWindow::kFirst * 3 / 4);
  for (int i = 0; i < 100; ++i) {
    turn(window, kFast, false);
    turn(window, kSlow, false);
  }
  EXPECT_EQ(window.size(), FlowWindow::kSmallest);

  turn(window, kFast, true);
  EXPECT_EQ(window.size(), FlowWindow::kSmallest * 9 / 8);
  for (int i = 0; i < 200; ++i) turn(window, kFast, true);
  EXPECT_EQ(window.size(), FlowWindow::kLargest);
  EXPECT_EQ(window.ping_step(), FlowWindow::kLargest / 2);

  // A web process never quicker than kSlow is busy with the bytes it is handed.
  FlowWindow busy;
  for (int i = 0; i < 100; ++i) turn(busy, kSlow, false);
  EXPECT_EQ(busy.size(), FlowWindow::kSmallest);
}

struct KeepCase {
  const char* what;
  bool base_first;  // one short round trip before the case's own
  Wait wait;
  bool held;
  int turns;
};
constexpr KeepCase kKeepCases[] = {
    {"its bytes add about the target", true, kFast + FlowWindow::kTargetWait, true, 1},
    {"fast, but nothing waited for room", true, kFast, false, 1},
    {"every round trip a little long: the web process's own work", false,
     FlowWindow::kLongestBase + FlowWindow::kTargetWait * 3 / 4, false, 100},
};

TEST(FlowWindow, StaysWhereNothingCallsForAChange) {
  for (const auto& c : kKeepCases) {
    FlowWindow window;
    if (c.base_first) turn(window, kFast, false);
    for (int i = 0; i < c.turns; ++i) turn(window, c.wait, c.held);
    EXPECT_EQ(window.size(), FlowWindow::kFirst) << c.what;
  }
}

TEST(FlowWindow, PingsSentBeforeAChangeDoNotChangeItAgain) {
  FlowWindow window;
  turn(window, kFast, false);
  // Three pings on their way, answered together after one slow turn of the web process.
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
