/*
 * Builds app windows and follows them until they are destroyed, so that an app can reopen where it
 * was left. A build checks the saved place against the present monitors, creates the window and
 * then adds a listener. That listener keeps the Suite's places current in memory, writes them on
 * close and reports changes to the hub page. GTK calls belong on the event-loop thread:
 * bring_window_to_front posts its steps there, while the other functions act at once and must
 * already be on it.
 */
#include "windows/suite_windows.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>

#include "platform/app.h"
#include "platform/main_thread.h"
#include "platform/webview.h"
#include "windows/hub_hook.h"
#include "windows/suite.h"
#include "windows/suite_webview.h"

namespace windows {
namespace {

constexpr platform::Size kDefaultInnerSize{1440, 900};

// A places.json may hold a width such as 4000000000, which a plain cast to int would make
// negative; here it becomes INT_MAX.
int to_int(std::uint32_t v) {
  return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX));
}

}  // namespace

// Wayland tells no client where its windows are, so there a place is neither saved nor applied.
bool window_positions_known() {
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
}

std::optional<Place> window_geometry_snapshot(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !window_positions_known()) return std::nullopt;
  const bool maximized = gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED;
  // GTK 3 reports both in logical pixels, the same units it takes them back in and gives
  // monitors in, so nothing is scaled here.
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  // Clamped before the cast, since a negative int would become a huge unsigned size.
  return Place{x, y, static_cast<std::uint32_t>(std::max(width, 0)),
               static_cast<std::uint32_t>(std::max(height, 0)), maximized};
}

std::vector<Monitor> current_monitors(GdkDisplay* display) {
  std::vector<Monitor> monitors;
  if (!display) display = gdk_display_get_default();
  // With no display at all the list is empty, and on an empty list no saved place counts as
  // visible.
  if (!display) return monitors;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    monitors.push_back(Monitor{area.x, area.y, area.width, area.height});
  }
  return monitors;
}

void push_windows_change(platform::App& app, WindowChange change, const std::string& label) {
  hub_hook(app)(kWindowsHook, window_change(change, label));
}

void focus_window(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealized window has no X window to ask for the server's time, so it is presented without
  // one.
  if (!gdk) return gtk_window_present(window);
  // Outside any input event GTK would send no timestamp, which window managers with focus-stealing
  // prevention may refuse; the X server's current time is what a user action would carry.
  guint32 time = GDK_CURRENT_TIME;
  if (GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window, time);
}

void bring_window_to_front(platform::App& app, const std::string& label) {
  // Posts one GTK call as its own task. The window is looked up by label when the task runs, so
  // one destroyed in the meantime is skipped and no stale pointer is used.
  auto on_window = [&app, label](void (*request)(GtkWindow*)) {
    platform::post_to_main([&app, label, request] {
      if (auto* w = app.windows().find(label)) request(w->window);
    });
  };
  on_window(gtk_window_deiconify);
  on_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  on_window(focus_window);
}

// Places go by slug, waiting paths and hub messages by label. Windows with the same slug thus
// share one place, and the last to move or close sets it. The listener holds a reference to the
// app, which must outlive it.
platform::WindowListener on_suite_window_event(platform::App& app, std::string slug,
                                               std::string label) {
  return [&app, slug = std::move(slug), label = std::move(label)](const platform::WindowEvent& e) {
    Suite& suite = app.states().get<windows::Suite>();
    // May be null, so the cases that measure the window return early; Destroyed and Focused need
    // only the slug and the label.
    auto* window = app.windows().find(label);
    switch (e.kind) {
      case platform::WindowEventKind::Moved:
      case platform::WindowEventKind::Resized:
        if (!window) return;
        // A drag sends a run of these events, so only the map is updated and the file waits for
        // the close.
        if (auto place = window_geometry_snapshot(window->window))
          suite.remember_place(slug, *place);
        return;
      case platform::WindowEventKind::CloseRequested:
        if (!window) return;
        if (auto place = window_geometry_snapshot(window->window)) suite.store_place(slug, *place);
        return;
      case platform::WindowEventKind::Destroyed:
        // The window can no longer be measured, so the last remembered place is written. This
        // covers a window destroyed without a close request; after a normal close it writes the
        // stored place again.
        if (auto place = suite.saved_place(slug)) suite.store_place(slug, *place);
        // Paths the window never asked for would otherwise stay in the map as long as the Suite
        // lives.
        suite.take_paths(label);
        push_windows_change(app, WindowChange::closed, label);
        return;
      case platform::WindowEventKind::Focused:
        push_windows_change(app, WindowChange::focus, label);
        return;
      case platform::WindowEventKind::StateChanged:
        return;
    }
  };
}

std::expected<std::string, std::string> build_app_window(platform::App& app,
                                                         const std::string& label,
                                                         const std::string& slug,
                                                         const std::string& url) {
  Suite& suite = app.states().get<windows::Suite>();
  const auto monitors = current_monitors();
  // Where positions are unknown the saved place is ignored whole, its size included, and the
  // window takes the default branch below.
  const auto place = window_positions_known()
                         ? rect_visible_on_monitors(suite.saved_place(slug), monitors)
                         : std::nullopt;

  auto spec = build_suite_webview(app, label, url, slug);
  if (place) {
    spec.position = platform::Point{place->x, place->y};
    // A saved size below the minimum is raised on each side separately: 800 x 1000 becomes 960 x
    // 1000.
    spec.inner_size = platform::Size{std::max(to_int(place->w), kSuiteMinInnerSize.width),
                                     std::max(to_int(place->h), kSuiteMinInnerSize.height)};
    spec.maximized = place->maximized;
  } else {
    spec.inner_size = kDefaultInnerSize;
    spec.maximized = true;
  }
  auto window = platform::create_webview_window(app, std::move(spec));
  // Up to here this function has stored and announced nothing, so a failure needs no undoing.
  if (!window) return std::unexpected(window.error());

  // Scripts of the app may open windows without a gesture; the new-window policy still decides.
  webkit_settings_set_javascript_can_open_windows_automatically(
      webkit_web_view_get_settings((*window)->view), TRUE);
  (*window)->listeners.push_back(on_suite_window_event(app, slug, label));
  push_windows_change(app, WindowChange::opened, label);
  return label;
}

}  // namespace windows
