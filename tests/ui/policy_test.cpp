// Where pages may go: own pages stay, outside addresses go to the browser, pop-ups are plain.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/app.h"
#include "util/own_page.h"
#include "util/page_hook.h"
#include "windows/hub_hook.h"

namespace {

using nlohmann::json;

// A small HTTP server on loopback, so an outside page really answers; it keeps the first line of
// every request it gets.
class TinyServer {
 public:
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (int i = 0; i < 16; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          const std::string head(buf, static_cast<std::size_t>(n));
          const std::lock_guard lock(mutex_);
          requests_.push_back(head.substr(0, head.find("\r\n")));
        }
        const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: "
            "close\r\n\r\nhello";
        (void)::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The addresses of the loads a view starts, commits or fails that are neither the suite's own nor
// the mark an outside request is refused with, and how many of its loads have ended.
class LoadLog {
 public:
  explicit LoadLog(WebKitWebView* view) : view_(view) {
    changed_ = g_signal_connect(view, "load-changed", G_CALLBACK(on_changed), this);
    failed_ = g_signal_connect(view, "load-failed", G_CALLBACK(on_failed), this);
  }
  ~LoadLog() {
    g_signal_handler_disconnect(view_, changed_);
    g_signal_handler_disconnect(view_, failed_);
  }
  LoadLog(const LoadLog&) = delete;
  LoadLog& operator=(const LoadLog&) = delete;
  const std::vector<std::string>& outside() const { return outside_; }
  int ended() const { return ended_; }

 private:
  void note(const char* uri) {
    const std::string_view address = uri ? uri : "";
    if (!address.empty() && !address.starts_with("quillmar://") &&
        !address.starts_with("qm-refused:"))
      outside_.emplace_back(address);
  }
  static void on_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* log = static_cast<LoadLog*>(self);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
      log->note(webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_FINISHED) ++log->ended_;
  }
  static gboolean on_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*,
                            gpointer self) {
    static_cast<LoadLog*>(self)->note(uri);
    return FALSE;
  }
  WebKitWebView* view_;
  gulong changed_ = 0;
  gulong failed_ = 0;
  std::vector<std::string> outside_;
  int ended_ = 0;
};

// Notes when the engine asks any view's policy about a navigation to `uri`; the shell's answer is
// given in that same emission.
class PolicyWatch {
 public:
  explicit PolicyWatch(std::string uri) : uri_(std::move(uri)) {
    signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal_, 0, on_emission, this, nullptr);
  }
  ~PolicyWatch() { g_signal_remove_emission_hook(signal_, hook_); }
  PolicyWatch(const PolicyWatch&) = delete;
  PolicyWatch& operator=(const PolicyWatch&) = delete;
  bool asked() const { return asked_; }

 private:
  static gboolean on_emission(GSignalInvocationHint*, guint count, const GValue* values,
                              gpointer self) {
    auto* watch = static_cast<PolicyWatch*>(self);
    if (count < 2) return TRUE;
    auto* decision = g_value_get_object(&values[1]);
    if (!WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) return TRUE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && watch->uri_ == uri) watch->asked_ = true;
    return TRUE;
  }
  std::string uri_;
  guint signal_ = 0;
  gulong hook_ = 0;
  bool asked_ = false;
};

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs the shell on the plain site and `body` on its loaded hub; what the shell hands to the
// browser is recorded in `opened`.
void on_plain_hub(
    const std::function<void(platform::App&, WebKitWebView*, std::vector<std::string>&)>& body) {
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    std::vector<std::string> opened;
    app.set_opener([&](const std::string& url, platform::OpenDone) { opened.push_back(url); });
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    body(app, view, opened);
  });
}

TEST(Policy, OutsideAddressesGoToTheBrowserAndThePageStays) {
  uitest::TempHome home;
  TinyServer server;
  on_plain_hub([&](platform::App& app, WebKitWebView* view, std::vector<std::string>& opened) {
    LoadLog loads(view);
    std::string answering = "http://127.0.0.1:" + std::to_string(server.port()) + "/page";
    // A port nobody listens on (low ports are refused by the engine before any policy).
    std::string silent = "http://127.0.0.1:" + std::to_string(closed_port()) + "/nobody";

    for (const auto& url : {answering, silent}) {
      const int ended = loads.ended();
      uitest::call_js(view, "location.href = " + json(url).dump() + "; return 1;");
      ASSERT_TRUE(uitest::wait_until([&] { return !opened.empty() && opened.back() == url; }))
          << url;
      // The navigation goes on until its request is refused before it is sent; that load's end
      // is the sentinel.
      ASSERT_TRUE(uitest::wait_until([&] { return loads.ended() > ended; })) << url;
      EXPECT_EQ(uitest::call_js(view, "return location.href;"), "quillmar://localhost/index.html");
      EXPECT_STREQ(webkit_web_view_get_uri(view), "quillmar://localhost/index.html");
      EXPECT_EQ(loads.outside(), std::vector<std::string>{}) << url;
    }
    EXPECT_EQ(opened, (std::vector<std::string>{answering, silent}));

    // window.open of an outside page: the browser, and no window for the page.
    json got = uitest::call_js(view, "return window.open('https://example.com/doc') === null;");
    EXPECT_EQ(got, true);
    EXPECT_EQ(opened.back(), "https://example.com/doc");
    EXPECT_EQ(app.windows().labels(), std::vector<std::string>{"main"});

    // An outside page in a sub-frame is not shown, and never reaches the browser.
    std::size_t before = opened.size();
    uitest::call_js(
        view, "const f = document.createElement('iframe'); f.src = " + json(answering).dump() +
                  "; document.body.appendChild(f); await new Promise(r => "
                  "setTimeout(r, 500)); return 1;");
    EXPECT_EQ(opened.size(), before);

    // A form aimed outside is never sent by the shell (it would carry what was typed, with the
    // suite's cookies for that site), nor sent again in the browser as another kind of request.
    const std::string action = "http://127.0.0.1:" + std::to_string(server.port()) + "/post";
    PolicyWatch decided(action);
    uitest::call_js(view, R"(
      const f = document.createElement('form');
      f.method = 'POST';
      f.action = )" + json(action).dump() +
                              R"(;
      const field = document.createElement('input');
      field.name = 'note';
      field.value = 'private';
      f.appendChild(field);
      document.body.appendChild(f);
      f.submit();
      return 1;)");
    // The shell has had its say on the form once the engine asked it and the page runs on.
    ASSERT_TRUE(uitest::wait_until([&] { return decided.asked(); }));
    EXPECT_EQ(uitest::call_js(view, "return location.href;"), "quillmar://localhost/index.html");
    EXPECT_EQ(loads.outside(), std::vector<std::string>{});
    for (const auto& request : server.requests())
      EXPECT_FALSE(request.starts_with("POST")) << request;
    EXPECT_EQ(opened.size(), before);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "quillmar://localhost/index.html");
  });
}

// Outside pages are decided before their request is sent: a sub-frame's, at any depth and
// whoever navigates it, never loads and never reaches the browser; the main frame's goes to the
// browser and the suite page stays. The loopback server counts what reaches it: nothing may. An
// address that is not loopback (nothing answers there) is told apart by the engine in another way.
TEST(Policy, OutsideNavigationsAreDecidedBeforeAnythingIsSent) {
  uitest::TempHome home;
  TinyServer server;
  on_plain_hub([&](platform::App&, WebKitWebView* view, std::vector<std::string>& opened) {
    LoadLog loads(view);
    const std::string loopback = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string remote = "http://outside.invalid";

    for (const auto& base : {loopback, remote}) {
      // Frames the suite's pages may use still load; each outside frame is tried from one of them.
      json frames = uitest::call_js(view, R"(
        const base = )" + json(base).dump() + R"(;
        const add = (src) => new Promise((resolve) => {
          const f = document.createElement('iframe');
          f.onload = () => resolve(f);
          f.src = src;
          document.body.appendChild(f);
        });
        const own = await add('/index.html');
        const blob = await add(URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'})));
        const data = await add('data:text/html,<p>data</p>');
        const loaded = {own: own.contentDocument.body !== null,
                        blob: blob.contentDocument.body.textContent};
        add(base + '/direct');
        own.contentWindow.location.href = base + '/moved';
        data.src = 'data:text/html,<iframe src="' + base + '/nested"></iframe>';
        await new Promise((r) => setTimeout(r, 1000));
        return loaded;)");
      EXPECT_EQ(frames, json({{"own", true}, {"blob", "blob"}})) << base;
      EXPECT_EQ(opened, std::vector<std::string>{}) << base;
    }

    for (const auto& base : {loopback, remote}) {
      const std::string target = base + "/main?q=1#part";
      const int ended = loads.ended();
      uitest::call_js(view, "location.href = " + json(target).dump() + "; return 1;");
      ASSERT_TRUE(uitest::wait_until([&] { return !opened.empty() && opened.back() == target; }));
      ASSERT_TRUE(uitest::wait_until([&] { return loads.ended() > ended; })) << target;
      EXPECT_EQ(loads.outside(), std::vector<std::string>{}) << target;
      EXPECT_EQ(uitest::call_js(view, "return location.href;"), "quillmar://localhost/index.html");
      EXPECT_STREQ(webkit_web_view_get_uri(view), "quillmar://localhost/index.html");
    }
    EXPECT_EQ(opened,
              (std::vector<std::string>{loopback + "/main?q=1#part", remote + "/main?q=1#part"}));
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
    EXPECT_EQ(loads.outside(), std::vector<std::string>{});
  });
}

TEST(Policy, HooksReachOnlyTheShellsOwnPages) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    const auto hook = windows::hub_hook(app);
    const json change = {{"id", "app-x-1"}, {"type", "opened"}};
    // The hub's own page takes the change through its bridge.
    uitest::call_js(view,
                    "window.quillmarDesktop.windows.onChange((c) => { window.seen = c; }); "
                    "return 1;");
    hook("__qmDesktopWindows", change);
    EXPECT_TRUE(uitest::wait_until(
        [&] { return uitest::call_js(view, "return window.seen || null;") == change; }));

    // The hub taken to a document of a page's own making (a data address counts as the suite's
    // for navigation): it defines the hook, but nothing the shell pushes reaches it.
    webkit_web_view_load_uri(view, "data:text/html,<title>other</title>");
    ASSERT_TRUE(uitest::wait_until([&] {
      return !webkit_web_view_is_loading(view) &&
             std::string(webkit_web_view_get_uri(view)).starts_with("data:");
    }));
    uitest::call_js(view, "window.__qmDesktopWindows = (c) => { window.seen = c; }; return 1;");
    hook("__qmDesktopWindows", change);
    // "main" may move on after the shell looked at its address: what it sends checks the document
    // it lands in by itself.
    const std::string late =
        util::own_page_only(util::page_hook_script("__qmDesktopWindows", change));
    webkit_web_view_evaluate_javascript(view, late.c_str(), static_cast<gssize>(late.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    // A script evaluated after it runs after it.
    EXPECT_EQ(uitest::call_js(view, "return window.seen || null;"), nullptr);
  });
}

// The page closes its pop-up, and the window goes another way before the close is carried out
// (the person closed it): the close must not reach a window that is gone.
TEST(Policy, APopUpGoneBeforeItsPagesCloseIsCarriedOutIsLeftAlone) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    uitest::call_js(view, "window.p = window.open('about:blank'); return 1;");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("popup-0") != nullptr; }));
    auto* popup = app.windows().find("popup-0");

    int complaints = 0;
    const auto count = [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) {
      ++*static_cast<int*>(n);
    };
    const guint gtk_handler = g_log_set_handler(
        "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), count, &complaints);
    const guint gobject_handler = g_log_set_handler(
        "GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), count,
        &complaints);
    g_signal_emit_by_name(popup->view, "close");
    gtk_widget_destroy(GTK_WIDGET(popup->window));
    // The page's close is carried out on a later turn of the loop.
    ASSERT_TRUE(uitest::loop_caught_up());
    g_log_remove_handler("Gtk", gtk_handler);
    g_log_remove_handler("GLib-GObject", gobject_handler);

    EXPECT_EQ(complaints, 0);
    EXPECT_EQ(app.windows().find("popup-0"), nullptr);
    EXPECT_EQ(uitest::call_js(view, "return typeof window.quillmarDesktop;"), "object");
  });
}

TEST(Policy, PopupsAreNumberedAndHaveNoBridge) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    uitest::call_js(view, "window.first = window.open('about:blank'); return 1;");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("popup-0") != nullptr; }));
    uitest::call_js(view, "window.second = window.open('/index.html'); return 1;");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("popup-1") != nullptr; }));
    auto* popup = app.windows().find("popup-1");
    ASSERT_TRUE(uitest::wait_for_load(popup->view));
    // The title starts as the hub was described, then follows the document.
    EXPECT_TRUE(uitest::wait_until(
        [&] { return std::string(gtk_window_get_title(popup->window)) == "plain"; }));
    json inside = uitest::call_js(popup->view, R"(
      return {bridge: typeof window.quillmarDesktop, flags: typeof window.__qmShellFlags,
              invoke: typeof window.__qmInvoke};)");
    EXPECT_EQ(inside,
              json({{"bridge", "undefined"}, {"flags", "undefined"}, {"invoke", "function"}}));
    // The page closes its pop-up: the window goes with it.
    uitest::call_js(view, "window.second.close(); return 1;");
    EXPECT_TRUE(uitest::wait_until([&] { return app.windows().find("popup-1") == nullptr; }));
    EXPECT_NE(app.windows().find("popup-0"), nullptr);
    // The hub keeps its bridge.
    EXPECT_EQ(uitest::call_js(view, "return typeof window.quillmarDesktop;"), "object");
  });
}

TEST(Policy, CallsFromAViewShowingAnOutsidePageAreRefused) {
  uitest::TempHome home;
  TinyServer server;
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(platform::channel_refusal(app, view, "qm_info"), std::nullopt);
    // A pop-up may go anywhere; once it shows an outside page, nothing it sends is a command.
    uitest::call_js(view, "window.open('/index.html'); return 1;");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("popup-0") != nullptr; }));
    auto* popup = app.windows().find("popup-0")->view;
    ASSERT_TRUE(uitest::wait_for_load(popup));
    EXPECT_EQ(platform::channel_refusal(app, popup, "qm_info"), std::nullopt);
    std::string outside = "http://127.0.0.1:" + std::to_string(server.port()) + "/page";
    webkit_web_view_load_uri(popup, outside.c_str());
    ASSERT_TRUE(uitest::wait_until([&] {
      return !webkit_web_view_is_loading(popup) && webkit_web_view_get_uri(popup) == outside;
    }));
    EXPECT_EQ(platform::channel_refusal(app, popup, "qm_info"),
              "Command qm_info not allowed by ACL");
    EXPECT_EQ(uitest::call_js(popup, "return typeof window.__qmInvoke;"), "undefined");
    EXPECT_EQ(platform::channel_refusal(app, view, "plugin:dialog|message"),
              "Command plugin:dialog|message not allowed by ACL");
  });
}

TEST(Policy, CrossOriginFramesHaveNoInvokeFunction) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json seen = uitest::call_js(view, R"(
      const f = document.createElement('iframe');
      f.src = 'data:text/html,<script>parent.postMessage(typeof window.__qmInvoke + "/" + typeof window.quillmarDesktop, "*")</script>';
      const got = new Promise((r) => window.addEventListener('message', (e) => r(e.data), {once: true}));
      document.body.appendChild(f);
      return await got;)");
    EXPECT_EQ(seen, "undefined/undefined");
  });
}

TEST(Bridge, PrunedInASingleAppBuildWithoutSignIn) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site("noaccount"), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json members = uitest::call_js(view, R"(
      const d = window.quillmarDesktop;
      return {keys: Object.keys(d).sort(), frozen: Object.isFrozen(d),
              flags: window.__qmShellFlags};)");
    auto keys = members["keys"];
    for (const char* gone : {"account", "cloud", "windows", "control", "links"})
      EXPECT_EQ(std::find(keys.begin(), keys.end(), gone), keys.end()) << gone;
    for (const char* kept : {"info", "readFile", "writeFile", "updates", "version"})
      EXPECT_NE(std::find(keys.begin(), keys.end(), kept), keys.end()) << kept;
    EXPECT_EQ(members["frozen"], true);
    EXPECT_EQ(members["flags"],
              json({{"account", false}, {"suite", false}, {"live", true}, {"mobile", false}}));
  });
}

}  // namespace
