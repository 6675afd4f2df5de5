// Peers of the LAN port that try to wear the session's thread down, each beside an honest request
// that must still be answered: the real session thread and LAN listener on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "live/msg/envelope.h"
#include "live/net/frame_credit.h"
#include "live/net/lan_listener.h"
#include "live/net/relay_link.h"
#include "live/session/session_texts.h"
#include "live_net_test_support.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using testing::encoded;
using testing::join_over_lan;
using testing::live_threads;
using testing::wait_until;
using Ws = websocket::stream<tcp::socket>;

// Sends one edit as number `n` and reads until its commit comes back (answering pings).
bool edit_and_see_commit(Ws& ws, std::uint64_t n) {
  ws.write(asio::buffer(encoded(kKindEdit,
                                BodyBuilder()
                                    .add("label", Value(""))
                                    .add("ops", Value::array({Value("op")}))
                                    .add("touched", Value::array())
                                    .done(),
                                n)));
  boost::beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return false;
    const auto data = buffer.cdata();
    auto e = decode_envelope(ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!e) continue;
    if (e->t == kKindPing) ws.write(asio::buffer(encoded(kKindPong, {}, e->n)));
    if (e->t == kKindCommit) return true;
  }
}

class HostileLanPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_until([] { return live_threads() == 0; }));
    SessionThreadOptions options;
    options.config.app = "board";
    options.config.open_gate = true;
    options.config.auto_admit = true;
    options.root = "/nonexistent";
    options.bind = {asio::ip::address_v4::loopback(), 0};
    options.accept_lan = lan_acceptor();
    auto started = start_session_thread(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    if (server_) server_->commands.send(command::Stop{});
    server_.reset();
    EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
  }

  std::optional<SessionThreadHandle> server_;
};

// Peers from several addresses that never say hello flood the port with frames. What waits for
// the session's thread stays within each connection's small share, so the member's edits and the
// page's export are answered meanwhile.
TEST_F(HostileLanPeer, AFrameFloodWaitsForTheSessionWhileAMemberAndAnExportAreServed) {
  constexpr std::size_t kFlooders = 16;
  constexpr std::size_t kAddresses = 8;
  constexpr std::size_t kRounds = 2;
  constexpr std::size_t kFrames = 2000;
  const unsigned short port = server_->local_addr.port();

  asio::io_context io;
  Ws member(io);
  join_over_lan(member, port);

  testing::LanFlood flood(port, kFlooders, kAddresses, kRounds, kFrames);
  ASSERT_TRUE(flood.wait_all_flooding());

  // Meanwhile: the page asks for the session's state, the member edits.
  std::promise<void> exported;
  auto answered = exported.get_future();
  server_->commands.send(command::Export{[&exported](Value) { exported.set_value(); }});
  EXPECT_TRUE(edit_and_see_commit(member, 1));
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  flood.join();
  EXPECT_TRUE(edit_and_see_commit(member, 2));

  // Each connection, the member's included, has at most its share of frames waiting, and its open
  // and its close; the export and a stop come on top.
  const CommandBacklog backlog = server_->runtime.backlog();
  const std::size_t flood_connections = kFlooders * kRounds;
  EXPECT_LE(backlog.most_commands,
            flood_connections * (kUnadmittedCredit.frames + 2) + kMemberCredit.frames + 2 + 2);
  EXPECT_LE(backlog.most_frame_bytes,
            flood_connections * kUnadmittedCredit.bytes + kMemberCredit.bytes);
}

// A page that goes without stopping its session: once the last sender it held has gone, the
// session's thread ends and its port closes, whatever its listener, a member's connection and a
// relay link still hold.
TEST_F(HostileLanPeer, TheSessionThreadEndsWithTheLastSenderItsUsersHold) {
  const unsigned short port = server_->local_addr.port();
  asio::io_context io;
  Ws member(io);
  join_over_lan(member, port);
  ASSERT_TRUE(spawn_relay_link(*server_, "ws://127.0.0.1:1/live/relay/host/ABCD2345", "t"));
  auto page = std::make_shared<testing::Collector>();
  server_->commands.send(
      command::Open{page->sink(), std::string(kViaLocal), server_->new_connection_id(), true});

  server_.reset();
  EXPECT_TRUE(page->wait_ended());
  EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace live::net
