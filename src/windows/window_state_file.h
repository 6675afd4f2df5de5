#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/saved_window_state.h"

namespace windows {

// ".window-state.json": what it keeps of a window is platform::SavedWindowState. Only the hub
// "main" is ever saved.
inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

bool is_hub_label(std::string_view label);

// Whether the file's top-level value is an object with a member named exactly "main".
bool window_state_has_hub(std::string_view text);

// The saved windows; an unusable file gives none.
platform::SavedWindowStates parse_window_state(std::string_view text);
std::string format_window_state(const platform::SavedWindowStates& states);

// The file as the window-state mechanics take it: the hub's, in this format.
platform::WindowStateFormat window_state_format();

}  // namespace windows
