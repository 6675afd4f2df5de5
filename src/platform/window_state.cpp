/*
 * Keeps one window's geometry and flags across runs. track copies the live window into current_ on
 * its events, save merges current_ into what the file holds, and restore applies the file to a
 * newly created window without touching current_. So save has nothing to write until track has run
 * once.
 */
#include "platform/window_state.h"

#include "platform/windows.h"
#include "util/atomic_file.h"
#include "util/strict_json.h"

namespace platform {

void WindowStateStore::restore(WebviewWindow& window) const {
  if (!keeps(window.label) || !file_) return;
  auto text = util::read_small_file(file_->string());
  if (!text) return;
  auto saved = format_.parse(*text);
  auto it = saved.find(format_.label);
  if (it == saved.end()) return;
  const auto& s = it->second;
  // The normal size and place are set before maximizing, so the window has them to return to.
  gtk_window_set_default_size(window.window, s.width, s.height);
  gtk_window_move(window.window, s.x, s.y);
  gtk_window_set_decorated(window.window, s.decorations);
  if (s.maximized) gtk_window_maximize(window.window);
  if (s.fullscreen) gtk_window_fullscreen(window.window);
  // "visible" is recorded but never restored as hidden: a hub nobody can see cannot be closed.
}

void WindowStateStore::track(WebviewWindow& window) {
  if (!keeps(window.label)) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  // Starting from the last record keeps the normal geometry: a window tracked at 800x600 and then
  // maximized to 1920x1080 still records 800x600.
  SavedWindowState s = current_.value_or(SavedWindowState{});
  s.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window.window));
  s.decorations = gtk_window_get_decorated(window.window);
  // Size and position are those of the normal window, so un-maximizing later comes back right.
  if (!s.maximized && !s.fullscreen) {
    gtk_window_get_position(window.window, &s.x, &s.y);
    gtk_window_get_size(window.window, &s.width, &s.height);
  } else if (!current_) {
    // First seen maximized or fullscreen, there is no normal size to keep, so the present one
    // stands in.
    gtk_window_get_size(window.window, &s.width, &s.height);
  }
  current_ = s;
}

bool WindowStateStore::save(std::uint32_t flags) {
  if (!file_ || !current_) return false;
  SavedWindowStates all;
  if (auto text = util::read_small_file(file_->string())) all = format_.parse(*text);
  auto previous = all.contains(format_.label) ? all[format_.label] : SavedWindowState{};
  // Fields whose flag is not set keep the file's value: with kStateSize alone, the position stays
  // as last written.
  SavedWindowState s = previous;
  const auto& c = *current_;
  if (flags & kStateSize) s.width = c.width, s.height = c.height;
  if (flags & kStatePosition) s.x = c.x, s.y = c.y;
  if (flags & kStateMaximized) s.maximized = c.maximized;
  if (flags & kStateVisible) s.visible = c.visible;
  if (flags & kStateDecorations) s.decorations = c.decorations;
  if (flags & kStateFullscreen) s.fullscreen = c.fullscreen;
  // Without a positive width and height nothing is written, and the existing file stays as it is.
  if (s.width <= 0 || s.height <= 0) return false;
  // Only the one window is ever kept.
  SavedWindowStates out{{format_.label, s}};
  return util::write_state_file(*file_, format_.format(out));
}

}  // namespace platform
