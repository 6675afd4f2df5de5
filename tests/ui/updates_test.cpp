// Updates as a page meets them through the bridge: the status, the person's choice, and checks
// against a feed served over HTTPS on this machine, with the person played by a script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "../support/feed_server.h"
#include "../support/hang_guard.h"
#include "../support/scripted_update_questions.h"
#include "../support/text_files.h"
#include "harness.h"
#include "platform/app.h"
#include "updates/feed.h"
#include "updates/updater.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixture site in a folder of its own, beside a shell.json that names the test feed.
fs::path site_with_feed(const fs::path& folder, const std::string& endpoint,
                        const std::string& pubkey) {
  // The folder must exist before the copy, which creates only "app" itself. The config goes next
  // to "app" and not into it, and the returned path is the site to pass to run_shell. "auto"
  // starts as false, which is the first status the tests read.
  fs::create_directories(folder);
  fs::copy(uitest::fixture_site(), folder / "app", fs::copy_options::recursive);
  json config = {{"suite", true},
                 {"updates", {{"endpoint", endpoint}, {"auto", false}, {"pubkey", pubkey}}}};
  testing_support::write_text(folder / "shell.json", config.dump());
  return folder / "app";
}

// The restarts a check asked for, recorded from the pool thread that runs the check.
struct RestartLog {
  std::mutex mutex;
  std::vector<fs::path> programs;
  // Takes the lock because the test polls this while the check's thread may be adding an entry.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return programs.size();
  }
};

TEST(Updates, APageReadsTheStatusSetsTheChoiceAndChecksTheFeed) {
  uitest::TempHome home;
  testing_support::FeedServer server;
  testing_support::ReleaseKey key(home.root / "keys");
  // An ordinary file plays the installed program, so the update replaces this one and the test can
  // compare its content.
  const fs::path program = home.root / "bin" / "Orvane.AppImage";
  fs::create_directories(program.parent_path());
  testing_support::write_text(program, "old program");
  const std::string target(updates::this_target());
  const std::string package = "the new program";
  testing_support::write_text(home.root / "package", package);
  const std::string sha = testing_support::sha256_hex(package);
  // The signature covers the package file together with a text naming version, target and hash.
  // These must match the feed's own fields, so a change to one of them has to be made in both
  // places.
  const std::string update = testing_support::feed_json(
      "0.5.0", target, server.url("/package"), package.size(), sha,
      key.sign(home.root / "package", "version:0.5.0 target:" + target + " sha256:" + sha));
  server.put("/package", {200, package});

  auto site = site_with_feed(home.root / "site", server.url("/feed.json"), key.public_key());
  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // The environment is changed before the first check: the test server's certificate is
    // accepted, the temporary file is the program to replace, and a restart is only recorded.
    auto& updater = app.states().get<updates::Updater>();
    updater.env().fetch.ca_file = server.ca_file();
    updater.env().appimage = program.string();
    RestartLog restarts;
    updater.env().restart = [&restarts](const fs::path& p) {
      std::lock_guard lock(restarts.mutex);
      restarts.programs.push_back(p);
      return std::expected<void, std::string>();
    };
    auto scripted = std::make_unique<testing_support::ScriptedQuestions>();
    // The updater takes ownership in the next step, so the reference used to steer the answers has
    // to be taken before the move.
    auto& person = *scripted;
    updater.set_questions(std::move(scripted));

    // setAuto(1) is reported as true, so the page's function accepts a number, while the command
    // below it refuses the string 'yes' in the next test.
    json settings = uitest::call_js(view, R"(
      const u = window.quillmarDesktop.updates;
      return [await u.status(), await u.setAuto(1), await u.status()];)");
    EXPECT_EQ(settings, json::parse(R"([{"available": true, "auto": false},
                                        {"available": true, "auto": true},
                                        {"available": true, "auto": true}])"));
    // The choice is also written to disk, in the data folder and not in shell.json.
    EXPECT_EQ(testing_support::read_text(app.folders().data.value() / "updates.json"),
              R"({"auto":true})");

    // A rejected check becomes a pair of code and message and a completed one stays a plain
    // string, so one script serves both outcomes.
    const std::string check = R"(
      return await window.quillmarDesktop.updates.check().catch((e) => [e.code, e.message]);)";
    server.put("/feed.json", {404, "gone"});
    EXPECT_EQ(uitest::call_js(view, check), json({"network", "network: the server answered 404"}));
    server.put("/feed.json",
               {200, testing_support::feed_json("0.4.0", target, "https://x/p", 1, sha, "s")});
    // The offered 0.4.0 is the version already running, as the message checked at the end shows,
    // so nobody is asked anything.
    EXPECT_EQ(uitest::call_js(view, check), "current");

    // While the person is asked, a second check is busy; "Not now" declines.
    server.put("/feed.json", {200, update});
    person.answer = false;
    person.hold();
    // The promise is kept on window and 0 is returned at once; returning the promise would make
    // call_js wait for an answer that is being held back.
    uitest::call_js(view, "window.firstCheck = window.quillmarDesktop.updates.check(); return 0;");
    // Only when the question is open is the first check sure to be under way, so the second one
    // must not be started earlier.
    ASSERT_TRUE(uitest::wait_until([&] { return person.asked_count() == 1; }));
    EXPECT_EQ(uitest::call_js(view, check), "busy");
    person.release();
    // The held check gets its own answer, unaffected by the one refused as busy in between.
    EXPECT_EQ(uitest::call_js(view, "return await window.firstCheck;"), "declined");
    EXPECT_EQ(testing_support::read_text(program), "old program");

    // "Install now": the program is replaced and restarted, and the page is not answered.
    person.answer = true;
    // The promise is dropped on purpose: a check that ends in a restart does not answer, so
    // awaiting it would run into the time limit. The recorded restart is the signal to wait for.
    uitest::call_js(view, "window.quillmarDesktop.updates.check(); return 0;");
    ASSERT_TRUE(uitest::wait_until([&] { return restarts.count() == 1; }));
    EXPECT_EQ(restarts.programs, std::vector<fs::path>{program});
    EXPECT_EQ(testing_support::read_text(program), package);
    // The old file was written as plain text, so the mode comes from the install: 0755, which the
    // program needs to be started.
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
    // Exactly one notice, from the check that found 0.4.0. The failed, busy, declined and
    // installed checks told the person nothing.
    EXPECT_EQ(person.told,
              std::vector<std::string>{"quillmar-orvane 0.4.0 is the newest version."});
  });
}

TEST(Updates, WithoutAnHttpsFeedNothingIsAvailableAndChecksAreOff) {
  uitest::TempHome home;
  auto site = site_with_feed(home.root / "site", "http://127.0.0.1:1/feed.json", "key");
  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // A missing or non-boolean "on" is refused before anything changes.
    json refused = uitest::call_js(view, R"(
      const rejection = (p) => p.then((v) => ({ok: v}), (e) => String(e));
      return [await rejection(window.__qmInvoke('qm_updates_set_auto', {})),
              await rejection(window.__qmInvoke('qm_updates_set_auto', {on: 'yes'}))];)");
    EXPECT_EQ(refused, json({"invalid args `on` for command `qm_updates_set_auto`: command "
                             "qm_updates_set_auto missing required key on",
                             "invalid args `on` for command `qm_updates_set_auto`: invalid type: "
                             "string \"yes\", expected a boolean"}));
    // Both refusals came before the choice was stored, so the file does not exist yet.
    EXPECT_FALSE(fs::exists(app.folders().data.value() / "updates.json"));

    json answers = uitest::call_js(view, R"(
      const u = window.quillmarDesktop.updates;
      return [await u.setAuto(true), await u.check()];)");
    // The status reports auto as false although true was just set, because without a usable feed
    // there is nothing to check. The choice itself is still stored, as the next check shows.
    EXPECT_EQ(answers, json::parse(R"([{"available": false, "auto": false}, "off"])"));
    EXPECT_EQ(testing_support::read_text(app.folders().data.value() / "updates.json"),
              R"({"auto":true})");
  });
}

// The desktop's own message dialogs, as the person meets them.
GtkMessageDialog* dialog_titled(const std::string& title) {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    // Hidden dialogs are skipped, so waiting for a title to disappear also works when a dialog is
    // hidden before it is destroyed.
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    // A window without a title gives null here. If several dialogs share the title, the last one
    // in the list is returned.
    if (t && title == t) found = GTK_MESSAGE_DIALOG(w->data);
  }
  // Frees the list only; the windows belong to GTK. The returned pointer carries no reference, so
  // it must not be used once the dialog is destroyed.
  g_list_free(windows);
  return found;
}

// A dialog without a button for this response gives an empty string, so the comparison fails
// without a crash.
std::string button_label(GtkMessageDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

TEST(Updates, TheDesktopDialogsTellAndAsk) {
  uitest::TempHome home;
  testing_support::FeedServer server;
  testing_support::ReleaseKey key(home.root / "keys");
  const std::string target(updates::this_target());
  auto site = site_with_feed(home.root / "site", server.url("/feed.json"), key.public_key());
  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    app.states().get<updates::Updater>().env().fetch.ca_file = server.ca_file();

    server.put("/feed.json", {200, testing_support::feed_json("0.4.0", target, "https://x/p", 1,
                                                              std::string(64, '0'), "s")});
    // The page gets its answer while the notice is still open; only afterwards does the test look
    // for the dialog and close it. No scripted questions are set here, so the desktop's own
    // dialogs appear.
    EXPECT_EQ(uitest::call_js(view, "return await window.quillmarDesktop.updates.check();"),
              "current");
    GtkMessageDialog* told = nullptr;
    ASSERT_TRUE(uitest::wait_until([&] { return (told = dialog_titled("No update")) != nullptr; }));
    gchar* text = nullptr;
    // Reading a string property returns a copy, which the caller has to free.
    g_object_get(told, "text", &text, nullptr);
    EXPECT_STREQ(text, "quillmar-orvane 0.4.0 is the newest version.");
    g_free(text);
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(told), GTK_RESPONSE_OK)));
    ASSERT_TRUE(uitest::wait_until([&] { return dialog_titled("No update") == nullptr; }));

    // "Not now", and a question closed without an answer, both decline.
    server.put("/feed.json", {200, testing_support::feed_json("0.5.0", target, "https://x/p", 1,
                                                              std::string(64, '0'), "s")});
    // The first round clicks the button and the second destroys the dialog, which gives no answer
    // at all. Both must end as "declined", so a closed window never counts as consent.
    for (bool click_not_now : {true, false}) {
      uitest::call_js(view, "window.asked = window.quillmarDesktop.updates.check(); return 0;");
      GtkMessageDialog* question = nullptr;
      // The wait also stores the dialog it finds, so the checks below use the same one. The
      // previous round's question has been answered before this round starts its check.
      ASSERT_TRUE(uitest::wait_until(
          [&] { return (question = dialog_titled("Update available")) != nullptr; }));
      EXPECT_EQ(button_label(question, GTK_RESPONSE_ACCEPT), "Install now");
      EXPECT_EQ(button_label(question, GTK_RESPONSE_REJECT), "Not now");
      if (click_not_now)
        gtk_button_clicked(GTK_BUTTON(
            gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_REJECT)));
      else
        gtk_widget_destroy(GTK_WIDGET(question));
      EXPECT_EQ(uitest::call_js(view, "return await window.asked;"), "declined") << click_not_now;
    }
  });
}

// The person quits while a check is still fetching the feed: the question that comes after the
// loop has ended is answered "Not now", and the shell ends.
TEST(Updates, QuittingDuringACheckEndsTheShell) {
  uitest::TempHome home;
  testing_support::FeedServer server;
  testing_support::ReleaseKey key(home.root / "keys");
  const std::string target(updates::this_target());
  auto site = site_with_feed(home.root / "site", server.url("/feed.json"), key.public_key());
  testing_support::ServedReply offer{200, testing_support::feed_json("0.5.0", target, "https://x/p",
                                                                     1, std::string(64, '0'), "s")};
  // The delay leaves a window of two seconds in which the shell can quit while the reply is still
  // on its way. The feed offers the newer 0.5.0, so the check goes on to ask once the reply
  // arrives.
  offer.delay = std::chrono::seconds(2);
  server.put("/feed.json", offer);
  // Set up before run_shell so that it also covers the shutdown. The test has no check after
  // run_shell: it passes when that call returns in time.
  testing_support::HangGuard guard("the shell did not end after a quit during an update check",
                                   std::chrono::seconds(60));
  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    app.states().get<updates::Updater>().env().fetch.ca_file = server.ca_file();
    uitest::call_js(view, "window.quillmarDesktop.updates.check(); return 0;");
    // The lambda may return only after the server has seen the request. Returning earlier could
    // let the shell quit before the check had begun to fetch, and the late question would not be
    // tested.
    ASSERT_TRUE(uitest::wait_until([&] { return server.requests("/feed.json") == 1; }));
  });
}

}  // namespace
