#include "platform/window_state.h"

#include "platform/windows.h"
#include "util/atomic_file.h"
#include "util/strict_json.h"

namespace platform {

void WindowStateStore::restore(WebviewWindow& window) const {
  if (!windows::is_hub_label(window.label) || !file_) return;
  auto text = util::read_small_file(file_->string());
  if (!text) return;
  auto saved = windows::parse_window_state(*text);
  auto it = saved.find("main");
  if (it == saved.end()) return;
  const auto& s = it->second;
  gtk_window_set_default_size(window.window, s.width, s.height);
  gtk_window_move(window.window, s.x, s.y);
  gtk_window_set_decorated(window.window, s.decorations);
  if (s.maximized) gtk_window_maximize(window.window);
  if (s.fullscreen) gtk_window_fullscreen(window.window);
  // "visible" is recorded but never restored as hidden: a hub nobody can see cannot be closed.
}

void WindowStateStore::track(WebviewWindow& window) {
  if (!windows::is_hub_label(window.label)) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  windows::SavedWindowState s = current_.value_or(windows::SavedWindowState{});
  s.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window.window));
  s.decorations = gtk_window_get_decorated(window.window);
  // Size and position are those of the normal window, so un-maximizing later comes back right.
  if (!s.maximized && !s.fullscreen) {
    gtk_window_get_position(window.window, &s.x, &s.y);
    gtk_window_get_size(window.window, &s.width, &s.height);
  } else if (!current_) {
    gtk_window_get_size(window.window, &s.width, &s.height);
  }
  current_ = s;
}

bool WindowStateStore::save(std::uint32_t flags) {
  if (!file_ || !current_) return false;
  std::map<std::string, windows::SavedWindowState> all;
  if (auto text = util::read_small_file(file_->string())) all = windows::parse_window_state(*text);
  auto previous = all.contains("main") ? all["main"] : windows::SavedWindowState{};
  windows::SavedWindowState s = previous;
  const auto& c = *current_;
  if (flags & windows::kStateSize) s.width = c.width, s.height = c.height;
  if (flags & windows::kStatePosition) s.x = c.x, s.y = c.y;
  if (flags & windows::kStateMaximized) s.maximized = c.maximized;
  if (flags & windows::kStateVisible) s.visible = c.visible;
  if (flags & windows::kStateDecorations) s.decorations = c.decorations;
  if (flags & windows::kStateFullscreen) s.fullscreen = c.fullscreen;
  if (s.width <= 0 || s.height <= 0) return false;
  // Only the hub is ever kept.
  std::map<std::string, windows::SavedWindowState> out{{"main", s}};
  return util::write_state_file(*file_, windows::format_window_state(out));
}

}  // namespace platform
