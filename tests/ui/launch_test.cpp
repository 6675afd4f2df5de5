// Files, invite links and app shortcuts from command lines: the first launch's and those a later
// launch of the real program hands over.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/grants.h"
#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kLink1 = "qmorvane://join/ABCD2345#abcdefghijklmnopqrstuv";
const std::string kLink2 = "qmorvane://join/ZZZZ9999/#ABCDEFGHIJKLMNOPQRSTUVWXYZ-_0123";

// Answers no flags both for a missing window and for one GTK has not realized yet, so a clear flag
// alone proves nothing. The test that looks for a clear flag first waits for the window to be
// active.
GdkWindowState state_of(platform::App& app, const std::string& label) {
  auto* w = app.windows().find(label);
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

bool is_active(platform::App& app, const std::string& label) {
  auto* w = app.windows().find(label);
  return w && gtk_window_is_active(w->window);
}

// Runs the real program in `cwd` with `args` while the loop keeps turning (the running shell
// answers the handed-over command line from it); answers its exit status. The later launch
// gets folders of its own, so anything it wrote would show there.
int launch_again(const fs::path& home, const fs::path& cwd, const std::vector<std::string>& args) {
  const fs::path own = home / "second";
  fs::create_directories(own);
  // argv points into the strings of words, so that list has to be complete before the first
  // pointer is taken: growing it later could move the strings. execv needs the closing null.
  std::vector<std::string> words{QM_SHELL_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    // The change of folder comes before the program starts because relative names such as plan.dwg
    // resolve against it. A failure here answers 126, a failed execv 127, and _exit skips the exit
    // handlers inherited from the test process.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("XDG_DATA_HOME", (own / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (own / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (own / "cache").c_str(), 1);
    ::execv(QM_SHELL_BINARY, argv.data());
    ::_exit(127);
  }
  int status = -1;
  // WNOHANG makes waitpid answer 0 while the child runs, so the loop keeps turning between polls.
  // A blocking wait would stop the very loop that has to answer the child. A timeout or death by a
  // signal answers -1, which the tests do not take for success.
  if (!uitest::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; })) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the hub page's listeners receive, in order.
constexpr const char* kListen = R"(
  window.__got = [];
  quillmarDesktop.onOpenFiles((paths) => __got.push({files: paths}));
  quillmarDesktop.links.onOpen((link) => __got.push({link}));
  quillmarDesktop.windows.onLaunchApp((app) => __got.push({app}));
  return 1;)";

TEST(SecondLaunch, DeliversFilesLinksAndAppsToTheHubAndFocusesIt) {
  uitest::WindowManager wm;
  ASSERT_TRUE(wm.running());
  uitest::TempHome home;
  const fs::path work = home.root / "work";
  fs::create_directories(work / "sub");
  std::ofstream(work / "plan.dwg") << "plan";
  std::ofstream(work / "sub" / "Other plan.dwg") << "other";
  const std::string plan = (work / "plan.dwg").string();
  const std::string other = (work / "sub" / "Other plan.dwg").string();

  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);

    // Before the hub has asked, a later launch's items wait for it (the file already granted).
    ASSERT_EQ(launch_again(home.root, work,
                           {"plan.dwg", kLink1, "--app=tovarine", "--verbose", "missing.dwg"}),
              0);
    EXPECT_TRUE(app.states().get<files::Grants>().is_path_allowed(plan));
    // all() takes each queue once, so the second round shows that taking empties them. --verbose
    // and missing.dwg, which names no file, leave no trace in the first.
    json taken = uitest::call_js(hub, R"(
      const d = quillmarDesktop;
      const all = async () => [await d.launchFiles(), await d.links.launch(),
                               await d.windows.launchApps()];
      return [await all(), await all()];)");
    EXPECT_EQ(taken, json({{{plan}, {kLink1}, {"tovarine"}},
                           {json::array(), json::array(), json::array()}}));
    // The 1 at the script's end shows that all three listeners were registered; an exception would
    // answer an error object instead.
    ASSERT_EQ(uitest::call_js(hub, kListen), 1);

    // The hub minimized behind a focused app window.
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'selvanor'});");
    ASSERT_NE(uitest::loaded_window(app, "app-selvanor-1"), nullptr);
    ASSERT_TRUE(uitest::wait_until([&] { return is_active(app, "app-selvanor-1"); }));
    gtk_window_iconify(app.windows().find("main")->window);
    // Minimizing is a request that the window manager carries out later. Without this wait the
    // next launch could meet a hub still on screen, and the check that it was restored would prove
    // nothing.
    ASSERT_TRUE(
        uitest::wait_until([&] { return state_of(app, "main") & GDK_WINDOW_STATE_ICONIFIED; }));

    // Now the hub is ready: everything goes straight to its hooks, and it comes to the front.
    ASSERT_EQ(launch_again(home.root, work / "sub",
                           {"file://" + work.string() + "/sub/Other%20plan.dwg", kLink2, kLink1,
                            kLink2, "--app=selvanor", "--app=orvane"}),
              0);
    json got;
    // The hooks may run after the launch has exited, so the list is read again until four items
    // are there. An error object has one entry and so only means another turn.
    ASSERT_TRUE(uitest::wait_until([&] {
      got = uitest::call_js(hub, "return __got;");
      return got.size() >= 4;
    }));
    // Links come first, then the app, then the file, though the file led the command line. The
    // link given twice arrives once, at its first place, and --app=orvane brings nothing. Doubled
    // braces build an object with one key, while {other} is an array of one path.
    EXPECT_EQ(
        got,
        json(
            {{{"link", kLink2}}, {{"link", kLink1}}, {{"app", "selvanor"}}, {{"files", {other}}}}));
    EXPECT_TRUE(app.states().get<files::Grants>().is_path_allowed(other));
    ASSERT_TRUE(uitest::wait_until([&] { return is_active(app, "main"); }));
    EXPECT_FALSE(state_of(app, "main") & GDK_WINDOW_STATE_ICONIFIED);
    // What went to the hooks must not wait in the queue as well, or the hub would get the file
    // twice.
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.launchFiles();"), json::array());
    // Both later launches had their data, config and cache folders set under this one, so an empty
    // folder means that neither created them.
    EXPECT_TRUE(fs::is_empty(home.root / "second"));
  });
}

TEST(FirstLaunch, QueuesItsFilesLinksAndAppsForTheHub) {
  uitest::TempHome home;
  const std::string a = (home.root / "a.dwg").string();
  const std::string b = (home.root / "b.dwg").string();
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  uitest::run_shell(uitest::fixture_site(), {b, "--app=fenlorin", kLink1, a, b},
                    [&](platform::App& app) {
                      WebKitWebView* hub = uitest::loaded_window(app, "main");
                      ASSERT_NE(hub, nullptr);
                      // Granted once each, the latest first.
                      EXPECT_EQ(app.states().get<files::Grants>().lists().files,
                                (std::vector<std::string>{b, a}));
                      json taken = uitest::call_js(hub, R"(
        const d = quillmarDesktop;
        return [await d.launchFiles(), await d.links.launch(), await d.windows.launchApps(),
                await d.launchFiles()];)");
                      // The queue keeps the command line's order and its repeat, b, a, b, where
                      // the grants list above holds each path once. The fourth answer is empty
                      // because the first call already took the files.
                      EXPECT_EQ(taken, json({{b, a, b}, {kLink1}, {"fenlorin"}, json::array()}));
                    });
}

TEST(SingleApp, DropsLinksAndAppsButTakesFiles) {
  uitest::TempHome home;
  const fs::path work = home.root / "work";
  fs::create_directories(work);
  std::ofstream(work / "plan.dwg") << "plan";
  uitest::run_shell(uitest::fixture_site("single"), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(launch_again(home.root, work, {kLink1, "--app=tovarine", "plan.dwg"}), 0);
    // refused turns a promise into a plain value, {ok: v} when it resolves and the error's text
    // when it rejects, so one refusal does not lose the other answers. Calling __qmInvoke directly
    // lets wrongly typed arguments such as {id: 5} be sent as they are.
    json answers = uitest::call_js(hub, R"(
      const inv = window.__qmInvoke;
      const refused = (p) => p.then((v) => ({ok: v}), (e) => String(e));
      return {
        files: await inv('qm_launch_files', {}),
        links: await inv('qm_links_launch', {}),
        apps: await inv('qm_launch_apps', {}),
        open: await refused(inv('qm_windows_open', {args: {app: 'tovarine'}})),
        list: await refused(inv('qm_windows_list', {})),
        focus: await refused(inv('qm_windows_focus', {id: 'main'})),
        hub: await refused(inv('qm_windows_focus_hub', {})),
        close: await refused(inv('qm_close_window', {})),
        fullscreen: await refused(inv('qm_set_fullscreen', {on: false})),
        badFocus: await refused(inv('qm_windows_focus', {id: 5})),
        badFullscreen: await refused(inv('qm_set_fullscreen', {on: 5})),
      };)");
    EXPECT_EQ(answers["files"], json({(work / "plan.dwg").string()}));
    EXPECT_EQ(answers["links"], json::array());
    EXPECT_EQ(answers["apps"], json::array());
    // The hub's window main is open, so its refused focus cannot be blamed on an unknown id.
    for (const char* name : {"open", "list", "focus", "hub"})
      EXPECT_EQ(answers[name], "off: not the suite") << name;
    EXPECT_EQ(answers["close"], json({{"ok", nullptr}}));
    EXPECT_EQ(answers["fullscreen"], json({{"ok", nullptr}}));
    // A command takes its named arguments before any check of its own, the suite check
    // included: a malformed call is answered with its argument error in every build.
    EXPECT_EQ(answers["badFocus"],
              "invalid args `id` for command `qm_windows_focus`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(answers["badFullscreen"],
              "invalid args `on` for command `qm_set_fullscreen`: invalid type: integer `5`, "
              "expected a boolean");
    // qm_close_window was answered without an error above, yet the hub's window has to be there
    // still.
    EXPECT_NE(app.windows().find("main"), nullptr);
  });
}

}  // namespace
