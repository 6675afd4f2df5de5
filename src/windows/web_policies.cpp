#include "windows/web_policies.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>

#include "commands/labels.h"
#include "platform/app.h"
#include "platform/channel_format.h"
#include "platform/main_thread.h"
#include "platform/webview.h"
#include "util/own_page.h"
#include "util/url.h"
#include "windows/popup_placement.h"
#include "windows/suite_windows.h"

namespace windows {
namespace {

// Pop-up labels: "popup-0", "popup-1", ... for the life of the process, never reused.
std::atomic<std::uint32_t> popup_seq{0};

struct PolicyLink {
  platform::App* app;
  std::string label;
  std::string described_title;
  std::string handed_out;  // the outside address last given to the browser from this view
  // Outside addresses the navigation policy let through to the web process, newest last.
  std::deque<std::string> let_through;
};

// Navigations of a page outstanding at once; a page that starts more only loses the oldest's way
// to the browser.
constexpr std::size_t kLetThroughLimit = 16;

bool is_web_scheme(const std::string& url) {
  auto parsed = util::parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

void hand_to_browser(PolicyLink& link, const std::string& url) {
  if (link.handed_out == url) return;
  link.handed_out = url;
  link.app->opener()(url, {});
}

// A form sends what the person typed, with the suite's cookies for that site: one aimed outside is
// never sent from the shell, whatever its method.
bool is_form_submission(WebKitNavigationAction* action) {
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  if (type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
      type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)
    return true;
  const char* method =
      webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
  return method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD";
}

// Outside addresses never load in a suite window, in any frame, and nothing is sent to them. A
// form aimed outside is refused here. WebKit (2.50) does not say which frame a navigation is for,
// and an outside page in a sub-frame must neither show nor reach the browser (a click may well add
// an outside frame, so a gesture does not tell either), so any other outside web address is let
// through to the web process, which refuses its request before it is sent and reports a main
// frame's (on_outside_page). Should a request get past it, its answer is refused below, where the
// main frame is known. Other outside schemes cannot load at all and are decided at once.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* link = static_cast<PolicyLink*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url = webkit_uri_request_get_uri(request);
    if (util::is_own_origin(url)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    const bool form = is_form_submission(action);
    if (is_web_scheme(url) && !form) {
      if (link->let_through.size() == kLetThroughLimit) link->let_through.pop_front();
      link->let_through.push_back(url);
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Only what the person clicked leaves the shell; a form's body cannot go with it, so only a
    // form that is a plain address (GET) does.
    const char* method = webkit_uri_request_get_http_method(request);
    const bool plain = !method || std::string_view(method) == "GET";
    if (webkit_navigation_action_is_user_gesture(action) && plain) link->app->opener()(url, {});
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    std::string url =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (util::is_own_origin(url)) return FALSE;  // the engine's default
    webkit_policy_decision_ignore(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response))
      hand_to_browser(*link, url);
    return TRUE;
  }
  return FALSE;
}

// The web process refused a main-frame load of an outside address: it goes to the browser, when
// it is one the navigation policy let through here.
gboolean on_outside_page(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (std::strcmp(webkit_user_message_get_name(message), platform::channel::kOutsidePageMessage))
    return FALSE;
  auto* link = static_cast<PolicyLink*>(data);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return TRUE;
  const std::string url = g_variant_get_string(params, nullptr);
  auto seen = std::find(link->let_through.begin(), link->let_through.end(), url);
  if (seen == link->let_through.end()) return TRUE;
  link->let_through.erase(seen);
  hand_to_browser(*link, url);
  return TRUE;
}

// An outside page that never answered still belongs in the browser; the suite page stays.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                        gpointer data) {
  auto* link = static_cast<PolicyLink*>(data);
  std::string url = failing_uri ? failing_uri : "";
  if (util::is_own_origin(url)) return FALSE;
  if (is_web_scheme(url)) hand_to_browser(*link, url);
  // This navigation is over; the same address may be asked for again.
  link->handed_out.clear();
  return TRUE;  // no error page in place of the suite page
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PolicyLink*>(data)->handed_out.clear();
}

void place_popup(platform::App& app, GtkWindow* popup) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(popup));
  windows::Rect rect;
  gtk_window_get_position(popup, &rect.x, &rect.y);
  gtk_window_get_size(popup, &rect.width, &rect.height);
  std::optional<windows::Rect> target;
  GdkMonitor* monitor = nullptr;
  if (auto* hub = app.windows().find(commands::kHubLabel);
      hub && gtk_widget_get_window(GTK_WIDGET(hub->window)))
    monitor =
        gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(hub->window)));
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (monitor) {
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    target = windows::Rect{g.x, g.y, g.width, g.height};
  }
  if (auto placed = recentre_popup(rect, current_monitors(display), target)) {
    gtk_window_resize(popup, placed->width, placed->height);
    gtk_window_move(popup, placed->x, placed->y);
  }
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* app = static_cast<platform::App*>(data);
  auto* window = app->windows().find_by_view(view);
  if (!window) return;
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  if (geometry.width > 0 && geometry.height > 0)
    gtk_window_set_default_size(window->window, geometry.width, geometry.height);
  if (geometry.x != 0 || geometry.y != 0) gtk_window_move(window->window, geometry.x, geometry.y);
  gtk_widget_show_all(GTK_WIDGET(window->window));
  place_popup(*app, window->window);
}

GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) {
  auto* link = static_cast<PolicyLink*>(data);
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!util::is_own_origin(url)) {
    link->app->opener()(url, {});
    return nullptr;
  }
  std::uint32_t n = popup_seq.fetch_add(1);
  platform::WebviewSpec spec;
  spec.label = "popup-" + std::to_string(n);
  spec.title = link->described_title;
  spec.related = opener;
  spec.show_when_ready = true;
  spec.handles_downloads = true;  // a pop-up's downloads go through the same Save dialog
  spec.on_created = [](platform::App& app, platform::WebviewWindow& popup) {
    attach_close_handler(app, popup);
    g_signal_connect(popup.view, "ready-to-show", G_CALLBACK(on_ready_to_show), &app);
  };
  auto popup = platform::create_webview_window(*link->app, std::move(spec));
  if (!popup) return nullptr;
  return GTK_WIDGET((*popup)->view);
}

void on_close(WebKitWebView* view, gpointer data) {
  auto* app = static_cast<platform::App*>(data);
  auto* window = app->windows().find_by_view(view);
  if (!window) return;
  // Destroyed, not asked to close: the page has already decided. The window may be gone by the
  // time this runs (the person closed it); labels are never reused, so it is found by its label.
  platform::post_to_main_later([app, label = window->label] {
    if (auto* gone = app->windows().find(label)) gtk_widget_destroy(GTK_WIDGET(gone->window));
  });
}

}  // namespace

void attach_close_handler(platform::App& app, platform::WebviewWindow& window) {
  g_signal_connect(window.view, "close", G_CALLBACK(on_close), &app);
}

void attach_suite_policies(platform::App& app, platform::WebviewWindow& window) {
  auto* link = new PolicyLink{&app, window.label, window.described_title, {}};
  g_signal_connect_data(
      window.view, "decide-policy", G_CALLBACK(on_decide_policy), link,
      [](gpointer p, GClosure*) { delete static_cast<PolicyLink*>(p); }, GConnectFlags(0));
  g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_outside_page), link);
  g_signal_connect(window.view, "load-failed", G_CALLBACK(on_load_failed), link);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), link);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), link);
}

}  // namespace windows
