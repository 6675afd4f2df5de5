#pragma once

#include <chrono>

#include "platform/windows.h"

namespace platform {
class App;
}

namespace windows {

// The hub's window-event listener: `delay` after the last of a burst of moves and resizes, the
// hub's state is saved to ".window-state.json" (all six flags). Other events are ignored.
platform::WindowListener schedule_window_state_save(platform::App& app,
                                                    std::chrono::milliseconds delay);

}  // namespace windows
