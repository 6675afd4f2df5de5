#pragma once

#include <string_view>

namespace platform {

// Every window's default icon: the 32 x 32 picture among the app's embedded resources
// (`resources`/icons/32x32.png).
void set_default_window_icon(std::string_view resources);

}  // namespace platform
