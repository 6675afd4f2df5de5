#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace windows {

// What ".window-state.json" keeps of one window. Only the hub "main" is ever saved.
struct SavedWindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;

  bool operator==(const SavedWindowState&) const = default;
};

// Which parts a save records; all six together are 63.
enum StateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

bool is_hub_label(std::string_view label);

// Whether the file's top-level value is an object with a member named exactly "main".
bool window_state_has_hub(std::string_view text);

// The saved windows; an unusable file gives none.
std::map<std::string, SavedWindowState> parse_window_state(std::string_view text);
std::string format_window_state(const std::map<std::string, SavedWindowState>& states);

}  // namespace windows
