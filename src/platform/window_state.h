#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/saved_window_state.h"

namespace platform {

class WindowRegistry;
struct WebviewWindow;

// The window-state file: one window's size, position, maximized, visible, decorations and
// fullscreen state, applied when that window is created and written when it goes (and on
// request). Which window, where the file is and its format come from the app.
class WindowStateStore {
 public:
  void configure(std::optional<std::filesystem::path> file, WindowStateFormat format) {
    file_ = std::move(file);
    format_ = std::move(format);
  }
  const std::optional<std::filesystem::path>& file() const { return file_; }
  // Whether `label` names the window whose state is kept.
  bool keeps(std::string_view label) const {
    return !format_.label.empty() && label == format_.label;
  }

  // Applies the saved state of the kept window as it is created; other labels are left alone.
  void restore(WebviewWindow& window) const;
  // Keeps what a save would record of the kept window; called from its configure and state events.
  void track(WebviewWindow& window);
  // Records the window's state with `flags` and writes the file. False when nothing could be
  // written.
  bool save(std::uint32_t flags);

 private:
  std::optional<std::filesystem::path> file_;
  WindowStateFormat format_;
  std::optional<SavedWindowState> current_;
};

}  // namespace platform
