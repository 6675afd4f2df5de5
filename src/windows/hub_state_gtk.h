#pragma once

#include "platform/windows.h"

namespace platform {
class App;
}

namespace windows {

// The hub's window-event listener: 700 ms after the last of a burst of moves and resizes, the
// hub's state is saved to ".window-state.json" (all six flags). Other events are ignored.
platform::WindowListener schedule_window_state_save(platform::App& app);

}  // namespace windows
