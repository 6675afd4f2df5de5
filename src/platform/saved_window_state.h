#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// What the window-state mechanics keep of a window, and the file format the app hands them. No
// GTK here: the app's format code builds on these types.
namespace platform {

// What the window-state file keeps of one window.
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

using SavedWindowStates = std::map<std::string, SavedWindowState>;

// The app's window-state file: the one window whose state is kept, and how the file reads and
// writes (an unusable file reads as none).
struct WindowStateFormat {
  std::string label;
  std::function<SavedWindowStates(std::string_view text)> parse;
  std::function<std::string(const SavedWindowStates& states)> format;
};

}  // namespace platform
