// A member on the LAN port that keeps its connection but stops reading (its receive window
// closes) while the session goes on: the host ends that connection instead of queueing for it
// without end, and the other members are served meanwhile.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "live/msg/envelope.h"
#include "live/net/lan_listener.h"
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

bool reset_by_host(tcp::socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

TEST(SlowPeer, AMemberThatStopsReadingIsEndedWhileTheOthersAreServed) {
  ASSERT_TRUE(wait_until([] { return live_threads() == 0; }));
  SessionThreadOptions options;
  options.config.app = "board";
  options.config.open_gate = true;
  options.config.auto_admit = true;
  options.root = "/nonexistent";
  options.bind = {asio::ip::address_v4::loopback(), 0};
  options.accept_lan = lan_acceptor();
  auto server = start_session_thread(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error();
  const unsigned short port = server->local_addr.port();

  asio::io_context io;
  Ws stalled(io);
  stalled.next_layer().open(tcp::v4());
  stalled.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  join_over_lan(stalled, port, "stalled");
  Ws editor(io);
  join_over_lan(editor, port, "editor");

  // Each commit carries its edit to both members; only the editor reads them.
  const std::string payload(512 * 1024, 'e');
  boost::beast::flat_buffer buffer;
  std::uint64_t committed = 0;
  for (std::uint64_t n = 1; n <= 100 && !reset_by_host(stalled.next_layer()); ++n) {
    // The stalled member still talks, so however slowly the edits go the session does not take
    // it for gone: what ends it is its queue's bound alone.
    boost::system::error_code ignored;
    stalled.write(asio::buffer(encoded(kKindPong, {}, 0)), ignored);
    editor.write(asio::buffer(encoded(kKindEdit,
                                      BodyBuilder()
                                          .add("label", Value(""))
                                          .add("ops", Value::array({Value(payload)}))
                                          .add("touched", Value::array())
                                          .done(),
                                      n)));
    for (bool seen = false; !seen;) {
      buffer.clear();
      editor.read(buffer);
      const auto data = buffer.cdata();
      auto e =
          decode_envelope(ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (!e) continue;
      if (e->t == kKindPing) editor.write(asio::buffer(encoded(kKindPong, {}, e->n)));
      if (e->t == kKindCommit) {
        seen = true;
        ++committed;
      }
    }
  }
  EXPECT_TRUE(wait_until([&] { return reset_by_host(stalled.next_layer()); }));
  EXPECT_GT(committed, 0u);

  server->commands.send(command::Stop{});
  *server = SessionThreadHandle{};
  EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
}

}  // namespace
}  // namespace live::net
