/*
 * Adjusts the window size from each ping's round trip, measured against a recent base.
 */
#include "platform/stream/flow_window.h"

#include <utility>

namespace platform {

void FlowWindow::answered(std::uint64_t ping, Wait round_trip) {
  shortest_ = std::min(shortest_, round_trip);
  // Taken after shortest_ is updated, so `ours` is never negative. With a 500 us base, 1800 us
  // shrinks 128 KiB to 96.
  const Wait base = std::min({shortest_, last_shortest_, kLongestBase});
  if (++answers_ == kBaseAnswers) {
    last_shortest_ = std::exchange(shortest_, Wait::max());
    answers_ = 0;
  }
  if (ping <= last_change_ping_) return;  // it went under the window before the last change
  const Wait ours = round_trip - base;
  if (ours > kTargetWait) {
    size_ = std::max(kSmallest, size_ - size_ / 4);
  } else if (ours < kTargetWait / 2 && held_back_) {
    size_ = std::min(kLargest, size_ + size_ / 8);
  } else {
    return;
  }
  last_change_ping_ = pings_;
  held_back_ = false;
}

}  // namespace platform
