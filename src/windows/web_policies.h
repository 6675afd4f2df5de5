#pragma once

namespace platform {
class App;
struct WebviewWindow;
}  // namespace platform

namespace windows {

// The navigation and new-window policies of a suite window: its own pages stay in the shell,
// outside addresses go to the desktop's browser, own-origin new windows become pop-ups.
void attach_suite_policies(platform::App& app, platform::WebviewWindow& window);

// Handlers every shell window has, pop-ups included: the window goes when its page closes it.
void attach_close_handler(platform::App& app, platform::WebviewWindow& window);

}  // namespace windows
