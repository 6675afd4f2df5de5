#pragma once

namespace platform {

// Every window's default icon: the 32 x 32 picture embedded in the program.
void set_default_window_icon();

}  // namespace platform
