// The shell as a page sees it: the hub, the scheme and the flags, in a real WebKitGTK web view.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/app.h"

namespace {

using nlohmann::json;

// Null when no window is labelled "main", as after the hub has closed. No reference is taken on
// the view, so it must not be used past its window's life.
WebKitWebView* hub_view(platform::App& app) {
  auto* hub = app.windows().find("main");
  return hub ? hub->view : nullptr;
}

TEST(Hub, LoadsTheSiteWithFlagsAndHonoursTheConfiguredPolicy) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    // A failed ASSERT leaves only this lambda, so run_shell still goes on to check the exit
    // status.
    WebKitWebView* view = hub_view(app);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(uitest::wait_for_load(view));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "quillmar://localhost/index.html");
    EXPECT_EQ(app.windows().labels(), std::vector<std::string>{"main"});

    // Keys and values travel as arrays because a json object does not keep the page's order; this
    // way the order of the flags is checked too.
    json flags = uitest::call_js(view, R"(
      const f = window.__qmShellFlags;
      return {keys: Object.keys(f), values: Object.values(f), frozen: Object.isFrozen(f)};)");
    EXPECT_EQ(flags["keys"], json({"account", "suite", "live", "mobile"}));
    EXPECT_EQ(flags["values"], json({true, true, true, false}));
    EXPECT_EQ(flags["frozen"], true);

    // shell.json's Content-Security-Policy allows only the site's own script files.
    json ran =
        uitest::call_js(view, "return [window.inlineRan === true, window.externalRan === true];");
    // Comparing with true in the page turns a variable that was never set into false, so the
    // blocked inline script gives false and the external file gives true.
    EXPECT_EQ(ran, json({false, true}));

    // The title follows the document.
    ASSERT_TRUE(uitest::wait_until([&] {
      // Polled, because a finished load does not promise that the window has its title yet.
      return std::string(gtk_window_get_title(app.windows().find("main")->window)) == "Fixture hub";
    }));
  });
}

TEST(Scheme, AnswersWithTheShellsHeadersAfterTheConfiguredOnes) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = hub_view(app);
    ASSERT_TRUE(uitest::wait_for_load(view));

    // Header order is pinned by the unit tests: the page's Headers object sorts names, and the
    // engine does not hand custom-scheme response headers back to the UI process.
    json answers = uitest::call_js(view, R"(
      const probe = async (path, init) => {
        const r = await fetch(path, init);
        return {status: r.status, type: r.headers.get('content-type'),
                nosniff: r.headers.get('x-content-type-options'),
                cache: r.headers.get('cache-control'), extra: r.headers.get('x-fixture'),
                body: await r.text()};
      };
      return {
        css: await probe('/style.css'),
        json: await probe('/data.json'),
        noext: await probe('/noext'),
        head: await probe('/style.css', {method: 'HEAD'}),
        folder: await probe('/sub'),
        missing: await probe('/nothing/here'),
        backslash: await probe('/sub%5Cindex.html'),
        shellOther: await probe('/.shell/none.js'),
        unparsed: await probe('/%zz'),
      };)");
    // Compared as a whole object, so one wrong or absent header fails it. The page's headers.get
    // gives null for an absent header, which arrives here as nullptr.
    EXPECT_EQ(answers["css"], json({{"status", 200},
                                    {"type", "text/css; charset=utf-8"},
                                    {"nosniff", "nosniff"},
                                    {"cache", "no-cache"},
                                    {"extra", "yes"},
                                    {"body", "body { color: black; }\n"}}));
    EXPECT_EQ(answers["json"]["type"], "application/json; charset=utf-8");
    EXPECT_EQ(answers["noext"]["type"], "application/octet-stream");
    EXPECT_EQ(answers["head"]["status"], 200);
    EXPECT_EQ(answers["head"]["type"], "text/css; charset=utf-8");
    // HEAD keeps the status and type that GET gives for the same file, but brings no body.
    EXPECT_EQ(answers["head"]["body"], "");
    EXPECT_EQ(answers["folder"]["status"], 200);
    EXPECT_NE(answers["folder"]["body"].get<std::string>().find("sub"), std::string::npos);
    // A 404 still carries the configured x-fixture header, while nosniff and cache-control,
    // present on the stylesheet's answer, are absent.
    EXPECT_EQ(answers["missing"], json({{"status", 404},
                                        {"type", "text/plain; charset=utf-8"},
                                        {"nosniff", nullptr},
                                        {"cache", nullptr},
                                        {"extra", "yes"},
                                        {"body", "Not found"}}));
    // %5C is an encoded backslash, which must not work as a separator between the folder and the
    // file name.
    EXPECT_EQ(answers["backslash"]["status"], 404);
    EXPECT_EQ(answers["shellOther"]["status"], 404);
    // An address the shell cannot parse names no file: not the site's index.
    EXPECT_EQ(answers["unparsed"], answers["missing"]);
  });
}

// A site root that does not exist must not stop the shell: the hub opens and shows the scheme's
// 404 text as its page.
TEST(Hub, OpensOnAMissingSiteAndSavesItsStateWhenClosed) {
  uitest::TempHome home;
  auto state_file = home.config() / "com.quillmar.orvane" / ".window-state.json";
  uitest::run_shell(home.root / "no-such-site", [&](platform::App& app) {
    WebKitWebView* view = hub_view(app);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(uitest::wait_for_load(view));
    EXPECT_EQ(uitest::call_js(view, "return document.body.textContent;"), "Not found");
    // Defaults of a site without shell.json: the product name, a single-app build.
    EXPECT_STREQ(gtk_window_get_title(app.windows().find("main")->window), "quillmar-orvane");
    // The fixture site gives true for this flag, so the value depends on the site's configuration.
    EXPECT_EQ(uitest::call_js(view, "return window.__qmShellFlags.suite;"), false);

    // The view dies with its window, so everything asked of the page comes before this. The window
    // leaves the list while the loop turns, hence the wait.
    gtk_window_close(app.windows().find("main")->window);
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("main") == nullptr; }));
  });
  // Read only after run_shell has returned, so a state file written as late as the shell's exit is
  // still seen.
  std::ifstream in(state_file);
  // With exceptions off, a missing, empty or broken file parses to a discarded value, which fails
  // the is_object check instead of throwing.
  json saved = json::parse(in, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << state_file;
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved.contains("main"));
}

TEST(SecondLaunch, ReachesThePrimaryAndExitsWithoutAWindowOrFile) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    ASSERT_TRUE(uitest::wait_for_load(hub_view(app)));
    // The second process gets folders of its own, so anything it wrote would show there.
    auto second = home.root / "second";
    // Created up front because is_empty throws on a missing path. The child's data, config and
    // cache folders lie inside it and do not exist yet, so even creating one of them would show.
    std::filesystem::create_directories(second);
    // The child only sets its environment and replaces itself with the shell. If exec fails, _exit
    // skips the exit handlers and buffered output copied from the test process, and 127 fails the
    // status check below.
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("XDG_DATA_HOME", (second / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (second / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (second / "cache").c_str(), 1);
      ::execl(QM_SHELL_BINARY, QM_SHELL_BINARY, "--app=sheets", nullptr);
      ::_exit(127);
    }
    // WNOHANG makes waitpid return 0 while the child runs, so the condition holds only once the
    // child has been reaped and its status filled in.
    int child_status = -1;
    // The primary answers the forwarded command line from this loop, so keep it turning.
    ASSERT_TRUE(
        uitest::wait_until([&] { return ::waitpid(child, &child_status, WNOHANG) == child; }));
    // Tells a normal exit from death by a signal, for which the exit status below would mean
    // nothing.
    EXPECT_TRUE(WIFEXITED(child_status));
    EXPECT_EQ(WEXITSTATUS(child_status), 0);
    // The launch asked for an app, yet the primary's list of windows is unchanged.
    EXPECT_EQ(app.windows().labels(), std::vector<std::string>{"main"});
    EXPECT_TRUE(std::filesystem::is_empty(second));
  });
}

}  // namespace

// InitGoogleTest takes its own flags out of argv before the tests run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Non-zero when any test failed, which is how the caller of this program learns of it.
  return RUN_ALL_TESTS();
}
