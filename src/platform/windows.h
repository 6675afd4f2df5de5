#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused, StateChanged };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
};

using WindowListener = std::function<void(const WindowEvent&)>;

// One labelled web view window. GTK owns the widgets; the entry lives until the window is
// destroyed.
struct WebviewWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string described_title;
  // Downloads of this window ask the person where to save; every other download is cancelled.
  bool handles_downloads = false;
  std::vector<WindowListener> listeners;
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
};

// Label -> window, for the event-loop thread only.
class WindowRegistry {
 public:
  WebviewWindow* find(std::string_view label);
  WebviewWindow* find_by_view(WebKitWebView* view);
  WebviewWindow& insert(std::unique_ptr<WebviewWindow> window);
  void erase(std::string_view label);
  std::vector<std::string> labels() const;

  // Hooks that see the events of every window (the live clean-up on destroy).
  void add_global_listener(WindowListener listener) { global_.push_back(std::move(listener)); }
  void emit(WebviewWindow& window, WindowEventKind kind);

 private:
  std::map<std::string, std::unique_ptr<WebviewWindow>, std::less<>> windows_;
  std::vector<WindowListener> global_;
};

}  // namespace platform
