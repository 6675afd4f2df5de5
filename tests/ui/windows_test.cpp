// The suite's windows as the hub page sees them: real app windows under a window manager.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/grants.h"
#include "harness.h"
#include "platform/app.h"
#include "windows/suite.h"
#include "windows/window_state_file.h"

namespace {

// A window that closes itself may be gone before the engine hands back the script's result; then
// the evaluation itself fails (not the page's promise). Either way nothing but null may come back.
bool answered_null_or_went(const nlohmann::json& result) {
  return result.is_null() || (result.is_object() && result.value("js", true) == false);
}

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kAppId = "com.quillmar.orvane";

platform::WebviewWindow* window_of(platform::App& app, const std::string& label) {
  return app.windows().find(label);
}

bool is_active(platform::App& app, const std::string& label) {
  auto* w = window_of(app, label);
  return w && gtk_window_is_active(w->window);
}

GdkWindowState state_of(platform::App& app, const std::string& label) {
  auto* w = window_of(app, label);
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Keeps the hub's window changes in the page, in arrival order.
constexpr const char* kRecordChanges =
    "window.__changes = []; quillmarDesktop.windows.onChange((c) => __changes.push(c)); return 1;";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lets the event loop run for a while.
void spin_for(std::chrono::milliseconds time) {
  auto deadline = std::chrono::steady_clock::now() + time;
  uitest::wait_until([&] { return std::chrono::steady_clock::now() > deadline; }, time * 2);
}

// The hub's state as ".window-state.json" holds it now, if it holds one.
std::optional<platform::SavedWindowState> saved_hub(const fs::path& file) {
  auto states = windows::parse_window_state(read_file(file));
  auto hub = states.find("main");
  if (hub == states.end()) return std::nullopt;
  return hub->second;
}

// Waits until the saved hub state satisfies `holds`. Every save of the hub's state waits the same
// delay after its move or resize: once the save of a change made now has landed, whatever an
// earlier change of any window could have saved by the same delay has landed too. That is the
// sentinel the tests below wait for before they look for what must not have happened.
bool hub_saved(const fs::path& file,
               const std::function<bool(const platform::SavedWindowState&)>& holds) {
  return uitest::wait_until([&] {
    auto hub = saved_hub(file);
    return hub && holds(*hub);
  });
}

TEST(AppWindows, OpenListFocusAndCloseFromTheHub) {
  uitest::WindowManager wm;
  ASSERT_TRUE(wm.running());
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(uitest::call_js(hub, kRecordChanges), 1);

    json opened = uitest::call_js(hub, R"(
      const w = quillmarDesktop.windows;
      const refused = (p) => p.then((v) => ({ok: v}), (e) => ({code: e.code, message: e.message}));
      return {
        first: await w.open({app: 'tovarine'}),
        orvane: await refused(w.open({app: 'orvane'})),
        missing: await refused(w.open({app: 'pellodine'})),
        search: await refused(w.open({app: 'selvanor', search: 'doc=7'})),
        path: await refused(w.open({app: 'selvanor', paths: ['/etc/passwd']})),
        second: await w.open({app: 'selvanor', search: '?doc=7'}),
      };)");
    EXPECT_EQ(opened["first"], json({{"id", "app-tovarine-1"}}));
    EXPECT_EQ(opened["orvane"], json({{"code", "error"}, {"message", "unknown app"}}));
    EXPECT_EQ(opened["missing"], json({{"code", "error"}, {"message", "unknown app pellodine"}}));
    EXPECT_EQ(opened["search"], json({{"code", "error"}, {"message", "bad search"}}));
    EXPECT_EQ(opened["path"],
              json({{"code", "not_allowed"}, {"message", "not_allowed: /etc/passwd"}}));
    // Refused requests take no number.
    EXPECT_EQ(opened["second"], json({{"id", "app-selvanor-2"}}));

    WebKitWebView* tovarine = uitest::loaded_window(app, "app-tovarine-1");
    WebKitWebView* selvanor = uitest::loaded_window(app, "app-selvanor-2");
    ASSERT_NE(tovarine, nullptr);
    ASSERT_NE(selvanor, nullptr);
    EXPECT_STREQ(webkit_web_view_get_uri(selvanor),
                 "quillmar://localhost/apps/selvanor/index.html?doc=7");
    // Without a saved place an app window opens maximized.
    ASSERT_TRUE(uitest::wait_until(
        [&] { return state_of(app, "app-tovarine-1") & GDK_WINDOW_STATE_MAXIMIZED; }));

    // Only the hub opens windows and takes the launch queues.
    json from_app = uitest::call_js(tovarine, R"(
      const refused = (p) => p.then((v) => ({ok: v}), (e) => e.message);
      return {
        open: await refused(quillmarDesktop.windows.open({app: 'tovarine'})),
        apps: await refused(quillmarDesktop.windows.launchApps()),
        links: await refused(quillmarDesktop.links.launch()),
        files: await quillmarDesktop.launchFiles(),
        unknown: await refused(quillmarDesktop.windows.focus('popup-1')),
        hub: await refused(quillmarDesktop.windows.focus('main')),
      };)");
    EXPECT_EQ(from_app["open"], "not_allowed: only the hub opens windows");
    EXPECT_EQ(from_app["apps"], "not_allowed: only the hub takes these");
    EXPECT_EQ(from_app["links"], "not_allowed: only the hub takes these");
    EXPECT_EQ(from_app["files"], json::array());
    EXPECT_EQ(from_app["unknown"], "unknown window");
    EXPECT_EQ(from_app["hub"], json({{"ok", nullptr}}));
    ASSERT_TRUE(uitest::wait_until([&] { return is_active(app, "main"); }));

    // Focus an app window from the hub; the list shows it focused, the hub's row first.
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.windows.focus('app-tovarine-1');"),
              nullptr);
    ASSERT_TRUE(uitest::wait_until([&] { return is_active(app, "app-tovarine-1"); }));
    // As the page receives it, members in their order.
    json list =
        uitest::call_js(hub, "return JSON.stringify(await quillmarDesktop.windows.list());");
    EXPECT_EQ(
        list,
        R"([{"id":"main","app":"orvane","title":"Fixture hub","focused":false},)"
        R"({"id":"app-selvanor-2","app":"selvanor","title":"Fixture selvanor","focused":false},)"
        R"({"id":"app-tovarine-1","app":"tovarine","title":"Fixture tovarine","focused":true}])");

    // The hub page asks the app back to the front: focusHub from the app, then the app closes.
    EXPECT_EQ(uitest::call_js(tovarine, "return await quillmarDesktop.windows.focusHub();"),
              nullptr);
    ASSERT_TRUE(uitest::wait_until([&] { return is_active(app, "main"); }));
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.windows.closeSelf();"), nullptr);
    EXPECT_TRUE(answered_null_or_went(
        uitest::call_js(tovarine, "return await quillmarDesktop.windows.closeSelf();")));
    ASSERT_TRUE(uitest::wait_until([&] { return !window_of(app, "app-tovarine-1"); }));
    EXPECT_NE(window_of(app, "main"), nullptr);

    // The hook told the hub everything, in order.
    json changes;
    ASSERT_TRUE(uitest::wait_until([&] {
      changes = uitest::call_js(hub, "return __changes;");
      return !changes.empty() &&
             changes.back() == json({{"id", "app-tovarine-1"}, {"type", "closed"}});
    }));
    json lifecycle = json::array();
    bool tovarine_focused = false;
    for (const auto& c : changes) {
      if (c["type"] == "focus") {
        EXPECT_TRUE(c["id"] == "app-tovarine-1" || c["id"] == "app-selvanor-2") << c;
        tovarine_focused = tovarine_focused || c["id"] == "app-tovarine-1";
      } else {
        lifecycle.push_back(c);
      }
    }
    EXPECT_TRUE(tovarine_focused);
    EXPECT_EQ(lifecycle, json::parse(R"([{"id":"app-tovarine-1","type":"opened"},
                                         {"id":"app-selvanor-2","type":"opened"},
                                         {"id":"app-tovarine-1","type":"closed"}])"));
    EXPECT_EQ(changes.dump().find("\"main\""), std::string::npos);
  });
}

TEST(AppWindows, GoFullscreenAtTheirPagesRequest) {
  uitest::WindowManager wm;
  ASSERT_TRUE(wm.running());
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* view = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(view, nullptr);
    auto fullscreen = [&] {
      return (state_of(app, "app-tovarine-1") & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    };
    EXPECT_EQ(
        uitest::call_js(view, "return await window.__qmInvoke('qm_set_fullscreen', {on: true});"),
        nullptr);
    ASSERT_TRUE(uitest::wait_until(fullscreen));
    EXPECT_EQ(
        uitest::call_js(view, "return await window.__qmInvoke('qm_set_fullscreen', {on: false});"),
        nullptr);
    ASSERT_TRUE(uitest::wait_until([&] { return !fullscreen(); }));
    EXPECT_FALSE(state_of(app, "main") & GDK_WINDOW_STATE_FULLSCREEN);
  });
}

struct Geometry {
  int x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

Geometry geometry_of(platform::App& app, const std::string& label) {
  Geometry g{};
  if (auto* w = window_of(app, label)) {
    gtk_window_get_position(w->window, &g.x, &g.y);
    gtk_window_get_size(w->window, &g.width, &g.height);
  }
  return g;
}

TEST(Places, AreWrittenOnCloseAndAppliedOnReopen) {
  uitest::WindowManager wm;
  ASSERT_TRUE(wm.running());
  uitest::TempHome home;
  const fs::path places = home.data() / kAppId / "places.json";
  const fs::path hub_state = home.config() / kAppId / ".window-state.json";
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(uitest::call_js(hub, kRecordChanges), 1);
    // The hub opens maximized; its saved state says so once its first placement is saved.
    ASSERT_TRUE(hub_saved(hub_state, [](const auto& s) { return s.maximized; }));
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* first = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(uitest::wait_until(
        [&] { return state_of(app, "app-tovarine-1") & GDK_WINDOW_STATE_MAXIMIZED; }));

    GtkWindow* window = window_of(app, "app-tovarine-1")->window;
    gtk_window_unmaximize(window);
    ASSERT_TRUE(uitest::wait_until(
        [&] { return !(state_of(app, "app-tovarine-1") & GDK_WINDOW_STATE_MAXIMIZED); }));
    gtk_window_move(window, 200, 150);
    gtk_window_resize(window, 1000, 700);
    const Geometry placed{200, 150, 1000, 700};
    ASSERT_TRUE(uitest::wait_until([&] { return geometry_of(app, "app-tovarine-1") == placed; }));
    // Moves only change memory: a change of the hub after them is saved, and places.json is
    // still not there.
    gtk_window_unmaximize(window_of(app, "main")->window);
    ASSERT_TRUE(hub_saved(hub_state, [](const auto& s) { return !s.maximized; }));
    EXPECT_FALSE(fs::exists(places));

    EXPECT_TRUE(answered_null_or_went(
        uitest::call_js(first, "return await quillmarDesktop.windows.closeSelf();")));
    ASSERT_TRUE(uitest::wait_until([&] { return !window_of(app, "app-tovarine-1"); }));
    EXPECT_EQ(read_file(places),
              R"({"tovarine":{"x":200,"y":150,"w":1000,"h":700,"maximized":false}})");
    // Nothing else is left in the data folder's top level but the two state files.
    for (const auto& entry : fs::directory_iterator(places.parent_path()))
      EXPECT_TRUE(entry.path().filename() == "places.json" ||
                  entry.path().filename() == "grants.json" || entry.is_directory())
          << entry.path();

    // The next window of that app opens where the last one was.
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});"),
              json({{"id", "app-tovarine-2"}}));
    ASSERT_NE(uitest::loaded_window(app, "app-tovarine-2"), nullptr);
    ASSERT_TRUE(uitest::wait_until([&] { return geometry_of(app, "app-tovarine-2") == placed; }))
        << geometry_of(app, "app-tovarine-2").x << "," << geometry_of(app, "app-tovarine-2").y;
    EXPECT_FALSE(state_of(app, "app-tovarine-2") & GDK_WINDOW_STATE_MAXIMIZED);
    EXPECT_EQ(uitest::call_js(hub, "return __changes.filter((c) => c.type !== 'focus');"),
              json::parse(R"([{"id":"app-tovarine-1","type":"opened"},
                              {"id":"app-tovarine-1","type":"closed"},
                              {"id":"app-tovarine-2","type":"opened"}])"));

    // A window closed maximized is saved so, and the next one opens maximized.
    gtk_window_maximize(window_of(app, "app-tovarine-2")->window);
    ASSERT_TRUE(uitest::wait_until(
        [&] { return state_of(app, "app-tovarine-2") & GDK_WINDOW_STATE_MAXIMIZED; }));
    EXPECT_TRUE(answered_null_or_went(
        uitest::call_js(uitest::loaded_window(app, "app-tovarine-2"),
                        "return await quillmarDesktop.windows.closeSelf();")));
    ASSERT_TRUE(uitest::wait_until([&] { return !window_of(app, "app-tovarine-2"); }));
    EXPECT_EQ(json::parse(read_file(places))["tovarine"]["maximized"], true) << read_file(places);
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});"),
              json({{"id", "app-tovarine-3"}}));
    ASSERT_NE(uitest::loaded_window(app, "app-tovarine-3"), nullptr);
    EXPECT_TRUE(uitest::wait_until(
        [&] { return state_of(app, "app-tovarine-3") & GDK_WINDOW_STATE_MAXIMIZED; }));
  });
}

TEST(AppWindows, TakeThePathsTheyWereOpenedWithOnce) {
  uitest::WindowManager wm;
  uitest::TempHome home;
  const fs::path plan = home.root / "plan.dwg";
  std::ofstream(plan) << "plan";
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    app.states().get<files::Grants>().grant_file(plan.string());
    const std::string open =
        "return await quillmarDesktop.windows.open({app: 'tovarine', paths: ['" + plan.string() +
        "', '" + plan.string() + "']});";
    EXPECT_EQ(uitest::call_js(hub, open), json({{"id", "app-tovarine-1"}}));
    WebKitWebView* view = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(view, nullptr);
    json taken = uitest::call_js(view, R"(
      return [await quillmarDesktop.launchFiles(), await quillmarDesktop.launchFiles()];)");
    EXPECT_EQ(taken, json({{plan.string(), plan.string()}, json::array()}));

    // A window that goes before it asks leaves nothing waiting.
    EXPECT_EQ(uitest::call_js(hub, open), json({{"id", "app-tovarine-2"}}));
    ASSERT_NE(window_of(app, "app-tovarine-2"), nullptr);
    gtk_widget_destroy(GTK_WIDGET(window_of(app, "app-tovarine-2")->window));
    EXPECT_EQ(app.states().get<windows::Suite>().take_paths("app-tovarine-2"), std::nullopt);
  });
}

// Counts renames onto one file name in a folder.
class WriteCounter {
 public:
  WriteCounter(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~WriteCounter() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

TEST(HubState, IsSavedOnceAfterABurstOfMoves) {
  uitest::WindowManager wm;
  ASSERT_TRUE(wm.running());
  uitest::TempHome home;
  const fs::path folder = home.config() / kAppId;
  const fs::path file = folder / ".window-state.json";
  fs::create_directories(folder);
  // A saved hub opens where it was, not maximized.
  platform::SavedWindowState saved{};
  saved.x = 50, saved.y = 60, saved.width = 1000, saved.height = 700;
  std::ofstream(file) << windows::format_window_state({{"main", saved}});
  // Far longer than a step of the burst below, however slow the machine: the burst must be one.
  shell::SetupOptions setup;
  setup.hub_state_save_delay = std::chrono::seconds(2);

  uitest::run_shell(
      uitest::fixture_site(), {},
      [&](platform::App& app) {
        ASSERT_NE(uitest::loaded_window(app, "main"), nullptr);
        ASSERT_FALSE(state_of(app, "main") & GDK_WINDOW_STATE_MAXIMIZED);
        WriteCounter writes(folder, ".window-state.json");
        GtkWindow* hub = window_of(app, "main")->window;
        // Moves the hub to x and waits until that place is saved: the sentinel after which every
        // save an earlier change could cause has been written.
        const auto moved_and_saved = [&](int x) {
          gtk_window_move(hub, x, 100);
          return hub_saved(file, [x](const auto& s) { return s.x == x && s.y == 100; });
        };
        // The saves of the window's own first placement go by before counting starts.
        ASSERT_TRUE(moved_and_saved(90));
        const int before = writes.count();

        auto last_move = std::chrono::steady_clock::now();
        auto longest_step = std::chrono::steady_clock::duration::zero();
        for (int i = 1; i <= 12; ++i) {
          gtk_window_move(hub, 100 + 10 * i, 100);
          spin_for(std::chrono::milliseconds(50));
          const auto now = std::chrono::steady_clock::now();
          longest_step = std::max(longest_step, now - last_move);
          last_move = now;
        }
        ASSERT_LT(longest_step, setup.hub_state_save_delay) << "the burst was not one burst";
        ASSERT_TRUE(uitest::wait_until([&] { return writes.count() > before; }));
        auto state = saved_hub(file);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->x, 220);
        EXPECT_EQ(state->y, 100);
        ASSERT_TRUE(moved_and_saved(240));
        EXPECT_EQ(writes.count(), before + 2) << "the burst was saved more than once";

        // App windows keep no hub state.
        uitest::call_js(window_of(app, "main")->view,
                        "return await quillmarDesktop.windows.open({app: 'tovarine'});");
        ASSERT_NE(uitest::loaded_window(app, "app-tovarine-1"), nullptr);
        GtkWindow* other = window_of(app, "app-tovarine-1")->window;
        gtk_window_unmaximize(other);
        for (int i = 1; i <= 3; ++i) {
          gtk_window_move(other, 300 + 10 * i, 200);
          spin_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(moved_and_saved(260));
        EXPECT_EQ(writes.count(), before + 3);
      },
      setup);
}

// This process's threads that carry no name of their own (they inherit the program's), the main
// thread aside.
std::vector<pid_t> unnamed_threads() {
  const auto comm_of = [](const fs::path& task) {
    std::string name;
    std::getline(std::ifstream(task / "comm"), name);
    return name;
  };
  const std::string program = comm_of("/proc/self");
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid != ::getpid() && comm_of(task.path()) == program) found.push_back(tid);
  }
  return found;
}

// The person moves the hub and quits before its state is saved: nothing waiting for the save is
// left behind once the shell has returned (a thread still sleeping then would end on its own a
// while later; the pools' idle threads stay).
TEST(HubState, AQuitBeforeTheSaveLeavesNothingWaiting) {
  uitest::WindowManager wm;
  ASSERT_TRUE(wm.running());
  uitest::TempHome home;
  shell::SetupOptions setup;
  setup.hub_state_save_delay = std::chrono::seconds(3);
  uitest::run_shell(
      uitest::fixture_site(), {},
      [&](platform::App& app) {
        ASSERT_NE(uitest::loaded_window(app, "main"), nullptr);
        GtkWindow* hub = window_of(app, "main")->window;
        gtk_window_unmaximize(hub);
        gtk_window_move(hub, 130, 110);
        ASSERT_TRUE(uitest::wait_until([&] {
          int x = 0, y = 0;
          gtk_window_get_position(hub, &x, &y);
          return x == 130 && y == 110;
        }));
        ASSERT_TRUE(uitest::loop_caught_up());
      },
      setup);
  const std::vector<pid_t> after_quit = unnamed_threads();
  std::this_thread::sleep_for(setup.hub_state_save_delay + std::chrono::seconds(1));
  EXPECT_EQ(unnamed_threads(), after_quit);
}

}  // namespace
