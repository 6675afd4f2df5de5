#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace platform {

// Runs `fn` on the event-loop thread (the GTK main thread). From that thread itself it runs at
// once.
void post_to_main(std::function<void()> fn);

// Around the app's loop: once it has returned, work posted before (still queued) or after never
// runs, since what it would touch is going, and the loop-end watches fire. A later loop starts
// afresh with open_main_posts().
void open_main_posts();
void close_main_posts();

// Held by a thread that waits for the loop to answer it (a question to the person): the loop may
// end before it shows the question, or while the question is on screen, and then only this tells.
class LoopEndWatch {
 public:
  LoopEndWatch() = default;
  LoopEndWatch(LoopEndWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  LoopEndWatch& operator=(LoopEndWatch&&) = delete;
  LoopEndWatch(const LoopEndWatch&) = delete;
  LoopEndWatch& operator=(const LoopEndWatch&) = delete;
  ~LoopEndWatch();

 private:
  friend LoopEndWatch watch_loop_end(std::function<void()> on_end);
  explicit LoopEndWatch(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Runs `on_end` once when the app's loop ends (on the loop's thread, as it closes), or here at once
// when it has already ended; never once the watch has gone. `on_end` may run while the watch is
// going, so it holds what it needs itself.
[[nodiscard]] LoopEndWatch watch_loop_end(std::function<void()> on_end);

// Like post_to_main but always deferred to a later turn of the loop, even on the main thread.
void post_to_main_later(std::function<void()> fn);

// Runs `fn` on the loop once `delay` has passed; never once the loop has ended.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace platform
