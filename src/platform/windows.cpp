/*
 * Owns the window entries by label and delivers their events, first to the window's own listeners,
 * then to the global ones.
 */
#include "platform/windows.h"

namespace platform {

WebviewWindow* WindowRegistry::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebviewWindow* WindowRegistry::find_by_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

WebviewWindow& WindowRegistry::insert(std::unique_ptr<WebviewWindow> window) {
  // A label already present has its old entry destroyed here, so callers check with find first.
  auto& slot = windows_[window->label];
  slot = std::move(window);
  return *slot;
}

void WindowRegistry::erase(std::string_view label) {
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::vector<std::string> WindowRegistry::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

void WindowRegistry::emit(WebviewWindow& window, WindowEventKind kind) {
  WindowEvent event{kind, window.label};
  // Listeners may open or close windows; iterate over copies.
  auto listeners = window.listeners;
  for (auto& l : listeners) l(event);
  // Copied after the window's own listeners ran, so a global one they add gets this event too.
  // `window` may be gone by now and is not read.
  auto global = global_;
  for (auto& l : global) l(event);
}

}  // namespace platform
