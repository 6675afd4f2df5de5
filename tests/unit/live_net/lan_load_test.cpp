// The LAN port under churn: hundreds of connections open and close (live sockets, file requests,
// junk) against one session server while editors on live sockets of their own keep editing. The
// server must stay responsive and every editor must see every committed edit, in sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
using testing::live_threads;
using testing::wait_until;

constexpr int kEditors = 20;
constexpr std::uint64_t kEditsEach = 25;
constexpr int kChurnConnections = 500;
constexpr std::uint64_t kCommits = kEditors * kEditsEach;

// One editor: joins over the LAN port, sends its edits, then reads until it has seen every commit
// of every editor. Gives the sequence numbers of the commits it saw.
std::vector<std::uint64_t> run_editor(unsigned short port, int index) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/live");
  ws.binary(true);
  const Bytes hello = encoded(kKindHello, BodyBuilder()
                                              .add("v", Value(1))
                                              .add("app", Value("board"))
                                              .add("schema", Value(1))
                                              .add("name", Value("E" + std::to_string(index)))
                                              .done());
  ws.write(asio::buffer(hello));

  std::vector<std::uint64_t> commits;
  bool welcomed = false;
  boost::beast::flat_buffer buffer;
  auto read_one = [&] {
    buffer.clear();
    ws.read(buffer);
    const auto data = buffer.cdata();
    auto e = decode_envelope(ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!e) return;
    if (e->t == kKindWelcome) welcomed = true;
    if (e->t == kKindCommit) commits.push_back(e->q);
    if (e->t == kKindPing) {
      ws.write(asio::buffer(encoded(kKindPong, {}, e->n)));
    }
  };
  while (!welcomed) read_one();
  for (std::uint64_t n = 1; n <= kEditsEach; ++n) {
    const Bytes edit = encoded(kKindEdit,
                               BodyBuilder()
                                   .add("label", Value(""))
                                   .add("ops", Value::array({Value(n)}))
                                   .add("touched", Value::array())
                                   .done(),
                               n);
    ws.write(asio::buffer(edit));
  }
  while (commits.size() < kCommits) read_one();
  ws.close(websocket::close_code::normal);
  return commits;
}

// Connections that come and go: half-open live sockets, file requests, junk, silent sockets.
void churn(unsigned short port, std::atomic<int>& answered) {
  for (int i = 0; i < kChurnConnections; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) continue;
    switch (i % 4) {
      case 0: {
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.handshake("127.0.0.1", "/live", ec);
        if (!ec) ws.close(websocket::close_code::normal, ec);
        break;
      }
      case 1: {
        asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")), ec);
        std::string reply;
        asio::read(socket, asio::dynamic_buffer(reply), ec);
        if (reply.starts_with("HTTP/1.1 ")) ++answered;
        break;
      }
      case 2:
        asio::write(socket, asio::buffer(std::string_view("\xFF\xFE junk\r\n\r\n")), ec);
        break;
      default:
        break;  // connected and gone without a byte
    }
  }
}

TEST(LanLoad, EditorsLoseNoCommitWhileConnectionsChurn) {
  ASSERT_TRUE(wait_until([] { return live_threads() == 0; }));
  SessionThreadOptions options;
  options.config.app = "board";
  options.config.open_gate = true;  // plain frames: the load is on the sockets, not the cipher
  options.config.auto_admit = true;
  options.root = "/nonexistent";
  options.bind = {asio::ip::address_v4::loopback(), 0};
  options.accept_lan = lan_acceptor();
  auto server = start_session_thread(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error();
  const unsigned short port = server->local_addr.port();

  std::atomic<int> answered = 0;
  std::thread churner(churn, port, std::ref(answered));
  std::vector<std::vector<std::uint64_t>> seen(kEditors);
  std::vector<std::thread> editors;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kEditors; ++i) {
    editors.emplace_back([&, i] {
      try {
        seen[i] = run_editor(port, i);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : editors) t.join();
  churner.join();

  EXPECT_EQ(failures, 0);
  std::vector<std::uint64_t> all(kCommits);
  for (std::uint64_t q = 0; q < kCommits; ++q) all[q] = q + 1;
  for (int i = 0; i < kEditors; ++i) EXPECT_EQ(seen[i], all) << "editor " << i;
  EXPECT_EQ(answered, kChurnConnections / 4);

  server->commands.send(command::Stop{});
  *server = SessionThreadHandle{};  // the last sender goes
  EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
}

}  // namespace
}  // namespace live::net
