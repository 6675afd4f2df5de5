// Hostile and unlucky use of the command channel: forged transfers, answers that would be lost,
// text that is not well formed, work still queued when the shell quits.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "harness.h"
#include "platform/app.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"
#include "util/memfd.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void grant_folder(const uitest::TempHome& home, const fs::path& folder) {
  fs::create_directories(home.data() / "com.quillmar.orvane");
  std::ofstream(home.data() / "com.quillmar.orvane" / "grants.json")
      << json({{"files", json::array()}, {"dirs", {folder.string()}}}).dump();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A call as a compromised web process could send it: raw bytes, `inline_bytes` in the message
// and, when `fd` is given, a descriptor, whatever `declared` says.
void send_forged_write(WebKitWebView* view, const std::string& target,
                       const std::string& inline_bytes, int fd, std::uint64_t declared) {
  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&headers, "{ss}", "x-qm-path", target.c_str());
  GUnixFDList* fds = g_unix_fd_list_new();
  gint32 index = fd >= 0 ? g_unix_fd_list_append(fds, fd, nullptr) : -1;
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_bytes.data(), inline_bytes.size(), 1);
  GVariant* params = g_variant_new("(sbs@ayht@a{ss})", "qm_write_file", TRUE, "null", bytes, index,
                                   guint64{declared}, g_variant_builder_end(&headers));
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list("qm-invoke", params, fds);
  g_object_ref_sink(message);
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "user-message-received", message, &handled);
  g_object_unref(message);
  g_object_unref(fds);
}

TEST(Transfers, ForgedSizesNeverReachAFile) {
  uitest::TempHome home;
  const fs::path granted = home.root / "work";
  fs::create_directories(granted);
  grant_folder(home, granted);
  std::ofstream(granted / "short.txt") << "kept";
  std::ofstream(granted / "sparse.txt") << "kept";

  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    auto* hub = app.windows().find("main");
    ASSERT_TRUE(hub && uitest::wait_for_load(hub->view));
    // Three bytes inline where five were announced.
    send_forged_write(hub->view, (granted / "short.txt").string(), "abc", -1, 5);
    // A sealed memfd that announces a tebibyte and holds none.
    util::UniqueFd sparse(::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::ftruncate(sparse.get(), off_t{1} << 40), 0);
    ASSERT_EQ(::fcntl(sparse.get(), F_ADD_SEALS,
                      F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
              0);
    send_forged_write(hub->view, (granted / "sparse.txt").string(), "", sparse.get(),
                      std::uint64_t{1} << 40);
    // A later honest call is answered after both, so the forged ones had their chance.
    json after = uitest::call_js(hub->view, "const dir = " + json(granted.string()).dump() + R"(;
      await window.quillmarDesktop.writeFile(dir + '/after.txt', new Uint8Array([1]));
      return (await window.quillmarDesktop.readFile(dir + '/after.txt')).length;)");
    EXPECT_EQ(after, 1);
    uitest::wait_until([] { return false; }, std::chrono::milliseconds(500));
  });
  EXPECT_EQ(read_text(granted / "short.txt"), "kept");
  EXPECT_EQ(read_text(granted / "sparse.txt"), "kept");
}

TEST(Transfers, HugeFileReadIsRefusedAndTheShellLives) {
  uitest::TempHome home;
  const fs::path granted = home.root / "work";
  fs::create_directories(granted);
  grant_folder(home, granted);
  {
    util::UniqueFd file(
        ::open((granted / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(file.get(), off_t{1} << 40), 0);
  }
  std::ofstream(granted / "small.txt") << "small";

  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    auto* hub = app.windows().find("main");
    ASSERT_TRUE(hub && uitest::wait_for_load(hub->view));
    json result = uitest::call_js(hub->view, "const dir = " + json(granted.string()).dump() + R"(;
      const d = window.quillmarDesktop;
      const huge = await d.readFile(dir + '/huge.bin').then((b) => b.length, (e) => e.message);
      const small = (await d.readFile(dir + '/small.txt')).length;
      return {huge, small};)",
                                  std::chrono::seconds(60));
    EXPECT_EQ(result["huge"], util::transfer_too_large_text(std::uint64_t{1} << 40));
    EXPECT_EQ(result["small"], 5);
  });
}

TEST(Transfers, ACommandThatDropsItsAnswerStillAnswers) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json answer = uitest::call_js(view, R"(
      return await window.__qmInvoke('qm_test_drop', {}).then((v) => ({ok: v}), (e) => String(e));)");
    EXPECT_EQ(answer, "internal error: the command gave no answer");
  });
}

TEST(Transfers, TextThatIsNotWellFormedIsRefused) {
  uitest::TempHome home;
  const fs::path granted = home.root / "work";
  fs::create_directories(granted);
  grant_folder(home, granted);
  uitest::run_shell(uitest::fixture_site("plain"), [&](platform::App& app) {
    auto* hub = app.windows().find("main");
    ASSERT_TRUE(hub && uitest::wait_for_load(hub->view));
    json result = uitest::call_js(hub->view, "const dir = " + json(granted.string()).dump() + R"(;
      const inv = window.__qmInvoke;
      const text = (p) => p.then((v) => ({ok: v}), (e) => String(e));
      return {
        header: await text(inv('qm_write_file', new Uint8Array([1]),
                               {headers: {'x-qm-path': dir + '/ab\uD800cd.txt'}})),
        name: await text(inv('qm_\uD800', {})),
        low: await text(inv('qm_info\uDC00', {})),
        pair: await text(inv('qm_\uD83D\uDE00', {})),
      };)");
    EXPECT_EQ(result["header"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["name"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["low"], "invalid text: not well-formed UTF-16");
    EXPECT_EQ(result["pair"], "Command qm_\xF0\x9F\x98\x80 not found");
  });
  EXPECT_TRUE(fs::is_empty(granted));
}

// A script may keep the invoke function of a window it opened; once that window is gone, a call
// through it is refused instead of reaching a page that no longer exists.
TEST(Transfers, AClosedWindowsKeptInvokeFunctionIsRefused) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    json result = uitest::call_js(view, R"(
      const w = window.open('/index.html', '_blank', 'width=300,height=200');
      if (!w) return 'no window';
      for (let i = 0; i < 200 && typeof w.__qmInvoke !== 'function'; i++)
        await new Promise((r) => setTimeout(r, 50));
      const kept = w.__qmInvoke;
      if (typeof kept !== 'function') return 'no invoke function';
      w.close();
      for (let i = 0; i < 200 && !w.closed; i++) await new Promise((r) => setTimeout(r, 50));
      await new Promise((r) => setTimeout(r, 500));
      return await kept('qm_info', {}).then((v) => ({ok: v}), (e) => String(e));)",
                                  std::chrono::seconds(30));
    EXPECT_EQ(result, "the page is gone");
  });
}

// Work handed to the loop from another thread runs on the loop, even when no loop runs yet.
TEST(Transfers, PostedWorkWaitsForTheLoop) {
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    platform::post_to_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran.load());
  for (int i = 0; i < 100 && !ran.load(); ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Transfers, QuittingWaitsForQueuedBlockingWork) {
  uitest::TempHome home;
  std::atomic<bool> finished{false};
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    ASSERT_NE(uitest::loaded_hub(app), nullptr);
    boost::asio::post(platform::blocking_pool(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      finished = true;
    });
  });
  EXPECT_TRUE(finished.load()) << "the shell went while a pool job still ran";
}

}  // namespace
