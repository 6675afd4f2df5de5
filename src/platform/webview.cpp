/*
 * Builds a GTK window around a WebKit view, registers it under its label and turns the window's
 * GTK signals into WindowEvents. create_webview_window works in a fixed order: view, window,
 * registry entry, saved state, signal handlers, command channel, on_created, and only then the
 * page load and showing. From there the handlers take over: they find the entry by label, keep the
 * window-state store current and emit to listeners, until on_destroy removes the entry.
 */
#include "platform/webview.h"

#include "platform/app.h"

namespace platform {
namespace {

constexpr const char* kOwnPagesAllowList[] = {"quillmar://localhost/*", nullptr};

// Holds the label and not a WebviewWindow pointer, since the entry may be erased while signals can
// still arrive; lookup then gives null. `app` is not owned and must outlive the widgets.
struct WindowLink {
  App* app;
  std::string label;
};

WebviewWindow* lookup(gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  return link->app->windows().find(link->label);
}

// The last_* fields start at 0, so a first event at 0,0 with 800x600 emits Resized but not Moved,
// and a repeat of the same four values emits neither. FALSE lets GTK's own handling go on.
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  WebviewWindow* w = lookup(data);
  if (!w) return FALSE;
  bool moved = e->x != w->last_x || e->y != w->last_y;
  bool resized = e->width != w->last_width || e->height != w->last_height;
  w->last_x = e->x, w->last_y = e->y, w->last_width = e->width, w->last_height = e->height;
  link->app->window_state().track(*w);
  if (moved) link->app->windows().emit(*w, WindowEventKind::Moved);
  if (resized) link->app->windows().emit(*w, WindowEventKind::Resized);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  if (WebviewWindow* w = lookup(data)) {
    link->app->window_state().track(*w);
    link->app->windows().emit(*w, WindowEventKind::StateChanged);
  }
  return FALSE;
}

// Runs for a close request only: gtk_widget_destroy goes straight to on_destroy, with no
// CloseRequested and no save. What is saved is what track last recorded, not a fresh reading of
// the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  if (WebviewWindow* w = lookup(data)) {
    link->app->windows().emit(*w, WindowEventKind::CloseRequested);
    if (link->app->window_state().keeps(w->label)) link->app->window_state().save(kStateAll);
  }
  return FALSE;  // let GTK destroy the window
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  if (WebviewWindow* w = lookup(data)) link->app->windows().emit(*w, WindowEventKind::Focused);
  return FALSE;
}

// GTK may emit "destroy" more than once for a widget; after the first time the lookup finds
// nothing and returns. Listeners run before the erase, so they can still find the window by its
// label.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  WebviewWindow* w = lookup(data);
  // A label can be reused by a newer window; only the entry of this very window goes.
  if (!w || GTK_WIDGET(w->window) != widget) return;
  link->app->windows().emit(*w, WindowEventKind::Destroyed);
  link->app->windows().erase(link->label);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  WebviewWindow* w = lookup(data);
  const char* title = webkit_web_view_get_title(view);
  // An empty document title keeps the window's current title.
  if (w && title && *title) gtk_window_set_title(w->window, title);
}

void free_link(gpointer data, GClosure*) {
  delete static_cast<WindowLink*>(data);
}

// G_CALLBACK drops the handler's type, so its signature must match the signal's by hand. Each
// connection owns a WindowLink of its own, which free_link deletes when GLib drops the closure.
template <class F>
void connect(gpointer instance, const char* signal, F handler, App& app, const std::string& label) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new WindowLink{&app, label},
                        free_link, GConnectFlags(0));
}

GObjectPtr<WebKitUserContentManager> user_content(const std::vector<std::string>& scripts,
                                                  bool guarded) {
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  for (const auto& text : scripts) {
    std::string source = text;
    if (guarded) {
      // The newline before the brace keeps a script that ends in a // comment from swallowing it.
      // Inside the block, a guarded script's top-level let and const are not visible to later
      // scripts.
      source = "if(navigator.userAgent.endsWith(\"" + std::string(kSuiteAgentMarker) + "\")){" +
               text + "\n}";
    }
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPagesAllowList, nullptr);
    webkit_user_content_manager_add_script(manager.get(), script);
    // The manager holds its own reference to the script, so the one from webkit_user_script_new is
    // given back here.
    webkit_user_script_unref(script);
  }
  return manager;
}

}  // namespace

std::expected<WebviewWindow*, std::string> create_webview_window(App& app, WebviewSpec spec) {
  // insert would overwrite the registry entry of a window that is still open, so a label in use is
  // refused before any widget is made.
  if (app.windows().find(spec.label))
    return std::unexpected("a window with the label `" + spec.label + "` already exists");

  GtkWidget* view_widget = nullptr;
  // A related view takes its context and scripts from the opener: init_scripts, suite_view and
  // context of the spec are not read in this branch.
  if (spec.related) {
    view_widget = webkit_web_view_new_with_related_view(spec.related);
    // Related views share the opener's settings; a pop-up gets its own, without the suite marker.
    if (view_widget) {
      GObjectPtr<WebKitSettings> own(webkit_settings_new());
      WebKitSettings* shared = webkit_web_view_get_settings(spec.related);
      std::string agent = webkit_settings_get_user_agent(shared);
      // Cuts exactly the marker's length off the end, so an agent of "A" plus the marker becomes
      // "A" again and the guard in user_content stays false in the pop-up.
      if (agent.ends_with(kSuiteAgentMarker)) agent.resize(agent.size() - kSuiteAgentMarker.size());
      webkit_settings_set_user_agent(own.get(), agent.c_str());
      webkit_web_view_set_settings(WEBKIT_WEB_VIEW(view_widget), own.get());
    }
  } else {
    auto manager = user_content(spec.init_scripts, spec.suite_view);
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    if (spec.suite_view) {
      std::string agent = webkit_settings_get_user_agent(settings.get());
      agent += kSuiteAgentMarker;
      webkit_settings_set_user_agent(settings.get(), agent.c_str());
    }
    WebKitWebContext* context = spec.context ? spec.context : app.web_context();
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", manager.get(), "settings",
                                          settings.get(), nullptr));
    if (view_widget && spec.context)
      g_object_set_data_full(G_OBJECT(view_widget), "qm-web-context", g_object_ref(spec.context),
                             g_object_unref);
  }
  if (!view_widget) return std::unexpected(std::string("the web view could not be created"));

  GtkWidget* window_widget = gtk_application_window_new(app.gtk());
  auto* window = GTK_WINDOW(window_widget);
  gtk_window_set_title(window, spec.title.c_str());
  if (spec.inner_size)
    gtk_window_set_default_size(window, spec.inner_size->width, spec.inner_size->height);
  if (spec.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = spec.min_inner_size->width;
    hints.min_height = spec.min_inner_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The new view's reference is floating; the container takes it over, so the view is destroyed
  // with the window.
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  auto entry = std::make_unique<WebviewWindow>();
  entry->label = spec.label;
  entry->window = window;
  entry->view = WEBKIT_WEB_VIEW(view_widget);
  entry->described_title = spec.title;
  entry->handles_downloads = spec.handles_downloads;
  WebviewWindow& registered = app.windows().insert(std::move(entry));

  // Comes after the spec's default size, so a saved size replaces it, and before the spec's
  // position, which wins over a saved one. A spec with maximized false does not undo a restored
  // maximized state.
  app.window_state().restore(registered);
  if (spec.position) gtk_window_move(window, spec.position->x, spec.position->y);
  if (spec.maximized) gtk_window_maximize(window);

  connect(window, "configure-event", on_configure, app, spec.label);
  connect(window, "window-state-event", on_window_state, app, spec.label);
  connect(window, "delete-event", on_delete, app, spec.label);
  connect(window, "focus-in-event", on_focus_in, app, spec.label);
  connect(window, "destroy", on_destroy, app, spec.label);
  connect(view_widget, "notify::title", on_title, app, spec.label);

  // The channel and the on_created hooks must be in place before the load below, or the first page
  // could start without them.
  if (app.dispatcher()) attach_command_channel(app, registered.view, app.dispatcher());
  if (spec.on_created) spec.on_created(app, registered);
  if (!spec.url.empty()) webkit_web_view_load_uri(registered.view, spec.url.c_str());
  // Shows just the child here, so that a later gtk_widget_show on the window alone is enough to
  // reveal both.
  if (spec.show_when_ready || spec.hidden)
    gtk_widget_show(view_widget);
  else
    gtk_widget_show_all(window_widget);
  return &registered;
}

}  // namespace platform
