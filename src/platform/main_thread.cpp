#include "platform/main_thread.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace platform {
namespace {

// Work posted for one app's loop never runs in a later one: each closure keeps the era it was
// posted in, and close_main_posts() starts a new era.
std::atomic<std::uint64_t> g_era{0};

struct Posted {
  std::function<void()> fn;
  std::uint64_t era;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->era != g_era.load()) return G_SOURCE_REMOVE;
  try {
    posted->fn();
  } catch (...) {
    // Work posted to the loop reports its own failures; nothing may unwind into GLib.
  }
  return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

// The watches of the loop that runs now, and whether it has ended.
struct LoopEnd {
  std::mutex mutex;
  bool ended = false;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, std::function<void()>> watches;
};

LoopEnd& loop_end() {
  static auto* state = new LoopEnd();
  return *state;
}

void run_on_end(const std::function<void()>& on_end) {
  try {
    on_end();
  } catch (...) {
    // A watch answers its own waiter; nothing may stop the others from hearing.
  }
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  // On the loop's own thread the work runs at once. Anywhere else it waits for the loop, even
  // when no loop runs yet or any more: g_main_context_invoke would then run it right here, on a
  // worker, beside GTK and state that belong to the loop.
  if (g_main_context_is_owner(g_main_context_default())) {
    Posted now{std::move(fn), g_era.load()};
    run_posted(&now);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Posted{std::move(fn), g_era.load()},
                        destroy_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void open_main_posts() {
  g_era.fetch_add(1);
  LoopEnd& state = loop_end();
  const std::lock_guard lock(state.mutex);
  state.ended = false;
}

void close_main_posts() {
  g_era.fetch_add(1);
  LoopEnd& state = loop_end();
  std::map<std::uint64_t, std::function<void()>> watches;
  {
    const std::lock_guard lock(state.mutex);
    state.ended = true;
    watches.swap(state.watches);
  }
  for (const auto& [id, on_end] : watches) run_on_end(on_end);
}

LoopEndWatch::~LoopEndWatch() {
  if (id_ == 0) return;
  LoopEnd& state = loop_end();
  const std::lock_guard lock(state.mutex);
  state.watches.erase(id_);
}

LoopEndWatch watch_loop_end(std::function<void()> on_end) {
  LoopEnd& state = loop_end();
  {
    const std::lock_guard lock(state.mutex);
    if (!state.ended) {
      const std::uint64_t id = ++state.last_id;
      state.watches.emplace(id, std::move(on_end));
      return LoopEndWatch(id);
    }
  }
  run_on_end(on_end);
  return LoopEndWatch();
}

void post_to_main_later(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn), g_era.load()},
                  destroy_posted);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), 0, std::numeric_limits<guint>::max()));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_posted, new Posted{std::move(fn), g_era.load()},
                     destroy_posted);
}

}  // namespace platform
