#include "windows/hub_state_gtk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/app.h"
#include "platform/main_thread.h"
#include "util/fatal.h"

namespace windows {
namespace {

// Each move or resize of the hub bumps it; a sleeping save goes ahead only if none came since.
std::atomic<std::uint32_t> SAVE_GENERATION{0};

void window_state_save_thread(platform::App* app, std::uint32_t generation,
                              std::chrono::milliseconds delay) {
  try {
    // sleep_for resumes after a signal for the time that remains.
    std::this_thread::sleep_for(delay);
    if (SAVE_GENERATION.load() != generation) return;
    // The store belongs to the event-loop thread, like the window it reads.
    platform::post_to_main([app] { app->window_state().save(platform::kStateAll); });
  } catch (...) {
    // Nothing may escape a detached thread; a lost save is retried by the next event.
  }
}

}  // namespace

platform::WindowListener schedule_window_state_save(platform::App& app,
                                                    std::chrono::milliseconds delay) {
  return [&app, delay](const platform::WindowEvent& e) {
    if (e.kind != platform::WindowEventKind::Moved && e.kind != platform::WindowEventKind::Resized)
      return;
    const std::uint32_t generation = SAVE_GENERATION.fetch_add(1) + 1;
    try {
      std::thread(window_state_save_thread, &app, generation, delay).detach();
    } catch (...) {
      util::stop_process("save thread");
    }
  };
}

}  // namespace windows
