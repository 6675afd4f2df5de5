// An app window's own live session, driven the way a suite page drives it: the bridge's
// transport to the window's session server, the session commands, and the window's clean-up.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "harness.h"
#include "live/msg/envelope.h"
#include "live/net/mdns_daemon.h"
#include "live/page/registry.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"
#include "platform/app.h"

namespace {

using nlohmann::json;

// The page's host hello as a JavaScript byte array.
std::string host_hello_js(std::string_view app) {
  live::Envelope hello = live::new_envelope(live::kKindHello);
  // The envelope is built by the same code the shell links in, so the page sends a real encoded
  // hello and not a copy kept by hand.
  hello.b = live::BodyBuilder()
                .add("v", live::Value(1))
                .add("app", live::Value(app))
                .add("schema", live::Value(1))
                .add("role", live::Value("host"))
                .done();
  // The JSON text of a list of bytes is also a valid JavaScript array literal, so bytes 1, 2
  // become "new Uint8Array([1,2])".
  return "new Uint8Array(" + json(live::encode_envelope(hello)).dump() + ")";
}

// Opens a local transport, says hello as the host and answers the first message (or the close),
// with the session's information afterwards.
std::string host_session_script(std::string_view app) {
  // A promise settles once, so whichever of message and close comes first decides "first": a
  // message gives an array of numbers, a close gives an object with reason and code. The handler
  // "open" uses "t", which is set only when the transport call returns, so it has to run after
  // that. Keeping the transport on "window" lets it outlive the script. The app name is pasted
  // unescaped between single quotes, so callers pass a plain name.
  return "const hello = " + host_hello_js(app) + R"(;
    const first = await new Promise((resolve) => {
      const t = quillmarDesktop.live.transport('local', {app: ')" +
         std::string(app) + R"('})({
        open() { t.send(hello); },
        message(bytes) { resolve(Array.from(bytes)); },
        close(reason, code) { resolve({reason, code}); },
      });
      window.__transport = t;
    });
    return {first, session: await quillmarDesktop.live.session()};)";
}

// Turns the "first" value of host_session_script into text that can be compared with an envelope
// kind.
std::string kind_of(const json& bytes) {
  // A close arrives as an object, and its text is returned as it is, so a failed comparison prints
  // the reason, for example {"code":0,"reason":"busy"}.
  if (!bytes.is_array()) return bytes.dump();
  const auto envelope = live::decode_envelope(bytes.get<live::Bytes>());
  return envelope ? envelope->t : "#undecoded";
}

TEST(LivePages, AnAppWindowHostsItsSessionAndHandsItToAnotherWindow) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    // Set before any window starts a session, so the servers opened below listen on loopback only.
    app.states().get<live::page::LiveRegistry>().bind_address =
        boost::asio::ip::address_v4::loopback();
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    // The rejection is turned into a plain value inside the page, so that the error's code and
    // message can be compared like a result.
    EXPECT_EQ(uitest::call_js(hub, R"(
      return await quillmarDesktop.live.session().then(
          (v) => v, (e) => ({code: e.code, message: e.message}));)"),
              json({{"code", "not_allowed"}, {"message", "not_allowed: app windows only"}}));

    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* first = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(first, nullptr);
    const json hosted = uitest::call_js(first, host_session_script("tovarine"));
    EXPECT_EQ(kind_of(hosted["first"]), live::kKindWelcome) << hosted;
    EXPECT_EQ(hosted["session"]["running"], true);
    EXPECT_EQ(hosted["session"]["app"], "tovarine");
    // A missing port reads as 0 and so fails the next check.
    const int first_port = hosted["session"].value("port", 0);
    EXPECT_NE(first_port, 0);

    // A second transport of the same window finds the session taken.
    EXPECT_EQ(uitest::call_js(first, R"(
      return await new Promise((resolve) => {
        quillmarDesktop.live.transport('local', {app: 'tovarine'})({
          close(reason, code) { resolve({reason, code}); },
        });
      });)"),
              json({{"reason", "busy: this window already has a session"}, {"code", 0}}));

    // The state moves to a second window of the same app, which serves it on a port of its own.
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* second = uitest::loaded_window(app, "app-tovarine-2");
    ASSERT_NE(second, nullptr);
    // Array.from makes the exported bytes a plain array, which crosses to the test as JSON. The
    // same text is pasted back as a literal for the second window, hence the array check before it
    // is used.
    const json state =
        uitest::call_js(first, "return Array.from(await quillmarDesktop.live.exportState());");
    ASSERT_TRUE(state.is_array()) << state;
    // The first window is still hosting here, so both sessions run at once until it is closed
    // below.
    const json started =
        uitest::call_js(second, "return await quillmarDesktop.live.startFrom(new Uint8Array(" +
                                    state.dump() + "));");
    EXPECT_EQ(started["running"], true) << started;
    EXPECT_EQ(started["app"], "tovarine");
    EXPECT_NE(started.value("port", 0), first_port);
    // A session begun by startFrom still accepts its window's host: this transport is welcomed,
    // where the extra one in the first window was told "busy".
    const json taken_over = uitest::call_js(second, host_session_script("tovarine"));
    EXPECT_EQ(kind_of(taken_over["first"]), live::kKindWelcome) << taken_over;

    // The first window goes: its connection and session go with it, the second's stay.
    uitest::call_js(first, "quillmarDesktop.windows.closeSelf(); return null;");
    auto& registry = app.states().get<live::page::LiveRegistry>();
    // The window may still be closing when the script returns, so its disappearance is awaited.
    // The sessions lock is taken only afterwards, so the test does not hold it while the window is
    // being torn down.
    ASSERT_TRUE(
        uitest::wait_until([&] { return app.windows().find("app-tovarine-1") == nullptr; }));
    const std::lock_guard lock(registry.sessions_mutex);
    EXPECT_FALSE(registry.sessions.contains("app-tovarine-1"));
    EXPECT_TRUE(registry.sessions.contains("app-tovarine-2"));
  });
}

// A responder that answers a browse with what was announced through it, on one machine.
class LoopbackDaemon final : public live::net::MdnsDaemon {
 public:
  std::expected<void, std::string> register_service(
      const live::net::ServiceDescription& service) override {
    const std::lock_guard lock(mutex_);
    // Dropping an earlier entry of the same name first keeps at most one announcement per full
    // name, so announcing again replaces the old port and addresses.
    withdraw(service.full_name());
    announced_.push_back(service);
    return {};
  }
  void unregister(std::string_view full_name) override {
    const std::lock_guard lock(mutex_);
    withdraw(full_name);
  }
  // Hands out a copy of what is announced at this moment, whatever its tag; later changes do not
  // show in events already returned.
  std::expected<std::unique_ptr<live::net::BrowseEvents>, std::string> browse() override {
    const std::lock_guard lock(mutex_);
    auto events = std::make_unique<Events>();
    for (const auto& service : announced_) {
      live::net::ResolvedService resolved{service.full_name(), {}, service.port, std::nullopt};
      // make_address throws on text that is not an IP address, so announced addresses must be
      // numeric.
      for (const auto& address : service.addresses)
        resolved.addresses.push_back(boost::asio::ip::make_address(address));
      // Without an "app" entry the field stays empty.
      for (const auto& [key, value] : service.txt)
        if (key == "app") resolved.app = value;
      events->services.push_back(std::move(resolved));
    }
    return events;
  }
  bool failed() const override { return false; }

 private:
  struct Events final : live::net::BrowseEvents {
    // Never waits, whatever the deadline: services come out in the order they were announced, then
    // nullopt marks the end.
    std::optional<live::net::ResolvedService> next(std::chrono::steady_clock::time_point) override {
      if (services.empty()) return std::nullopt;
      auto first = std::move(services.front());
      services.erase(services.begin());
      return first;
    }
    std::vector<live::net::ResolvedService> services;
  };
  // Takes no lock itself: callers already hold mutex_, which is not recursive. A name that matches
  // nothing changes nothing.
  void withdraw(std::string_view full_name) {
    std::erase_if(announced_, [&](const auto& service) {
      return live::net::same_full_name(service.full_name(), full_name);
    });
  }

  // Guards announced_.
  std::mutex mutex_;
  std::vector<live::net::ServiceDescription> announced_;
};

TEST(LivePages, AnAppWindowAnnouncesItsSessionAndTheHubFindsIt) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    auto& registry = app.states().get<live::page::LiveRegistry>();
    registry.bind_address = boost::asio::ip::address_v4::loopback();
    // A fixed address makes the browse result predictable; it is only announced and compared,
    // while the session itself listens on loopback.
    registry.lan_addresses = [] { return std::vector<std::string>{"10.0.0.5"}; };
    // The factory returns this one instance each time, so what the app window announces and what
    // the hub browses meet in the same list.
    auto daemon = std::make_shared<LoopbackDaemon>();
    registry.mdns.set_factory(
        [daemon]() -> std::expected<std::shared_ptr<live::net::MdnsDaemon>, std::string> {
          return daemon;
        });
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* window = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(window, nullptr);
    // Put in front of each script that needs it: a fulfilled promise gives its value, a rejected
    // one its message, so null below means the call succeeded.
    const std::string outcome = R"(
      const outcome = (p) => p.then((v) => v, (e) => e.message);)";
    // Before any session exists advertising is refused, yet stopping a relay that was never
    // started succeeds.
    EXPECT_EQ(uitest::call_js(window, outcome + R"(
      return [await outcome(quillmarDesktop.live.advertise('AB')),
              await outcome(quillmarDesktop.live.relayStop())];)"),
              json({"error: no session in this window", nullptr}));

    const json hosted = uitest::call_js(window, host_session_script("tovarine"));
    ASSERT_EQ(kind_of(hosted["first"]), live::kKindWelcome) << hosted;
    const int port = hosted["session"].value("port", 0);
    // The calls run in order and only the third succeeds, so exactly one announcement, made as
    // 'ab', is left for the browse that follows.
    EXPECT_EQ(uitest::call_js(window, outcome + R"(
      return [await outcome(quillmarDesktop.live.advertise('ABC')),
              await outcome(quillmarDesktop.live.advertise('AB', {app: 'paint'})),
              await outcome(quillmarDesktop.live.advertise('ab', {app: 'tovarine'})),
              await outcome(quillmarDesktop.live.relay('wss://elsewhere.example/live/relay/host/ABCDEFGH', 't'))];)"),
              json({"bad tag", "not_allowed: another app", nullptr,
                    "not_allowed: not the site's relay"}));

    // The port is the one the session reported, so a match shows that the announcement leads to
    // the running server.
    const json found = json::array({{{"addr", "10.0.0.5"}, {"port", port}, {"app", "tovarine"}}});
    // Looking for 'AB' finds what was advertised as 'ab': the case of a tag does not matter.
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.live.browse('AB', 100);"), found);
    EXPECT_EQ(uitest::call_js(window, outcome + R"(
      return await outcome(quillmarDesktop.live.advertise('AB'));)"),
              nullptr);
    // The tag has been advertised twice by now, as 'ab' and as 'AB'; one withdrawal must leave
    // nothing, which shows that the second call replaced the first.
    uitest::call_js(window, "return await quillmarDesktop.live.unadvertise('ab');");
    EXPECT_EQ(uitest::call_js(hub, "return await quillmarDesktop.live.browse('AB', 100);"),
              json::array());
  });
}

}  // namespace
