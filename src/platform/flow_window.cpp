#include "platform/flow_window.h"

namespace platform {

void FlowWindow::answered(std::uint64_t ping, Wait round_trip) {
  if (ping <= last_change_ping_) return;  // it went under the window before the last change
  if (round_trip > kTargetWait) {
    size_ = std::max(kSmallest, size_ - size_ / 4);
  } else if (round_trip < kTargetWait / 2 && held_back_) {
    size_ = std::min(kLargest, size_ + size_ / 8);
  } else {
    return;
  }
  last_change_ping_ = pings_;
  held_back_ = false;
}

}  // namespace platform
