// Where commands run, seen from outside: a command that waits on the network holds no thread of
// the shared runtime, and a command whose work fails on the blocking pool still answers its page
// once while the shell goes on serving.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>

#include "../support/fake_site.h"
#include "harness.h"
#include "live/page/registry.h"
#include "platform/app.h"
#include "platform/runtime.h"

namespace {

using nlohmann::json;

// A site that holds every answer until the test lets them all go.
class HeldSite {
 public:
  HeldSite()
      : site_([this](const fake_site::Seen&) {
          std::unique_lock lock(mutex_);
          released_cv_.wait(lock, [this] { return released_; });
          return fake_site::Reply{503, {{"Content-Type", "application/json"}}, "{}"};
        }) {}
  ~HeldSite() { release(); }

  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  std::string base_url() const { return site_.base_url(); }
  std::size_t seen() { return site_.seen().size(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  fake_site::Server site_;
};

// More sign-ins wait on the site than the runtime has threads, yet a task of
// the runtime (what a live long poll is) still runs at once.
TEST(CommandPlaces, AccountCommandsWaitingOnTheSiteLeaveTheRuntimeFree) {
  HeldSite site;
  ::setenv("QM_TEST_SITE_BASE_URL", site.base_url().c_str(), 1);
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(uitest::call_js(hub, R"(
      for (let i = 0; i < 8; ++i) window.__qmInvoke('qm_account_sign_in').catch(() => {});
      return 1;)"),
              1);
    ASSERT_TRUE(uitest::wait_until([&] { return site.seen() >= 1; }));

    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(platform::shared_runtime(), [ran] { ran->store(true); });
    EXPECT_TRUE(uitest::wait_until([&] { return ran->load(); }, std::chrono::seconds(5)))
        << "the runtime's threads are all waiting on the site";
    site.release();
  });
  ::unsetenv("QM_TEST_SITE_BASE_URL");
}

// The work of qm_live_open runs on the blocking pool; when it throws, the page still gets one
// answer, and the shell serves the next call.
TEST(CommandPlaces, AFailureOnTheBlockingPoolAnswersThePageOnce) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    auto& registry = app.states().get<live::page::LiveRegistry>();
    registry.start_join =
        [](const std::string&,
           live::net::EventSink) -> std::expected<live::page::JoinSink, std::string> {
      throw std::runtime_error("the join failed inside");
    };
    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* page = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(page, nullptr);
    const std::string open = R"(
      window.__qmInvoke('qm_live_open', {args: {kind: 'join', url: 'ws://127.0.0.1:9/x',
                                                app: 'tovarine', schema: 1}})
          .then((v) => ({value: v}), (e) => ({error: String(e)})))";
    EXPECT_EQ(uitest::call_js(page, "return await " + open + ";"),
              json({{"error", "error: the join failed inside"}}));
    EXPECT_EQ(uitest::call_js(page, "return await " + open + ";"),
              json({{"error", "error: the join failed inside"}}));
  });
}

}  // namespace
