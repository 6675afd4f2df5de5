// The bundled example site's tour, clicked through as a person trying the shell would.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "../support/scripted_dialogs.h"
#include "../support/text_files.h"
#include "files/gtk_dialog_runner.h"
#include "harness.h"
#include "live/net/mdns.h"
#include "live/net/mdns_daemon.h"
#include "live/page/registry.h"
#include "platform/app.h"

namespace {

using nlohmann::json;
using testing_support::ScriptedDialogs;
namespace fs = std::filesystem;

// Clicks a button of the tour and answers what its output then shows, and whether as a failure.
json click(WebKitWebView* view, const std::string& button, const std::string& output) {
  // Emptying the output before the click is what makes a repeated step wait for its new result and
  // not read the old one. The script then polls every 20 ms until the text is neither empty nor
  // the lone ellipsis that marks a step in progress. Dumping the ids as JSON turns them into
  // quoted, escaped JavaScript strings, placed between the parentheses that the raw literals leave
  // open.
  return uitest::call_js(view, R"(
    const out = document.getElementById()" +
                                   json(output).dump() + R"();
    out.textContent = '';
    document.getElementById()" + json(button).dump() +
                                   R"().click();
    while (out.textContent === '' || out.textContent === '…')
      await new Promise((r) => setTimeout(r, 20));
    return {text: out.textContent, failed: out.className === 'failed'};)");
}

// Waits first for the window to be registered and then for its page to load, giving null if either
// takes too long. The lookup is repeated on each turn of the loop because windows open
// asynchronously.
WebKitWebView* loaded_window(platform::App& app, const std::string& label) {
  platform::WebviewWindow* w = nullptr;
  if (!uitest::wait_until([&] { return (w = app.windows().find(label)) != nullptr; }))
    return nullptr;
  return uitest::wait_for_load(w->view) ? w->view : nullptr;
}

// Keeps what the shell announces and withdraws, in place of the machine's responder.
class RecordingDaemon final : public live::net::MdnsDaemon {
 public:
  // Succeeds at once and only notes the service, so nothing is sent on the network.
  std::expected<void, std::string> register_service(
      const live::net::ServiceDescription& service) override {
    const std::lock_guard lock(mutex);
    announced.push_back(service);
    return {};
  }
  void unregister(std::string_view full_name) override {
    const std::lock_guard lock(mutex);
    withdrawn.emplace_back(full_name);
  }
  // Browsing is always refused, as these tests only look at what is announced.
  std::expected<std::unique_ptr<live::net::BrowseEvents>, std::string> browse() override {
    return std::unexpected("no browsing here");
  }
  bool failed() const override { return false; }

  // Guards both lists. Code outside the class that reads them must take it too, as the test below
  // does.
  std::mutex mutex;
  std::vector<live::net::ServiceDescription> announced;
  std::vector<std::string> withdrawn;
};

// Runs the site from the source tree through all its steps in one app. The order of the clicks
// matters, because they use up the scripted answers one by one.
TEST(ExampleSite, TourOpensSavesListsAndShowsErrors) {
  uitest::TempHome home;
  const fs::path picked = home.root / "work" / "plan.txt";
  fs::create_directories(picked.parent_path());
  testing_support::write_text(picked, "the plan");
  const fs::path saved = home.root / "work" / "note.txt";
  // The "missing" folder is never created, which is what makes the second save fail.
  const fs::path nowhere = home.root / "missing" / "note.txt";
  const fs::path site = fs::path(QM_SOURCE_DIR) / "examples" / "site" / "app";

  uitest::run_shell(site, [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    auto scripted = std::make_unique<ScriptedDialogs>();
    ScriptedDialogs& person = *scripted;
    app.states().get<files::Dialogs>().runner = std::move(scripted);
    // One answer per dialog, in click order: the open step takes the first, the two save steps
    // take the others.
    person.script.push_back(ScriptedDialogs::pick({"file://" + picked.string()}));
    person.script.push_back(ScriptedDialogs::pick({saved.string()}));
    person.script.push_back(ScriptedDialogs::pick({nowhere.string()}));

    // The page shows a plain path although a URI was picked, and "the plan" is 8 characters of one
    // byte each.
    EXPECT_EQ(click(view, "open", "open-out"),
              json({{"text", picked.string() + "\n8 bytes"}, {"failed", false}}));

    const json note = click(view, "save", "save-out");
    EXPECT_EQ(note["failed"], false);
    EXPECT_TRUE(note["text"].get<std::string>().starts_with("Saved " + saved.string()));
    EXPECT_TRUE(testing_support::read_text(saved).starts_with("Written by the Orvane example"));

    // A place that cannot be written: the step shows the shell's error with its code.
    const json failed = click(view, "save", "save-out");
    EXPECT_EQ(failed["failed"], true);
    EXPECT_TRUE(failed["text"].get<std::string>().starts_with("Failed (not_found): "))
        << failed["text"];

    const json opened = click(view, "app", "windows-out");
    EXPECT_TRUE(opened["text"].get<std::string>().starts_with("Opened app-sheets-1\n"))
        << opened["text"];
    // The list under the first line must already include the window that was just opened.
    EXPECT_NE(opened["text"].get<std::string>().find("app-sheets-1  sheets"), std::string::npos);

    const json info = click(view, "info", "info-out");
    EXPECT_EQ(json::parse(info["text"].get<std::string>())["windowId"], "main");

    // The control server's step shows what an MCP client needs: the address and the token.
    const json control = click(view, "control", "control-out");
    EXPECT_EQ(control["failed"], false) << control["text"];
    // The port and token are not known beforehand, so the expected text is built from what the
    // bridge reports for the running server.
    const json server =
        uitest::call_js(view, "return await window.quillmarDesktop.control.server();");
    EXPECT_EQ(control["text"], "MCP address: " + server["url"].get<std::string>() +
                                   "\nHeader: Authorization: Bearer " +
                                   server["token"].get<std::string>());
    EXPECT_TRUE(server["url"].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(click(view, "control-stop", "control-out"),
              json({{"text", "Stopped."}, {"failed", false}}));
  });
}

// Hosts twice in the same app, first with network addresses and then without, with a stop between,
// so it also shows that a window can host again after closing a session.
TEST(ExampleSite, TheAppWindowHostsAndAnnouncesALiveSession) {
  uitest::TempHome home;
  const fs::path site = fs::path(QM_SOURCE_DIR) / "examples" / "site" / "app";

  uitest::run_shell(site, [&](platform::App& app) {
    // Fixed LAN addresses and a responder that records, so what the page shows does not depend on
    // this machine's network or on an Avahi daemon being up.
    auto& registry = app.states().get<live::page::LiveRegistry>();
    // The socket listens on loopback only, while the addresses the page lists come from the
    // callback below. The two are independent: nothing has to be reachable at 10.0.0.5.
    registry.bind_address = boost::asio::ip::address_v4::loopback();
    const std::vector<std::string> lan = {"10.0.0.5", "192.168.1.20"};
    // A switch to take the network away later in the test. The callback shares ownership, so the
    // flag stays valid for as long as the registry keeps the callback, even after this body has
    // returned.
    auto offline = std::make_shared<std::atomic<bool>>(false);
    registry.lan_addresses = [lan, offline] {
      return offline->load() ? std::vector<std::string>{} : lan;
    };
    auto daemon = std::make_shared<RecordingDaemon>();
    // The factory hands out the same recorder on every call, so the test sees whatever the
    // registry announces or withdraws.
    registry.mdns.set_factory(
        [daemon]() -> std::expected<std::shared_ptr<live::net::MdnsDaemon>, std::string> {
          return daemon;
        });

    WebKitWebView* hub = uitest::loaded_hub(app);
    ASSERT_NE(hub, nullptr);
    click(hub, "app", "windows-out");
    WebKitWebView* sheets = loaded_window(app, "app-sheets-1");
    ASSERT_NE(sheets, nullptr);
    // Asks the page afresh on each call, so it can be used before and after a stop.
    const auto session = [&] {
      return uitest::call_js(sheets, "return await quillmarDesktop.live.session();");
    };

    const json hosted = click(sheets, "host", "host-out");
    ASSERT_EQ(hosted["failed"], false) << hosted["text"];
    const json info = session();
    EXPECT_EQ(info["running"], true);
    EXPECT_EQ(info["app"], "sheets");
    EXPECT_EQ(info["addrs"], json(lan));
    // The port is not fixed by the test, so the expected texts are built from the one the session
    // reports.
    const std::string port = std::to_string(info.value("port", 0));
    const std::string text = hosted["text"];
    const auto code_at = text.find("Room code: ");
    ASSERT_NE(code_at, std::string::npos) << text;
    // "Room code: " is 11 characters long, and the code is the 8 characters after it.
    const std::string room = text.substr(code_at + 11, 8);
    EXPECT_TRUE(live::net::is_room_code(room)) << room;
    // Comparing the whole text also fixes that there is one join line per address, in the order
    // the callback gave them.
    EXPECT_EQ(text, "Hosting a live session of sheets on port " + port + ".\nRoom code: " + room +
                        "\nJoin at ws://10.0.0.5:" + port + "/live\nJoin at ws://192.168.1.20:" +
                        port + "/live\nAnnounced on the local network under the room code.");

    // On the air goes the tag the room code hashes to, never the code, with the session's port.
    const auto tag = live::net::canonical_tag(std::nullopt, room);
    ASSERT_TRUE(tag.has_value());
    {
      // The lock is held for this block only. Stopping the session leads to unregister, which
      // takes the same mutex and would be blocked if the test still held it.
      const std::lock_guard lock(daemon->mutex);
      ASSERT_EQ(daemon->announced.size(), 1u);
      EXPECT_EQ(daemon->announced[0].instance, *tag);
      EXPECT_EQ(std::to_string(daemon->announced[0].port), port);
      EXPECT_EQ(daemon->announced[0].addresses, lan);
    }

    EXPECT_EQ(click(sheets, "host-stop", "host-out"),
              json({{"text", "Stopped: the session is closed and no longer announced."},
                    {"failed", false}}));
    EXPECT_EQ(session()["running"], false);
    {
      const std::lock_guard lock(daemon->mutex);
      // The withdrawal must name the same tag as the announcement, and must come exactly once.
      EXPECT_EQ(daemon->withdrawn, std::vector<std::string>{live::net::full_name_of_tag(*tag)});
    }

    // Without a network address the window still hosts, on a new port, and says why nobody on
    // the network can find it.
    offline->store(true);
    const json alone = click(sheets, "host", "host-out");
    EXPECT_EQ(alone["failed"], false) << alone["text"];
    const json alone_info = session();
    EXPECT_EQ(alone_info["running"], true);
    // A different port shows that this is a new session and not the stopped one resumed.
    EXPECT_NE(std::to_string(alone_info.value("port", 0)), port);
    const std::string alone_text = alone["text"];
    EXPECT_TRUE(alone_text.starts_with("Hosting a live session of sheets on port " +
                                       std::to_string(alone_info.value("port", 0)) + ".\n"))
        << alone_text;
    EXPECT_TRUE(
        alone_text.ends_with("\nNo LAN address: this machine is on no network but its own."
                             "\nNot announced (offline): offline: no network address"))
        << alone_text;
  });
}

}  // namespace
