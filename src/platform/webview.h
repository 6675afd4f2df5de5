#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/suite_agent.h"
#include "platform/windows.h"

namespace platform {

class App;

struct Size {
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
};

// A web view window to create: the framework's window description.
struct WebviewSpec {
  std::string label;
  std::string url;
  std::string title;
  // Run in the main frame at document start, in order, only on quillmar://localhost/ pages.
  std::vector<std::string> init_scripts;
  std::optional<Size> inner_size;
  // The outer frame's top-left corner; none leaves placement to the desktop.
  std::optional<Point> position;
  std::optional<Size> min_inner_size;
  bool maximized = false;
  // Downloads started here go through the Save dialog; without it they are cancelled.
  bool handles_downloads = false;
  // Pop-ups are related to their opener's view (same web process, window.opener works).
  WebKitWebView* related = nullptr;
  // A suite window: its views carry a marker in their own settings, and its scripts run only where
  // the marker is, since WebKit hands a related pop-up the opener's scripts.
  bool suite_view = false;
  // Shown when the page says it is ready (pop-ups, which may ask for a size and place first).
  bool show_when_ready = false;
  // The view's web context (kept alive with the view); the suite's own when none.
  WebKitWebContext* context = nullptr;
  // A window that never shows (a page that works unseen).
  bool hidden = false;
  // Runs once the window exists and is registered: policies and other handlers hook in here.
  std::function<void(App&, WebviewWindow&)> on_created;
};

// Creates, registers and shows the window; on the event-loop thread.
std::expected<WebviewWindow*, std::string> create_webview_window(App& app, WebviewSpec spec);

}  // namespace platform
