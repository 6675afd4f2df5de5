#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace platform {

// How many bytes of scheme answers a web view may have unconfirmed, sized so that they add about
// kTargetWait to what the page's calls wait for. Those bytes queue ahead of the answers to the
// calls, and what each costs the web process changes: WebKit hands them on in 8 KiB pieces, and a
// piece of a large answer costs it more than one of a small answer. So the window follows the
// pings' round trips, each of which is how long an answer sent at that moment would wait, against
// a base: the shortest of the recent ones, what that process takes with little of ours ahead, but
// never over kLongestBase. Its own work is not shortened by a smaller window; yet a process that is
// never quicker than that is busy mostly with our bytes, since each piece runs the page's readers.
// Over the base by more than the target, the window shrinks by a quarter; well under it, and only
// if it held bytes back, it grows by an eighth. A change counts only pings sent after the one
// before it, so a slow turn of that process, which answers several pings at once, shrinks the
// window once.
class FlowWindow {
 public:
  using Wait = std::chrono::microseconds;
  static constexpr std::uint64_t kSmallest = std::uint64_t{16} << 10;
  static constexpr std::uint64_t kLargest = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kFirst = std::uint64_t{128} << 10;
  static constexpr Wait kTargetWait{1000};
  static constexpr Wait kLongestBase{500};
  // The base is the shortest round trip of the last one or two runs of this many answers, so it
  // follows the web process when its own work grows or shrinks.
  static constexpr int kBaseAnswers = 32;

  std::uint64_t size() const { return size_; }
  // Bytes between pings: two to a window, so a confirmation comes back before the window is
  // spent; more would cost the web process, which answers each, more than they save.
  std::uint64_t ping_step() const { return std::max<std::uint64_t>(size_ / 2, kPiece); }

  // Numbers the next ping.
  std::uint64_t ping_sent() { return ++pings_; }
  // The window kept a stream waiting.
  void held_back() { held_back_ = true; }
  // Ping `ping` came back after `round_trip`.
  void answered(std::uint64_t ping, Wait round_trip);

 private:
  static constexpr std::uint64_t kPiece = std::uint64_t{8} << 10;

  std::uint64_t size_ = kFirst;
  std::uint64_t pings_ = 0;
  std::uint64_t last_change_ping_ = 0;  // the last ping sent before the size last changed
  bool held_back_ = false;
  Wait shortest_ = Wait::max();       // of this run of answers
  Wait last_shortest_ = Wait::max();  // of the run before
  int answers_ = 0;                   // in this run
};

}  // namespace platform
