#include "account/page_side.h"

#include <future>
#include <memory>
#include <mutex>

#include "commands/labels.h"
#include "platform/app.h"
#include "platform/channel.h"
#include "platform/main_thread.h"
#include "protocol/site.h"
#include "windows/suite_webview.h"

namespace account {
namespace {

constexpr platform::Size kSignInWindowSize{460, 520};
constexpr std::string_view kSignInPage = ".shell/account.html";

bool is_own_window_label(std::string_view label) {
  return label == commands::kHubLabel || label == commands::kAccountLabel ||
         label.starts_with(commands::kAppLabelPrefix);
}

void push_to_own_pages(platform::App& app, const std::string& script) {
  for (const auto& label : app.windows().labels()) {
    if (!is_own_window_label(label)) continue;
    platform::WebviewWindow* w = app.windows().find(label);
    if (w) platform::evaluate_in_own_page(w->view, script);
  }
}

// The outcome of one opening, told once. An opening dropped before the opener told anything, or
// still untold when the loop ends, reports that it did not open, so the command waiting for it
// always returns.
class OpenOutcome {
 public:
  OpenOutcome() = default;
  OpenOutcome(const OpenOutcome&) = delete;
  OpenOutcome& operator=(const OpenOutcome&) = delete;
  ~OpenOutcome() { not_opened(); }

  std::future<platform::OpenResult> future() { return promise_.get_future(); }
  void tell(platform::OpenResult result) {
    std::call_once(told_, [&] { promise_.set_value(std::move(result)); });
  }
  void not_opened() { tell(std::unexpected(std::string(kNotOpened))); }

 private:
  static constexpr std::string_view kNotOpened = "the address was not opened";
  std::promise<platform::OpenResult> promise_;
  std::once_flag told_;
};

// The opener belongs to the loop; the caller (a command off the loop) waits for its outcome.
platform::OpenResult open_on_loop(platform::App& app, const std::string& url) {
  auto outcome = std::make_shared<OpenOutcome>();
  auto told = outcome->future();
  // The desktop may never finish an opening once the loop has ended.
  const auto watch = platform::watch_loop_end([outcome] { outcome->not_opened(); });
  platform::post_to_main([&app, url, outcome = std::move(outcome)] {
    app.opener()(url, [outcome](platform::OpenResult result) { outcome->tell(std::move(result)); });
  });
  return told.get();
}

}  // namespace

void attach_page_side(platform::App& app, Account& account) {
  account.set_page_side(
      [&app](const std::string& url) { return open_on_loop(app, url); },
      [&app](const std::string& script) {
        platform::post_to_main([&app, script] { push_to_own_pages(app, script); });
      });
}

std::expected<void, std::string> show_account_window(platform::App& app) {
  if (platform::WebviewWindow* existing = app.windows().find(commands::kAccountLabel)) {
    gtk_window_deiconify(existing->window);
    gtk_window_present(existing->window);
    return {};
  }
  const Account& acct = app.states().get<Account>();
  platform::WebviewSpec spec = windows::build_suite_webview(
      app, std::string(commands::kAccountLabel), protocol::start_url(kSignInPage),
      "Sign in to " + acct.site_host());
  spec.inner_size = kSignInWindowSize;
  spec.min_inner_size.reset();
  spec.handles_downloads = false;
  spec.on_created = [policies = std::move(spec.on_created)](platform::App& app,
                                                            platform::WebviewWindow& w) {
    if (policies) policies(app, w);
    // A window that cannot be resized takes its content's size, so the view asks for it.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), kSignInWindowSize.width,
                                kSignInWindowSize.height);
    gtk_window_set_resizable(w.window, FALSE);
    if (platform::WebviewWindow* hub = app.windows().find(commands::kHubLabel)) {
      gtk_window_set_transient_for(w.window, hub->window);
      gtk_window_set_position(w.window, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
      gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
    }
  };
  auto built = platform::create_webview_window(app, std::move(spec));
  if (!built) return std::unexpected(built.error());
  return {};
}

}  // namespace account
