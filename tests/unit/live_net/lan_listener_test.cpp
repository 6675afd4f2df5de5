#include "live/net/lan_listener.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/descriptors.h"
#include "../../support/text_files.h"
#include "live/net/lan_files.h"
#include "live/net/request_head.h"
#include "live/session/session_texts.h"
#include "live_net_test_support.h"
#include "net/server.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::live_threads;
using testing::wait_until;

constexpr std::string_view kIndexPage = "<html><head></head><body>site</body></html>";

// The index page's answer as a browser receives it, with the live mark written in.
constexpr std::string_view kIndexAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 76\r\n"
    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n"
    R"(<html><head><meta name="qm-live" content="1"></head><body>site</body></html>)";

std::string index_answer() {
  return std::string(kIndexAnswer);
}

std::string upgrade_head(std::string_view target, std::string_view upgrade_line) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n" +
         std::string(upgrade_line) +
         "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// One masked client frame (the mask is zero, so the payload stands as it is).
std::string client_frame(unsigned char opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
    }
  }
  frame += std::string(4, '\0');
  frame += payload;
  return frame;
}

// A blocking client socket whose reads give up after a while, so a test cannot hang and can tell
// a peer that closed from one that went quiet.
class RawClient {
 public:
  enum class ReadEnd { enough, closed, timed_out };

  // `receive_buffer`, when given, caps what the kernel takes in for this client (and so the
  // window the host may fill); it must be set before the connection is made.
  explicit RawClient(unsigned short port, std::optional<asio::ip::address> from = std::nullopt,
                     asio::ip::address to = asio::ip::make_address("127.0.0.1"),
                     std::optional<int> receive_buffer = std::nullopt)
      : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer) {
      socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    if (from) socket_.bind({*from, 0});
    socket_.connect({to, port});
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the peer closes (or the read limit passes).
  std::string read_all() {
    fill([] { return false; });
    return std::exchange(pending_, {});
  }
  // Exactly `n` bytes, or what came before the peer closed.
  std::string read_exactly(std::size_t n) {
    fill([&] { return pending_.size() >= n; });
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }
  // Whether the peer closes the connection (rather than the read limit passing).
  bool closed_by_peer() {
    return fill([] { return false; }) == ReadEnd::closed;
  }
  // An HTTP answer's head; what came after it stays for the next read.
  std::string read_head() {
    fill([&] { return pending_.find("\r\n\r\n") != std::string::npos; });
    const auto end = pending_.find("\r\n\r\n");
    const std::size_t n = end == std::string::npos ? pending_.size() : end + 4;
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  tcp::socket& socket() { return socket_; }
  // Whether bytes have come that were not read yet (without reading them).
  bool has_unread() {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }
  // How long a read may wait in all before it gives up.
  void set_patience(std::chrono::seconds patience) { patience_ = patience; }

 private:
  template <typename Enough>
  ReadEnd fill(Enough enough) {
    const auto give_up = std::chrono::steady_clock::now() + patience_;
    while (!enough()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return ReadEnd::timed_out;
      }
      std::array<char, 65536> chunk;
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) return ReadEnd::closed;
      pending_.append(chunk.data(), n);
    }
    return ReadEnd::enough;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  std::chrono::seconds patience_ = 5s;
};

class LanListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_until([] { return live_threads() == 0; }));
    std::string pattern = (fs::temp_directory_path() / "qm-lan-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    testing_support::write_text(root_ / "index.html", kIndexPage);
  }
  void TearDown() override {
    if (server_) server_->commands.send(command::Stop{});
    server_.reset();
    EXPECT_TRUE(wait_until([] { return live_threads() == 0; }));
    fs::remove_all(root_);
  }

  unsigned short start(LanOptions lan = {},
                       asio::ip::address bind = asio::ip::address_v4::loopback()) {
    SessionThreadOptions options;
    options.config.app = "board";
    options.config.open_gate = open_gate_;
    options.config.auto_admit = auto_admit_.value_or(open_gate_);
    options.root = root_.string();
    options.bind = {bind, 0};
    options.accept_lan = lan_acceptor(std::move(lan));
    auto started = start_session_thread(std::move(options));
    EXPECT_TRUE(started.has_value());
    server_ = std::move(*started);
    return server_->local_addr.port();
  }

  fs::path root_;
  bool open_gate_ = false;
  std::optional<bool> auto_admit_;  // as open_gate_ unless set
  std::optional<SessionThreadHandle> server_;
};

TEST_F(LanListener, ReadsAHeadInPiecesUpToItsLimit) {
  const auto port = start();

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient slow(port);
  for (std::size_t at = 0; at < request.size(); at += 3) {
    slow.send(std::string_view(request).substr(at, 3));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(slow.read_all(), index_answer());

  // A head of exactly the limit, blank line included, is answered.
  const std::string line = "GET / HTTP/1.1\r\nX: ";
  RawClient at_limit(port);
  at_limit.send(line + std::string(::net::kMaxHeadBytes - line.size() - 4, 'a') + "\r\n\r\n");
  EXPECT_EQ(at_limit.read_all(), index_answer());

  // Header lines past the limit without a blank line: closed without a reply, without waiting for
  // more.
  RawClient too_long(port);
  too_long.send(line + std::string(::net::kMaxHeadBytes, 'a'));
  EXPECT_TRUE(too_long.closed_by_peer());
  EXPECT_EQ(too_long.read_all(), "");
}

TEST_F(LanListener, ClosesBadAndSlowHeadsWithoutAReply) {
  LanOptions lan;
  lan.head_total_limit = 600ms;
  const auto port = start(lan);
  const std::string bad_heads[] = {
      "GET /\xFF HTTP/1.1\r\n\r\n",
      "GARBAGE\r\nHost: x\r\n\r\n",
      "\r\n\r\n",
  };
  for (const auto& head : bad_heads) {
    RawClient client(port);
    client.send(head);
    EXPECT_TRUE(client.closed_by_peer()) << head;
    EXPECT_EQ(client.read_all(), "") << head;
  }

  RawClient silent(port);
  silent.send("GET / HT");
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(silent.read_all(), "");

  // Each byte soon after the last, but the head never ends in time.
  RawClient trickle(port);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(40, 'h') + "\r\n\r\n";
  std::string reply;
  for (char c : request) {
    boost::system::error_code ec;
    asio::write(trickle.socket(), asio::buffer(&c, 1), ec);
    if (ec) break;
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(trickle.closed_by_peer());
  EXPECT_EQ(trickle.read_all(), "");
}

// A head may come in pieces over a long time, but a peer that goes silent is closed by the limit
// on each piece, not held until the whole head's.
TEST_F(LanListener, ClosesAHeadThatGoesSilentWithinTheWholeHeadsTime) {
  LanOptions lan;
  lan.head_total_limit = std::chrono::hours(1);
  lan.head_read_limit = 2s;
  const auto port = start(lan);

  RawClient slow(port);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t at = 0; at < request.size(); at += 8) {
    slow.send(std::string_view(request).substr(at, 8));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(slow.read_all(), index_answer());

  RawClient silent(port);
  silent.set_patience(60s);
  silent.send("GET / HT");
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(silent.read_all(), "");
}

TEST_F(LanListener, UpgradesOnlyTheLivePathWithTheUpgradeHeader) {
  const auto port = start();
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
      "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\nNot found";
  struct Case {
    std::string head;
    bool upgrades;
  };
  const Case cases[] = {
      {upgrade_head("/live", "Upgrade: websocket"), true},
      {upgrade_head("/live?x=1", "Upgrade: websocket"), true},
      {upgrade_head("/live", "uPgRaDe:\t WebSocket  "), true},
      // A head far beyond the usual 8 KiB header limit still upgrades.
      {upgrade_head("/live", "Upgrade: websocket\r\nX-Pad: " + std::string(15000, 'p')), true},
      {upgrade_head("/live/", "Upgrade: websocket"), false},
      {upgrade_head("/live", "X-Nothing: websocket"), false},
      {"GET /live HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.send(c.head);
    if (c.upgrades) {
      EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 101 ")) << c.head;
    } else {
      EXPECT_EQ(client.read_all(), not_found) << c.head;
    }
  }
}

// The engine drops a plain peer whose frame is not an envelope; the peer sees a close frame
// without code or reason.
constexpr std::string_view kCloseWithoutReason("\x88\x00", 2);

TEST_F(LanListener, DeliversAFrameThatCameWithTheHeadAndClosesWithoutAReason) {
  const auto port = start();
  RawClient client(port);
  client.send(upgrade_head("/live", "Upgrade: websocket") + client_frame(0x2, "\xC1"));
  EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(client.read_exactly(2), std::string(kCloseWithoutReason));
}

TEST_F(LanListener, BoundsTheClosingHandshake) {
  LanOptions lan;
  lan.handshake_limit = 300ms;
  const auto port = start(lan);
  RawClient client(port);
  client.send(upgrade_head("/live", "Upgrade: websocket") + client_frame(0x2, "\xC1"));
  ASSERT_TRUE(client.read_head().starts_with("HTTP/1.1 101 "));
  ASSERT_EQ(client.read_exactly(2), std::string(kCloseWithoutReason));
  // The peer never answers the close: the host does not wait for it for ever.
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(LanListener, IgnoresTextMessages) {
  const auto port = start();
  RawClient client(port);
  client.send(upgrade_head("/live", "Upgrade: websocket"));
  ASSERT_TRUE(client.read_head().starts_with("HTTP/1.1 101 "));
  client.send(client_frame(0x1, "not an envelope"));
  std::this_thread::sleep_for(200ms);
  client.send(client_frame(0x9, "p"));
  EXPECT_EQ(client.read_exactly(3), "\x8A\x01p");  // the pong, not a close
}

// A local address that is not loopback, when the machine has one.
std::optional<asio::ip::address> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const asio::ip::address_v4 v4(ntohl(in->sin_addr.s_addr));
    if (!v4.is_loopback()) found = v4;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(WsMessageLimit, GoesByThePeersAddress) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"127.0.0.1", 268435456},      {"127.255.0.9", 268435456}, {"::1", 268435456},
      {"192.168.1.4", 1114112},      {"10.0.0.1", 1114112},      {"fe80::1", 1114112},
      {"::ffff:127.0.0.1", 1114112},
  };
  for (const auto& [address, limit] : cases) {
    EXPECT_EQ(ws_message_limit(asio::ip::make_address(address)), limit) << address;
  }
}

// The hello of a joiner that an open, self-admitting session lets in at once.
std::string joiner_hello_frame() {
  Envelope hello = new_envelope("hello");
  hello.b = BodyBuilder()
                .add("v", Value(1))
                .add("app", Value("board"))
                .add("schema", Value(1))
                .add("name", Value("J"))
                .done();
  const Bytes bytes = encode_envelope(hello);
  return client_frame(0x2, std::string(bytes.begin(), bytes.end()));
}

// One frame as a server sends it (never masked): its first byte and its payload; none when the
// connection ends first or the frame is masked.
struct ServerFrame {
  unsigned char first = 0;
  std::string payload;
};
std::optional<ServerFrame> read_server_frame(RawClient& client) {
  const std::string head = client.read_exactly(2);
  if (head.size() < 2 || (static_cast<unsigned char>(head[1]) & 0x80) != 0) return std::nullopt;
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
  if (length == 126 || length == 127) {
    const std::string ext = client.read_exactly(length == 126 ? 2 : 8);
    length = 0;
    for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  ServerFrame frame{static_cast<unsigned char>(head[0]), client.read_exactly(length)};
  if (frame.payload.size() < length) return std::nullopt;
  return frame;
}

// Reads server frames until one whose payload decodes to an envelope of `kind`; false when the
// connection ends first.
bool read_until_kind(RawClient& client, std::string_view kind) {
  for (int i = 0; i < 64; ++i) {
    const auto frame = read_server_frame(client);
    if (!frame) return false;
    const auto e = decode_envelope(ByteView(
        reinterpret_cast<const std::uint8_t*>(frame->payload.data()), frame->payload.size()));
    if (e && e->t == kind) return true;
  }
  return false;
}

TEST_F(LanListener, TakesLargeMessagesOnlyFromAdmittedPeersOnTheHostsOwnMachine) {
  const auto other = non_loopback_address();
  open_gate_ = true;
  const auto port = start({}, other ? asio::ip::address(asio::ip::address_v4::any())
                                    : asio::ip::address(asio::ip::address_v4::loopback()));
  const std::string large = client_frame(0x2, std::string(1114113, '\xC1'));
  const std::string too_big("\x88\x02\x03\xF1", 4);  // 1009

  // Not yet admitted: held to the network's limit even on this machine.
  RawClient stranger(port);
  stranger.send(upgrade_head("/live", "Upgrade: websocket"));
  ASSERT_TRUE(stranger.read_head().starts_with("HTTP/1.1 101 "));
  boost::system::error_code ignored;
  asio::write(stranger.socket(), asio::buffer(large), ignored);
  EXPECT_EQ(stranger.read_exactly(4), too_big);

  RawClient local(port);
  local.send(upgrade_head("/live", "Upgrade: websocket") + joiner_hello_frame());
  ASSERT_TRUE(local.read_head().starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(read_until_kind(local, "welcome"));
  local.send(large);
  // The engine read it (and dropped the peer for sending no envelope): no 1009.
  std::string close;
  for (int i = 0; i < 64 && close.empty(); ++i) {
    const std::string head = local.read_exactly(2);
    ASSERT_EQ(head.size(), 2u);
    if (static_cast<unsigned char>(head[0]) == 0x88)
      close = head;
    else
      local.read_exactly(static_cast<unsigned char>(head[1]) & 0x7F);
  }
  EXPECT_EQ(close, std::string(kCloseWithoutReason));

  if (!other) GTEST_SKIP() << "no address but loopback to come from";
  RawClient remote(port, *other, *other);
  remote.send(upgrade_head("/live", "Upgrade: websocket"));
  ASSERT_TRUE(remote.read_head().starts_with("HTTP/1.1 101 "));
  boost::system::error_code ec;
  asio::write(remote.socket(), asio::buffer(large), ec);
  // Refused as too big (1009) before the engine ever saw it.
  EXPECT_EQ(remote.read_exactly(4), std::string("\x88\x02\x03\xF1", 4));
}

// The host's messages go out many to a write, beside the pongs and the close that the WebSocket
// layer writes. A peer that lets the host's writes stall, then pings and closes, still gets every
// frame whole: each pong after the message being written, every pong, and nothing after the close.
TEST_F(LanListener, KeepsFramesWholeWhenPongsAndTheCloseMeetAStalledWrite) {
  open_gate_ = true;
  const auto port = start();
  // A small window, so the host's writes of what follows stall part way while the client reads
  // nothing.
  RawClient client(port, std::nullopt, asio::ip::make_address("127.0.0.1"), 64 * 1024);
  client.send(upgrade_head("/live", "Upgrade: websocket") + joiner_hello_frame());
  ASSERT_TRUE(client.read_head().starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(read_until_kind(client, "welcome"));

  constexpr int kEdits = 40;
  constexpr int kPings = 20;
  for (int i = 1; i <= kEdits; ++i) {
    const Bytes edit = testing::encoded(
        "edit",
        BodyBuilder()
            .add("label", Value(""))
            .add("ops", Value::array({Value(std::string(70'000, static_cast<char>('a' + i % 26)))}))
            .add("touched", Value::array())
            .done(),
        static_cast<std::uint64_t>(i));
    client.send(client_frame(0x2, std::string(edit.begin(), edit.end())));
  }
  std::vector<std::string> pings;
  for (int i = 0; i < kPings; ++i) {
    pings.push_back("ping " + std::to_string(i));
    client.send(client_frame(0x9, pings.back()));
  }
  client.send(client_frame(0x8, std::string("\x03\xE8", 2)));

  std::vector<std::string> pongs;
  int commits = 0;
  std::optional<ServerFrame> frame;
  while ((frame = read_server_frame(client)) && frame->first != 0x88) {
    if (frame->first == 0x8A) {
      pongs.push_back(frame->payload);
      continue;
    }
    ASSERT_EQ(frame->first, 0x82);
    const auto e = decode_envelope(ByteView(
        reinterpret_cast<const std::uint8_t*>(frame->payload.data()), frame->payload.size()));
    ASSERT_TRUE(e.has_value());
    if (e->t == kKindCommit) ++commits;
  }
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, std::string("\x03\xE8", 2));
  EXPECT_EQ(pongs, pings);
  EXPECT_LE(commits, kEdits);
  EXPECT_EQ(client.read_all(), "");
}

TEST_F(LanListener, RefusesUnmaskedFrames) {
  const auto port = start();
  RawClient client(port);
  client.send(upgrade_head("/live", "Upgrade: websocket"));
  ASSERT_TRUE(client.read_head().starts_with("HTTP/1.1 101 "));
  client.send(std::string("\x82\x01\xC1", 3));
  // A protocol error (1002), never the engine's close without a code.
  EXPECT_EQ(client.read_exactly(4), std::string("\x88\x02\x03\xEA", 4));
}

TEST_F(LanListener, MakesRoomByClosingTheOldestConnectionThatHasShownLeast) {
  LanOptions lan;
  lan.max_connections = 2;
  const auto port = start(lan);
  RawClient oldest(port);
  oldest.send("GET / HTTP/1.1\r\n");  // no complete head
  std::this_thread::sleep_for(50ms);
  RawClient younger(port);
  younger.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  RawClient next(port);
  next.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next.read_all(), index_answer());
  EXPECT_TRUE(oldest.closed_by_peer());
  EXPECT_EQ(oldest.read_all(), "");
  // The younger one keeps its place and is answered once its head is complete.
  younger.send("\r\n");
  EXPECT_EQ(younger.read_all(), index_answer());
}

// Each row: what a peer sends and how the port must answer it.
TEST_F(LanListener, RefusesMalformedUpgradesAndRequests) {
  testing_support::write_text(root_ / "tiny.txt", "tiny");
  const auto port = start();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string tiny = lan_response_head(kStatusOk, "text/plain; charset=utf-8", 4) + "tiny";
  const std::string not_found = lan_response_head(kStatusNotFound, kNotFoundType, 9) + "Not found";
  const auto upgrade_with = [](std::string_view lines) {
    return "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           std::string(lines) + "\r\n";
  };
  const std::string good_key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Row {
    std::string sends;
    std::string answer_starts;  // empty: closed without a reply
  };
  const Row rows[] = {
      {"GET /tiny.txt HTTP/1.1\r\n\r\n", tiny},
      {"GET /tiny.txt HTTP/1.0\r\n\r\n", tiny},
      {"GET /tiny.txt/. HTTP/1.1\r\n\r\n", not_found},
      {"GET /tiny.txt/./ HTTP/1.1\r\n\r\n", not_found},
      {"GET /tiny.txt HTTP/9.9\r\n\r\n", ""},
      {"GET /tiny.txt HTTP/2.0\r\n\r\n", ""},
      {upgrade_with(good_key), "HTTP/1.1 101 "},
      // Ten bytes, not sixteen.
      {upgrade_with("Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n"), "HTTP/1.1 400 "},
      // Twenty-four characters that are not base64.
      {upgrade_with("Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n"), "HTTP/1.1 400 "},
      // Sixteen bytes whose last character carries stray bits.
      {upgrade_with("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n"), "HTTP/1.1 400 "},
      {upgrade_with(good_key + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), "HTTP/1.1 400 "},
      // The site's own pages served from this port send their own origin.
      {upgrade_with(good_key + "Origin: http://127.0.0.1\r\n"), "HTTP/1.1 101 "},
      {upgrade_with(good_key + "Origin: http://evil.example\r\n"), "HTTP/1.1 403 "},
      {upgrade_with(good_key + "Origin: null\r\n"), "HTTP/1.1 403 "},
      {upgrade_with(good_key + "Origin: https://127.0.0.1\r\n"), "HTTP/1.1 403 "},
      {upgrade_with(good_key + "Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n"),
       "HTTP/1.1 403 "},
  };
  for (const auto& row : rows) {
    RawClient client(port);
    client.send(row.sends);
    const std::string answer =
        row.answer_starts.starts_with("HTTP/1.1 101 ") ? client.read_head() : client.read_all();
    if (row.answer_starts.empty()) {
      EXPECT_EQ(answer, "") << row.sends;
    } else {
      EXPECT_TRUE(answer.starts_with(row.answer_starts)) << row.sends << "\n" << answer;
    }
  }
  (void)host;
}

// RFC 6455 leaves codes from 5000 up undefined: a close carrying one fails the connection with a
// protocol error rather than being echoed.
TEST_F(LanListener, AnswersCloseCodesAsTheProtocolSays) {
  const auto port = start();
  struct Row {
    std::uint16_t code;
    std::string answer;
  };
  const Row rows[] = {
      {1000, std::string("\x88\x02\x03\xE8", 4)}, {4999, std::string("\x88\x02\x13\x87", 4)},
      {5000, std::string("\x88\x02\x03\xEA", 4)}, {65535, std::string("\x88\x02\x03\xEA", 4)},
      {999, std::string("\x88\x02\x03\xEA", 4)},
  };
  for (const auto& row : rows) {
    RawClient client(port);
    client.send(upgrade_head("/live", "Upgrade: websocket"));
    ASSERT_TRUE(client.read_head().starts_with("HTTP/1.1 101 "));
    const char code[2] = {static_cast<char>(row.code >> 8), static_cast<char>(row.code & 0xFF)};
    client.send(client_frame(0x8, std::string_view(code, 2)));
    EXPECT_EQ(client.read_exactly(4), row.answer) << row.code;
    EXPECT_TRUE(client.closed_by_peer()) << row.code;
  }
}

// A large file and peers that ask for it and never read, from one address: the answer has a
// deadline, one address holds only so many places, and meanwhile a request from another
// address is answered at once.
TEST_F(LanListener, HoldsAgainstPeersThatNeverReadALargeFile) {
  const std::string big = [] {
    std::string bytes(32 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 13));
    return bytes;
  }();
  testing_support::write_text(root_ / "big.bin", big);
  LanOptions lan;
  lan.answer_limit = 1500ms;
  lan.max_per_address = 4;
  lan.max_connections = 6;
  const auto port = start(lan);
  const auto other = asio::ip::make_address("127.0.0.2");
  // The port's own ends of its connections (the listener aside), and the files it has open.
  const auto served = [port] { return testing_support::sockets_on_port(port).size() - 1; };
  const auto files_open = [] {
    std::size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec).filename() == "big.bin") ++count;
    }
    return count;
  };

  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < 4; ++i) {
    auto hog = std::make_unique<RawClient>(port);
    hog->socket().set_option(asio::socket_base::receive_buffer_size(4096));
    hog->send("GET /big.bin HTTP/1.1\r\n\r\n");
    hogs.push_back(std::move(hog));
  }
  // Each hog's answer has begun: the port has opened the file for it.
  for (auto& hog : hogs) ASSERT_TRUE(wait_until([&] { return hog->has_unread(); }));
  // Another address is served meanwhile, though the port has only two places left.
  for (int i = 0; i < 3; ++i) {
    RawClient honest(port, other);
    honest.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(honest.read_all(), index_answer());
  }

  // The hogs, still connected and still not reading, are cut off once their answer's time is
  // up: the port lets go of their sockets and of the file they asked for.
  EXPECT_TRUE(wait_until([&] { return served() == 0 && files_open() == 0; }));
  hogs.clear();
  RawClient next(port);
  next.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next.read_all(), index_answer());

  // A reader gets the whole file, sent piece by piece from the file, given the usual time.
  server_->commands.send(command::Stop{});
  server_.reset();
  ASSERT_TRUE(wait_until([] { return live_threads() == 0; }));
  const auto usual = start();
  RawClient reader(usual);
  reader.set_patience(60s);
  reader.send("GET /big.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reader.read_head(),
            lan_response_head(kStatusOk, "application/octet-stream", big.size()));
  EXPECT_TRUE(reader.read_exactly(big.size()) == big);
}

// Sockets from many addresses, held open while a test row runs; none of them reads.
std::vector<std::unique_ptr<RawClient>> connect_many(unsigned short port, int count,
                                                     int addresses) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (int i = 0; i < count; ++i) {
    const auto from = asio::ip::make_address("127.0.0." + std::to_string(1 + i % addresses));
    out.push_back(std::make_unique<RawClient>(port, from));
  }
  return out;
}

// Each row is an attack on the port with its real limits; while it runs, a request from another
// address is answered, and the attacking sockets get the sound answer.
TEST_F(LanListener, AnswersAnHonestPeerWhileHostilePeersAttack) {
  const auto port = start();
  const auto honest_address = asio::ip::make_address("127.0.0.99");
  const std::string too_big("\x88\x02\x03\xF1", 4);  // 1009
  struct Row {
    std::string_view name;
    std::function<void(std::vector<std::unique_ptr<RawClient>>&)> attack;
    std::function<void(std::vector<std::unique_ptr<RawClient>>&)> check;
  };
  const Row rows[] = {
      {"200 heads trickling from 8 addresses",
       [&](auto& peers) {
         peers = connect_many(port, 200, 8);
         // Each brings a byte now and then, never the end of its head.
         for (int round = 0; round < 3; ++round) {
           for (auto& p : peers) {
             boost::system::error_code ec;
             asio::write(p->socket(), asio::buffer(std::string_view("G")), ec);
           }
           std::this_thread::sleep_for(100ms);
         }
       },
       [](auto&) {}},
      {"1000 connections at once from 10 addresses",
       [&](auto& peers) { peers = connect_many(port, 1000, 10); }, [](auto&) {}},
      {"50 heads past the head limit",
       [&](auto& peers) {
         peers = connect_many(port, 50, 5);
         for (auto& p : peers) {
           boost::system::error_code ec;
           asio::write(p->socket(), asio::buffer("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a')),
                       ec);
         }
       },
       [](auto& peers) {
         for (auto& p : peers) EXPECT_EQ(p->read_all(), "");
       }},
      {"a 200 MiB message from a peer not yet admitted",
       [&](auto& peers) {
         peers = connect_many(port, 1, 1);
         auto& p = *peers.front();
         p.send(upgrade_head("/live", "Upgrade: websocket"));
         ASSERT_TRUE(p.read_head().starts_with("HTTP/1.1 101 "));
         std::string frame("\x82\xFF", 2);
         for (int shift = 56; shift >= 0; shift -= 8) {
           frame += static_cast<char>((std::uint64_t{200} << 20 >> shift) & 0xFF);
         }
         frame += std::string(4, '\0') + std::string(1 << 20, '\xC1');
         boost::system::error_code ec;
         asio::write(p.socket(), asio::buffer(frame), ec);
       },
       [&](auto& peers) { EXPECT_EQ(peers.front()->read_exactly(4), too_big); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<RawClient>> peers;
    row.attack(peers);
    RawClient honest(port, honest_address);
    honest.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(honest.read_all(), index_answer());
    row.check(peers);
  }
}

// ---- A full port closes the connections of the address that holds the most ----

// From its start until it is dropped, opens connections to `port` one after another from
// 127.0.0.2 to 127.0.0.9 in turn, each asking for `request` and never reading; they stay open
// until the end. Bounded by `count`.
class Churn {
 public:
  Churn(unsigned short port, std::string request, int count)
      : thread_([this, port, request = std::move(request), count] {
          std::vector<std::unique_ptr<RawClient>> held;
          for (int i = 0; i < count && !stop_; ++i) {
            try {
              const auto from = asio::ip::make_address("127.0.0." + std::to_string(2 + i % 8));
              auto peer = std::make_unique<RawClient>(port, from);
              peer->socket().set_option(asio::socket_base::receive_buffer_size(4096));
              peer->send(request);
              held.push_back(std::move(peer));
            } catch (const boost::system::system_error&) {
              // Refused or reset by the port: the next one tries again.
            }
            ++opened_;
            std::this_thread::sleep_for(25ms);  // 40 a second
          }
        }) {}
  ~Churn() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

class LanRoom : public LanListener {
 protected:
  static constexpr std::size_t kBigBytes = 8 << 20;
  unsigned short start_small_port() {
    testing_support::write_text(root_ / "big.bin", std::string(kBigBytes, 'b'));
    LanOptions lan;
    // Small, so the churn fills it at once: which connection goes is the same at any size.
    lan.max_connections = 16;
    lan.max_per_address = 4;
    return start(lan);
  }
};

// A peer at its own address reads a large file slowly while others churn connections that never
// read: it gets the whole file.
TEST_F(LanRoom, ASlowDownloadOutlastsAChurnOfPeersThatNeverRead) {
  const auto port = start_small_port();
  RawClient honest(port);
  honest.send("GET /big.bin HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(honest.read_head().starts_with("HTTP/1.1 200 OK"));
  Churn churn(port, "GET /big.bin HTTP/1.1\r\n\r\n", 400);
  std::size_t got = 0;
  // About 3 MB/s: 64 KiB, then a pause.
  while (got < kBigBytes) {
    const std::string piece = honest.read_exactly(std::min<std::size_t>(65536, kBigBytes - got));
    if (piece.empty()) break;
    got += piece.size();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, kBigBytes) << "after " << churn.opened() << " churned connections";
}

// A joiner waiting for the host's approval keeps its place while others churn connections.
TEST_F(LanRoom, AJoinerWaitingForApprovalOutlastsAChurn) {
  open_gate_ = true;
  auto_admit_ = false;
  const auto port = start_small_port();
  RawClient joiner(port);
  joiner.send(upgrade_head("/live", "Upgrade: websocket") + joiner_hello_frame());
  ASSERT_TRUE(joiner.read_head().starts_with("HTTP/1.1 101 "));
  {
    Churn churn(port, "GET /big.bin HTTP/1.1\r\n\r\n", 80);
    ASSERT_TRUE(wait_until([&] { return churn.opened() >= 80; }, 20s));
  }
  // Still there: a ping is answered.
  joiner.send(client_frame(0x9, "still"));
  bool ponged = false;
  for (int i = 0; i < 64 && !ponged; ++i) {
    const auto frame = read_server_frame(joiner);
    if (!frame) break;
    ponged = frame->first == 0x8A && frame->payload == "still";
  }
  EXPECT_TRUE(ponged);
}

}  // namespace
}  // namespace live::net
