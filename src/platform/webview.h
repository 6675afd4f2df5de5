#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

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
  // Pop-ups are related to their opener's view (same web process, window.opener works).
  WebKitWebView* related = nullptr;
};

// Creates, registers and shows the window; on the event-loop thread.
std::expected<WebviewWindow*, std::string> create_webview_window(App& app, WebviewSpec spec);

}  // namespace platform
