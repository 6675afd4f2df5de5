// A joiner on the network joins the session that an app window hosts: the window's page drives
// its own side through the bridge's transport (host hello, invite, approval); the joiner, written
// here, comes in over the session's LAN port with the invite code, the key exchange and sealed
// frames, as another machine's shell would.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "live/msg/envelope.h"
#include "live/session/codes.h"
#include "live/session/entropy.h"
#include "live/session/frames.h"
#include "live/session/pake.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"
#include "platform/app.h"

namespace {

using nlohmann::json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The bytes become plain numbers, so an envelope of 1, 2, 3 reads new Uint8Array([1,2,3]) and can
// go into a script without quoting.
std::string js_bytes(const live::Envelope& e) {
  return "new Uint8Array(" + json(live::encode_envelope(e)).dump() + ")";
}

live::Envelope message(std::string_view kind, live::Value body) {
  live::Envelope e = live::new_envelope(kind);
  e.b = std::move(body);
  return e;
}

// The envelopes the host page has received since the last call.
std::vector<live::Envelope> take_inbox(WebKitWebView* page) {
  // Reading and clearing happen in one script without a pause, so no message can arrive between
  // them and be lost.
  const json inbox =
      uitest::call_js(page, "const x = window.__inbox; window.__inbox = []; return x;");
  std::vector<live::Envelope> out;
  for (const json& item : inbox) {
    // The inbox also holds the {reason, code} objects that the page's close handler pushes; only
    // arrays are envelopes.
    if (!item.is_array()) continue;
    if (auto e = live::decode_envelope(item.get<live::Bytes>())) out.push_back(std::move(*e));
  }
  return out;
}

// Waits (spinning the event loop) for an envelope of `kind` on the host page.
std::optional<live::Envelope> wait_for_kind(WebKitWebView* page, std::string_view kind) {
  std::optional<live::Envelope> found;
  // Each poll empties the inbox, and whatever is not the first match is dropped, even an envelope
  // that came after it in the same batch. Waits must therefore follow the order in which the kinds
  // arrive. If the time runs out, the answer is null.
  uitest::wait_until([&] {
    for (auto& e : take_inbox(page))
      if (e.t == kind && !found) found = std::move(e);
    return found.has_value();
  });
  return found;
}

// The joiner on its own thread, with blocking sockets: what it saw, for the test to check.
class NetworkJoiner {
 public:
  NetworkJoiner(unsigned short port, std::string code)
      : ws_(io_), thread_([this, port, code = std::move(code)] { run(port, code); }) {}
  ~NetworkJoiner() {
    // A joiner still waiting is woken by its socket's end.
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    // The thread uses the socket, the keys and the notes, so it has to end before those members
    // are destroyed.
    thread_.join();
  }
  std::vector<std::string> kinds() {
    const std::lock_guard lock(mutex_);
    return kinds_;
  }
  bool welcomed() const { return welcomed_; }

 private:
  // The key exchange travels unsealed: kid and m go out, the host's m comes in, then one
  // confirmation goes each way. From the hello on, everything is sealed. Each early return leaves
  // a note that tells where the joiner stopped.
  void run(unsigned short port, const std::string& code) {
    try {
      ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws_.handshake("127.0.0.1", "/live");
      // Beast sends text messages unless told otherwise, and text has to be valid UTF-8, which an
      // encoded envelope need not be.
      ws_.binary(true);
      const auto parsed = live::parse_code(code);
      if (!parsed) return note("#bad code");
      live::OsEntropy entropy;
      const live::Bytes secret(parsed->secret.begin(), parsed->secret.end());
      // The secret feeds the exchange but is not itself sent; the message below carries only the
      // kid and the exchange's own bytes. The context ties the exchange to this kid, so both sides
      // have to build it alike to reach the same keys.
      live::JoinerPake pake(secret, std::string(live::kInviteContextPrefix) + parsed->kid, entropy);
      send_plain(message(live::kKindPake, live::BodyBuilder()
                                              .add("kid", live::Value(parsed->kid))
                                              .add("m", live::Value::bin(pake.message()))
                                              .done()));
      const auto reply = read_plain();
      const live::Value* m = reply ? live::map_get(reply->b, "m") : nullptr;
      if (m == nullptr || !m->as_bin()) return note("#no host message");
      auto state = pake.finish(*m->as_bin());
      if (!state) return note("#host message refused");
      const live::Key32 confirmation = live::key_confirmation(*state, live::PakeSide::joiner);
      send_plain(
          message(live::kKindPake,
                  live::BodyBuilder().add("m", live::Value::bin(confirmation.view())).done()));
      const auto last = read_plain();
      const live::Value* host_m = last ? live::map_get(last->b, "m") : nullptr;
      // The side named here is the joiner's own, as in key_confirmation above, though the bytes
      // are the host's. A missing or non-binary m goes in as an empty view, so it needs no branch
      // of its own.
      auto confirmed =
          live::confirm_peer(*state, live::PakeSide::joiner,
                             host_m && host_m->as_bin() ? *host_m->as_bin() : live::ByteView{});
      if (!confirmed) return note("#host confirmation differs");
      keys_ = confirmed->frame_keys;
      note("#keyed");

      auto sealed = live::seal_frame(
          *keys_, live::FrameKind::data,
          live::encode_envelope(message(live::kKindHello, live::BodyBuilder()
                                                              .add("v", live::Value(1))
                                                              .add("app", live::Value("tovarine"))
                                                              .add("schema", live::Value(1))
                                                              .add("name", live::Value("Lan"))
                                                              .done())));
      ws_.write(asio::buffer(*sealed));
      while (!welcomed_) {
        // Each message gets a fresh buffer, since read appends to what a buffer already holds.
        boost::beast::flat_buffer buffer;
        ws_.read(buffer);
        const auto data = buffer.cdata();
        auto opened = live::open_frame(
            *keys_, live::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
        if (!opened) return note("#frame did not open");
        if (opened->kind != live::FrameKind::data) continue;
        auto e = live::decode_envelope(opened->payload);
        if (!e) return note("#undecoded");
        // The note comes before the flag: the test reads kinds() as soon as welcomed() holds and
        // expects the welcome at the end, which the other order could leave out.
        note(e->t);
        if (e->t == live::kKindWelcome) welcomed_ = true;
      }
    } catch (const std::exception& e) {
      // An exception that left the thread would end the whole test process, so it becomes a note.
      // A read cut off by the destructor ends here too.
      note(std::string("#") + e.what());
    }
  }
  void send_plain(const live::Envelope& e) { ws_.write(asio::buffer(live::encode_envelope(e))); }
  // Null means that the message did not decode; a closed or failed connection throws instead,
  // which ends run.
  std::optional<live::Envelope> read_plain() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    const auto data = buffer.cdata();
    auto e = live::decode_envelope(
        live::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  void note(std::string kind) {
    const std::lock_guard lock(mutex_);
    kinds_.push_back(std::move(kind));
  }

  asio::io_context io_;
  boost::beast::websocket::stream<tcp::socket> ws_;
  std::optional<live::FrameKeys> keys_;
  std::mutex mutex_;
  // Entries that start with # are the joiner's own notes; the others are the kinds of the
  // envelopes it opened.
  std::vector<std::string> kinds_;
  std::atomic<bool> welcomed_ = false;
  // Declared last so that every member run uses is built before the thread starts.
  std::thread thread_;
};

TEST(LiveLan, AJoinerOnTheNetworkJoinsTheSessionAnAppWindowHosts) {
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [](platform::App& app) {
    WebKitWebView* hub = uitest::loaded_window(app, "main");
    ASSERT_NE(hub, nullptr);
    uitest::call_js(hub, "return await quillmarDesktop.windows.open({app: 'tovarine'});");
    WebKitWebView* host = uitest::loaded_window(app, "app-tovarine-1");
    ASSERT_NE(host, nullptr);

    const live::Envelope hello = message(live::kKindHello, live::BodyBuilder()
                                                               .add("v", live::Value(1))
                                                               .add("app", live::Value("tovarine"))
                                                               .add("schema", live::Value(1))
                                                               .add("role", live::Value("host"))
                                                               .done());
    // The promise resolves on the first message or on a close, so a refused host also gets as far
    // as the session query instead of waiting for the time limit. window.__transport keeps the
    // transport for the later scripts that send the invite and the approval.
    const json session = uitest::call_js(host, "const hello = " + js_bytes(hello) + R"(;
      window.__inbox = [];
      await new Promise((resolve) => {
        const t = quillmarDesktop.live.transport('local', {app: 'tovarine'})({
          open() { t.send(hello); },
          message(bytes) { window.__inbox.push(Array.from(bytes)); resolve(); },
          close(reason, code) { window.__inbox.push({reason, code}); resolve(); },
        });
        window.__transport = t;
      });
      return await quillmarDesktop.live.session();)");
    ASSERT_EQ(session["running"], true) << session;
    const int port = session.value("port", 0);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_for_kind(host, live::kKindWelcome));

    uitest::call_js(
        host, "window.__transport.send(" +
                  js_bytes(message(live::kKindInvite,
                                   live::BodyBuilder().add("one_time", live::Value(true)).done())) +
                  "); return null;");
    const auto code = wait_for_kind(host, live::kKindCode);
    ASSERT_TRUE(code);
    const std::string code_text(live::map_get_str(code->b, "code").value_or(""));

    // The joiner blocks on its own thread while the waits below keep the event loop turning for
    // the host's page. Its destructor ends it even when a failed ASSERT leaves this lambda early.
    NetworkJoiner joiner(static_cast<unsigned short>(port), code_text);
    const auto join = wait_for_kind(host, live::kKindJoin);
    ASSERT_TRUE(join) << testing::PrintToString(joiner.kinds());
    // The approval sends back the c of the join request unchanged, so it answers this very
    // request.
    uitest::call_js(
        host,
        "window.__transport.send(" +
            js_bytes(message(live::kKindApprove,
                             live::BodyBuilder().add("c", *live::map_get(join->b, "c")).done())) +
            "); return null;");
    EXPECT_TRUE(uitest::wait_until([&] { return joiner.welcomed(); }));
    const auto kinds = joiner.kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "#keyed") << testing::PrintToString(kinds);
    // The waiting envelope shows that the joiner was held for the host's approval and not let in
    // on the code alone.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), live::kKindWaiting), kinds.end());
    EXPECT_EQ(kinds.back(), live::kKindWelcome);
  });
}

}  // namespace
