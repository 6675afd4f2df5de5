// The window commands: qm_windows_open (checked and granted on the blocking pool, since a grant
// writes grants.json; its window is built on the event loop),
// qm_windows_list, qm_windows_focus, qm_windows_focus_hub, qm_close_window, qm_set_fullscreen.
#include "commands/args.h"
#include "commands/labels.h"
#include "files/grants.h"
#include "platform/app.h"
#include "platform/main_thread.h"
#include "protocol/site.h"
#include "windows/open_request.h"
#include "windows/registration.h"
#include "windows/suite.h"
#include "windows/suite_windows.h"

namespace windows {
namespace {

constexpr std::string_view kUnknownWindow = "unknown window";
constexpr std::string_view kNoHub = "no hub";

// Nothing is changed until the arguments parse and the check passes; both failures are answered at
// once, here. After that the answer comes from the posted task, once the window has been built or
// has failed to build.
void qm_windows_open(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto open = args.required<windows::OpenArgs>("args");
  if (!open) return request.responder.error(open.error().text);
  windows::Suite& suite = app.states().get<windows::Suite>();
  files::Grants& grants = app.states().get<files::Grants>();

  // The check sees the grants only through this predicate, so it can ask about a path but cannot
  // grant one.
  auto checked = windows::check_open_request(
      *open, suite.root, [&grants](std::string_view path) { return grants.is_path_allowed(path); });
  if (!checked) return request.responder.error(checked.error());

  // Taken after the check, so a refused request uses up no number. The label is settled here
  // because the queued paths and the window built later must share it.
  const std::string label = commands::app_window_label(checked->slug, suite.take_app_number());
  // Granting and queueing come before the post: once the window exists, its page may ask for its
  // paths, and they must already be allowed and waiting under its label.
  if (!checked->paths.empty()) {
    for (const auto& path : checked->paths) grants.grant_picked_path(path);
    suite.queue_paths(label, checked->paths);
  }
  std::string url = protocol::start_url(checked->page) + checked->search;
  // The task can outlive this call and its request, so it owns copies of the label, slug, URL and
  // responder; only the app is held by reference.
  platform::post_to_main(
      [&app, label, slug = checked->slug, url = std::move(url), responder = request.responder] {
        auto built = windows::build_app_window(app, label, slug, url);
        if (built)
          responder.json(nlohmann::json{{"id", *built}});
        else
          responder.error(built.error());
      });
}

// A label without a slug is left out, as is one whose window can't be found. The rows are gathered
// in the order of labels() and sorted by list_rows.
void qm_windows_list(platform::App& app, platform::CommandRequest& request) {
  std::vector<windows::WindowRow> rows;
  for (const auto& label : app.windows().labels()) {
    auto slug = commands::slug_of_label(label);
    auto* window = app.windows().find(label);
    if (!slug || !window) continue;
    // GTK gives null for a window with no title, and a std::string must not be built from null.
    const char* title = gtk_window_get_title(window->window);
    rows.push_back({label, *slug, title ? title : "", gtk_window_is_active(window->window) != 0});
  }
  request.responder.json(windows::window_rows_json(windows::list_rows(std::move(rows))));
}

void qm_windows_focus(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto id = args.required<std::string>("id");
  if (!id) return request.responder.error(id.error().text);
  // An existing window whose label has no slug gets the same error as a missing one, so this
  // command raises app windows only.
  if (!commands::slug_of_label(*id) || !app.windows().find(*id))
    return request.responder.error(std::string(kUnknownWindow));
  windows::bring_window_to_front(app, *id);
  request.responder.json_text("null");
}

void qm_windows_focus_hub(platform::App& app, platform::CommandRequest& request) {
  if (!app.windows().find(commands::kHubLabel)) return request.responder.error(std::string(kNoHub));
  windows::bring_window_to_front(app, std::string(commands::kHubLabel));
  request.responder.json_text("null");
}

// Acts on the calling window, taken from the request's label, not from an argument. A label that
// is neither the account window's nor an app's is answered with null too, but nothing closes.
void qm_close_window(platform::App& app, platform::CommandRequest& request) {
  const std::string& label = request.label;
  if (label == commands::kAccountLabel || label.starts_with(commands::kAppLabelPrefix)) {
    // Posted behind the answer: the same close as the person's, close-requested then destroy.
    platform::post_to_main_later([&app, label] {
      // Looked up again by label, since the window may have gone before the task runs; a pointer
      // kept from earlier could dangle.
      if (auto* w = app.windows().find(label)) gtk_window_close(w->window);
    });
  }
  request.responder.json_text("null");
}

void qm_set_fullscreen(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto on = args.required<bool>("on");
  if (!on) return request.responder.error(on.error().text);
  if (auto* w = app.windows().find(request.label)) {
    // The GdkWindow is null until the widget is realized; that counts as not fullscreen, so "on"
    // is still passed to GTK and "off" does nothing.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    const bool now = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    // Asking for the state the window already has posts nothing and is still answered with null.
    if (now != *on) {
      platform::post_to_main_later([&app, label = request.label, on = *on] {
        auto* target = app.windows().find(label);
        if (!target) return;
        if (on)
          gtk_window_fullscreen(target->window);
        else
          gtk_window_unfullscreen(target->window);
      });
    }
  }
  request.responder.json_text("null");
}

}  // namespace

// The handlers are local to this file, so this table is the only way to reach them; a new command
// needs its line here.
void add_window_commands(commands::CommandMap& map) {
  map.emplace_back("qm_windows_open", qm_windows_open);
  map.emplace_back("qm_windows_list", qm_windows_list);
  map.emplace_back("qm_windows_focus", qm_windows_focus);
  map.emplace_back("qm_windows_focus_hub", qm_windows_focus_hub);
  map.emplace_back("qm_close_window", qm_close_window);
  map.emplace_back("qm_set_fullscreen", qm_set_fullscreen);
}

}  // namespace windows
