#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "windows/places.h"
#include "windows/window_list.h"

namespace platform {
class App;
}

namespace windows {

// The window's place now: outer position, inner size (both logical pixels) and maximized; none
// while the window has no position to give (not yet realized).
// Whether the display tells where windows are (X11 does, Wayland does not).
bool window_positions_known();

std::optional<Place> window_geometry_snapshot(GtkWindow* window);

// The monitors of the window's display (the default display when none), in logical pixels.
std::vector<Monitor> current_monitors(GdkDisplay* display = nullptr);

// Tells the hub page of a change to an app window through "__qmDesktopWindows".
void push_windows_change(platform::App& app, WindowChange change, const std::string& label);

// Posts unminimize, show and focus for the window to the event loop, in that order.
void bring_window_to_front(platform::App& app, const std::string& label);

// Asks the desktop to give the window the input focus now, on the event-loop thread.
void focus_window(GtkWindow* window);

// The handler of an app window's events: places follow moves and resizes and are written when
// the window closes; a destroyed window's waiting paths go; the hub hears of closes and focus.
platform::WindowListener on_suite_window_event(platform::App& app, std::string slug,
                                               std::string label);

// Builds an app window whose request passed every check, on the event-loop thread: its saved
// place when it still shows on a monitor, otherwise 1440 x 900 maximized. Answers the label, or
// the framework's error.
std::expected<std::string, std::string> build_app_window(platform::App& app,
                                                         const std::string& label,
                                                         const std::string& slug,
                                                         const std::string& url);

}  // namespace windows
