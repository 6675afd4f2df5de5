#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "windows/window_state_file.h"

namespace platform {

class WindowRegistry;
struct WebviewWindow;

// ".window-state.json": the hub's size, position, maximized, visible, decorations and fullscreen
// state, applied when "main" is created and written when it goes (and on request).
class WindowStateStore {
 public:
  void set_file(std::optional<std::filesystem::path> file) { file_ = std::move(file); }
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // Applies the saved state of a hub window as it is created; other labels are left alone.
  void restore(WebviewWindow& window) const;
  // Keeps what a save would record of a hub window; called from its configure and state events.
  void track(WebviewWindow& window);
  // Records the hub's state with `flags` and writes the file. False when nothing could be written.
  bool save(std::uint32_t flags);

 private:
  std::optional<std::filesystem::path> file_;
  std::optional<windows::SavedWindowState> current_;
};

}  // namespace platform
