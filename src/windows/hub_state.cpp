#include "windows/hub_state.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/app.h"
#include "platform/main_thread.h"

namespace windows {

platform::WindowListener schedule_window_state_save(platform::App& app,
                                                    std::chrono::milliseconds delay) {
  // Each move or resize of the hub bumps it; a waiting save goes ahead only if none came since.
  // The events, the wait and the save are all the loop's: the store belongs to it, like the
  // window it reads, and a wait still pending when the loop ends goes with it.
  auto generation = std::make_shared<std::uint32_t>(0);
  return [&app, delay, generation](const platform::WindowEvent& e) {
    if (e.kind != platform::WindowEventKind::Moved && e.kind != platform::WindowEventKind::Resized)
      return;
    const std::uint32_t mine = ++*generation;
    platform::post_to_main_after(delay, [&app, generation, mine] {
      if (*generation == mine) app.window_state().save(platform::kStateAll);
    });
  };
}

}  // namespace windows
