// The sign-in window and page against a site on loopback, as the hub and the page see them.
#include <gtk/gtk.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "../support/fake_site.h"
#include "../support/hang_guard.h"
#include "account/account.h"
#include "account/status.h"
#include "harness.h"
#include "platform/app.h"
#include "platform/main_thread.h"

namespace {

using nlohmann::json;

bool page_says(WebKitWebView* view, const std::string& body, const json& wanted) {
  return uitest::wait_until([&] { return uitest::call_js(view, body) == wanted; });
}

fake_site::Reply site_answer(const fake_site::Seen& seen) {
  const std::vector<std::pair<std::string, std::string>> type = {
      {"Content-Type", "application/json"}};
  if (seen.target == "/api/v1/device/code")
    return {200, type,
            R"({"data":{"device_code":"DEV","user_code":"WXYZ-1234","verification_uri":"x",)"
            R"("expires_in":600,"interval":30}})"};
  return {400, type, R"({"code":"authorization_pending"})"};
}

TEST(SignInWindow, ShowsTheCodeAndTheHubHearsTheStatus) {
  fake_site::Server site(site_answer);
  ::setenv("QM_TEST_SITE_BASE_URL", site.base_url().c_str(), 1);
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(uitest::call_js(hub,
                              "window.__statuses = [];"
                              "quillmarDesktop.account.onChange((s) => __statuses.push(s));"
                              "return 1;"),
              1);
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.account.open();"), nullptr);
    WebKitWebView* page = uitest::loaded_window(app, "account");
    ASSERT_NE(page, nullptr);
    platform::WebviewWindow* window = app.windows().find("account");
    // The window takes the page's title once its words are in; the word list names the site this
    // build was made for, not the loopback site the test points the account at.
    const std::string_view built_for = account::kSiteBaseUrl;
    const std::string title =
        "Sign in to " + std::string(built_for.substr(built_for.find("://") + 3));
    EXPECT_TRUE(uitest::wait_until([&] { return gtk_window_get_title(window->window) == title; }))
        << gtk_window_get_title(window->window);
    EXPECT_FALSE(gtk_window_get_resizable(window->window));
    EXPECT_EQ(gtk_window_get_transient_for(window->window), app.windows().find("main")->window);

    // A pop-up may show any page: even one of ours that listens is never told the status.
    uitest::call_js(hub, "window.open('/index.html'); return 1;");
    ASSERT_TRUE(uitest::wait_until([&] { return app.windows().find("popup-0") != nullptr; }));
    platform::WebviewWindow* popup = app.windows().find("popup-0");
    ASSERT_TRUE(uitest::wait_for_load(popup->view));
    ASSERT_EQ(
        uitest::call_js(popup->view,
                        "window.__qmDesktopAccount = (s) => { window.__heard = s; }; return 1;"),
        1);

    // Nothing stored: the page shows the signed-out view, then the code once asked for.
    ASSERT_TRUE(
        page_says(page, "return !document.querySelector('[data-view=signed_out]').hidden;", true));
    uitest::call_js(page, "document.querySelector('[data-action=sign-in]').click(); return 1;");
    ASSERT_TRUE(page_says(page,
                          "const v = document.querySelector('[data-view=waiting]');"
                          "return v.hidden ? null : document.getElementById('code').textContent;",
                          "WXYZ-1234"));

    // The same status reached the hub through its listener.
    ASSERT_TRUE(page_says(hub,
                          "return __statuses.filter((s) => s.state === 'waiting')"
                          ".map((s) => [s.code, s.user, s.reason]);",
                          json::array({json::array({"WXYZ-1234", nullptr, nullptr})})));

    EXPECT_EQ(uitest::call_js(popup->view,
                              "await new Promise((r) => setTimeout(r, 500));"
                              "return typeof window.__heard;"),
              "undefined");

    // Asking again brings the one window forward.
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.account.open();"), nullptr);
    EXPECT_EQ(app.windows().find("account"), window);
  });
  ::unsetenv("QM_TEST_SITE_BASE_URL");
}

// The device page is opened by the desktop's opener; when that fails, the page hears why.
TEST(SignInWindow, OpenDevicePageAnswersTheOpenersFailure) {
  fake_site::Server site(site_answer);
  ::setenv("QM_TEST_SITE_BASE_URL", site.base_url().c_str(), 1);
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    std::vector<std::string> opened;
    std::optional<std::string> failure = "no program opens this address";
    app.set_opener([&](const std::string& url, platform::OpenDone done) {
      opened.push_back(url);
      // Answered from a later turn of the loop, as the desktop does.
      platform::post_to_main_later([&failure, done = std::move(done)] {
        if (failure)
          done(std::unexpected(*failure));
        else
          done({});
      });
    });
    account::AccountStatus waiting = account::status_of("waiting");
    waiting.code = "WXYZ-1234";
    app.states().get<account::Account>().store_status(waiting);

    const std::string call = "return await quillmarDesktop.account.openDevicePage();";
    EXPECT_EQ(uitest::call_js(hub, call),
              json({{"error", "no program opens this address"}, {"code", "error"}}));
    failure.reset();
    EXPECT_EQ(uitest::call_js(hub, call), nullptr);
    EXPECT_EQ(opened, std::vector<std::string>(2, site.base_url() + "/device?code=WXYZ-1234"));
  });
  ::unsetenv("QM_TEST_SITE_BASE_URL");
}

// The person quits while the desktop still opens the device page: an opening that never tells
// its outcome before the loop ends reports that it did not open, and the shell ends.
TEST(SignInWindow, QuittingWhileTheDevicePageOpensEndsTheShell) {
  fake_site::Server site(site_answer);
  ::setenv("QM_TEST_SITE_BASE_URL", site.base_url().c_str(), 1);
  uitest::TempHome home;
  // Outlives the shell, as an opening the desktop has not finished would.
  std::vector<platform::OpenDone> unanswered;
  testing_support::HangGuard guard("the shell did not end after a quit while a page opened",
                                   std::chrono::seconds(60));
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    app.set_opener([&](const std::string&, platform::OpenDone done) {
      unanswered.push_back(std::move(done));
    });
    account::AccountStatus waiting = account::status_of("waiting");
    waiting.code = "WXYZ-1234";
    app.states().get<account::Account>().store_status(waiting);
    uitest::call_js(hub, "quillmarDesktop.account.openDevicePage(); return 0;");
    ASSERT_TRUE(uitest::wait_until([&] { return !unanswered.empty(); }));
  });
  ::unsetenv("QM_TEST_SITE_BASE_URL");
}

}  // namespace
