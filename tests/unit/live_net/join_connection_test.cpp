/*
 * Runs join connections against small hosts on loopback and compares the events they report,
 * written as text, with the expected list. Each host plays a script with blocking calls on its own
 * thread, while the connection works on a Runtime's executor and takes outgoing frames from a
 * queue that may be filled before it opens. Tests that read what a script recorded destroy the
 * host first, since its destructor joins the thread. The cases cover frame order, the ways a
 * connection ends, stalled writes, failed connects and TLS checks.
 */
#include "live/net/join_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "../../support/test_tls.h"
#include "page_events.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace net_test;
using live::net::JoinOptions;
using live::net::make_outgoing_queue;
using live::net::start_join_connection;

using PlainHostWs = websocket::stream<tcp::socket>;
using TlsHostWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// A host that serves one WebSocket connection on 127.0.0.1 with a scripted behaviour, on a thread
// of its own (plain Beast, blocking).
class ScriptedHost {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
  // returns, so a client may connect before the thread reaches accept. One connection is served,
  // then the thread ends; an exception from accept, the handshake or the script ends it quietly
  // instead of terminating the process.
  explicit ScriptedHost(std::function<void(PlainHostWs&)> script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        PlainHostWs ws(acceptor_.accept());
        ws.accept();
        script(ws);
      } catch (const std::exception&) {
      }
    });
  }
  // The thread keeps its own share of the TLS context, so the caller may drop the pointer. The TLS
  // handshake must finish before the WebSocket one; when the client rejects the certificate it
  // throws, and the script never runs.
  ScriptedHost(std::shared_ptr<asio::ssl::context> tls, std::function<void(TlsHostWs&)> script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, tls, script = std::move(script)] {
      try {
        TlsHostWs ws(acceptor_.accept(), *tls);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        script(ws);
      } catch (const std::exception&) {
      }
    });
  }
  // The join waits for the script to return, so a script blocked on its peer holds up the
  // destructor. Once it is through, what the script wrote can be read without a lock.
  ~ScriptedHost() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // The host part can be replaced without changing where the acceptor listens, which lets the TLS
  // test ask for the same port by a name the certificate does or does not carry.
  std::string url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port()) + "/live";
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A failed read throws, which ends the calling script through the catch in ScriptedHost.
std::string read_text(PlainHostWs& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.cdata());
}

// The message type is a setting of the stream that stays until changed, so it is set on each call;
// a script may have switched to text in between.
void send_binary(PlainHostWs& ws, std::string_view text) {
  ws.binary(true);
  ws.write(asio::buffer(text));
}

TEST(JoinConnection, SendsQueuedFramesFirstInOrderAndPassesOnlyBinaryMessages) {
  // Written on the host's thread and read by the test only after host.reset() has joined it.
  std::vector<std::string> received;
  std::optional<ScriptedHost> host;
  host.emplace([&](PlainHostWs& ws) {
    for (int i = 0; i < 3; ++i) received.push_back(read_text(ws));
    send_binary(ws, "x");
    ws.text(true);
    ws.write(asio::buffer(std::string_view("not for the page")));
    send_binary(ws, "y");
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"));
    // The error-code overload keeps the expected end of the stream from being thrown.
    beast::flat_buffer rest;
    boost::system::error_code ec;
    ws.read(rest, ec);
  });
  Runtime runtime;
  Events events;
  auto queue = make_outgoing_queue(runtime.executor());
  // Two frames wait in the queue before any connection exists and a third follows right after the
  // start, so the order a, b, c shows that the early ones are kept and sent first.
  queue.sender.send(bytes_of("a"));
  queue.sender.send(bytes_of("b"));
  start_join_connection(runtime.executor(), host->url(), events.sink(), queue.channel);
  queue.sender.send(bytes_of("c"));

  // The text message between x and y must leave no event, and the host's close arrives with its
  // own code and reason.
  EXPECT_EQ(events.wait_for(4),
            (std::vector<std::string>{"opened", "message x", "message y", "closed 4001 bye"}));
  host.reset();
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(JoinConnection, MapsEachEndOfTheHostToOneCloseEvent) {
  struct Case {
    std::string name;
    std::function<void(PlainHostWs&)> host;
    std::string closed;
  };
  // An empty close frame is reported as 1005 and a connection lost without one as 1006, codes the
  // protocol reserves for such reports and never puts on the wire. The text after the code is the
  // reason, so an empty reason leaves a trailing space in "closed 1005 ".
  const Case cases[] = {
      {"close without payload",
       [](PlainHostWs& ws) {
         ws.close(websocket::close_reason(websocket::close_code::none));
         beast::flat_buffer b;
         boost::system::error_code ec;
         ws.read(b, ec);
       },
       "closed 1005 "},
      {"normal close with reason",
       [](PlainHostWs& ws) {
         ws.close(websocket::close_reason(websocket::close_code::normal, "done"));
         beast::flat_buffer b;
         boost::system::error_code ec;
         ws.read(b, ec);
       },
       "closed 1000 done"},
      {"TCP dropped without close frame",
       [](PlainHostWs& ws) { ws.next_layer().shutdown(tcp::socket::shutdown_both); },
       "closed 1006 closed"},
  };
  for (const auto& c : cases) {
    ScriptedHost host(c.host);
    Runtime runtime;
    Events events;
    auto queue = make_outgoing_queue(runtime.executor());
    start_join_connection(runtime.executor(), host.url(), events.sink(), queue.channel);
    EXPECT_EQ(events.wait_for(2), (std::vector<std::string>{"opened", c.closed})) << c.name;
  }
}

// A host that takes the connection and then reads nothing more, until the test lets it go.
class StalledHost {
 public:
  // The script keeps the socket open without reading while it waits. The mutex and condition
  // variable are declared before host_, so they exist when its thread starts. The flag covers a
  // release that comes before the wait begins, and the 60 seconds bound a wait that is never
  // released.
  StalledHost()
      : host_([this](PlainHostWs&) {
          std::unique_lock lock(mutex_);
          released_.wait_for(lock, 60s, [this] { return released; });
        }) {}
  // The release must come in this body, before the members are destroyed: host_ joins its thread,
  // which would otherwise sit out the full wait.
  ~StalledHost() {
    {
      const std::lock_guard lock(mutex_);
      released = true;
    }
    released_.notify_all();
  }
  std::string url() const { return host_.url(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  ScriptedHost host_;  // last: its thread ends before the rest goes
};

TEST(JoinConnection, AHostThatStopsReadingEndsTheConnectionAsAFailedWrite) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Each row is meant to reach one limit. The first queues 200 MiB under the default options; the
  // second allows 1024 MiB but sends only 64, so the queue's bound cannot be what ends it and the
  // 300 ms deadline must.
  const struct {
    std::string name;
    live::net::JoinOptions options;
    std::size_t frames;
    std::size_t frame_bytes;
  } cases[] = {
      // Frames pile up behind the stalled write until the queue's bound.
      {"queue bound", {}, 200, kMiB},
      // One frame larger than the socket buffers never finishes.
      {"write deadline",
       {.outbound = {.max_bytes = 1024 * kMiB, .write_deadline = 300ms}},
       1,
       64 * kMiB},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    Events events;
    StalledHost host;
    auto queue = make_outgoing_queue(runtime.executor());
    start_join_connection(runtime.executor(), host.url(), events.sink(), queue.channel, c.options);
    // Frames are sent only once the connection is open, so the stall falls on their writes and not
    // on the handshake.
    ASSERT_EQ(events.wait_for(1), std::vector<std::string>{"opened"}) << c.name;
    for (std::size_t i = 0; i < c.frames; ++i) queue.sender.send(live::Bytes(c.frame_bytes));
    // Both limits look the same to the page: one 1006 close, as for a lost connection.
    EXPECT_EQ(events.wait_for(2), (std::vector<std::string>{"opened", "closed 1006 closed"}))
        << c.name;
  }
}

TEST(JoinConnection, ThePagesCloseSendsACloseFrameAndQueuesNothing) {
  std::optional<websocket::close_reason> seen;
  std::optional<ScriptedHost> host;
  host.emplace([&](PlainHostWs& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    // Only a received close frame gives this error. A connection that merely dropped would leave
    // seen empty and fail the test.
    if (ec == websocket::error::closed) seen = ws.reason();
  });
  Runtime runtime;
  Events events;
  {
    // The queue lives only in this block. Letting go of it is how the page closes the connection;
    // no explicit close call is made.
    auto queue = make_outgoing_queue(runtime.executor());
    start_join_connection(runtime.executor(), host->url(), events.sink(), queue.channel);
    EXPECT_EQ(events.wait_for(1), std::vector<std::string>{"opened"});
  }  // the page forgets the connection
  // Joining the host first means its read has ended, so the close frame has either been recorded
  // or will not come.
  host.reset();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, websocket::close_code::none);
  // The page ended the connection itself, so no closed event is reported back to it.
  EXPECT_EQ(events.now(), std::vector<std::string>{"opened"});
}

TEST(JoinConnection, OpensOnlyALiveSessionsAddress) {
  std::vector<std::string> received;
  std::optional<ScriptedHost> host;
  host.emplace([&](PlainHostWs& ws) { received.push_back(read_text(ws)); });
  Runtime runtime;
  Events refused;
  // The path is not the live one, so the call returns nothing to send with, and the sink must stay
  // silent.
  EXPECT_FALSE(live::net::open_join_connection(runtime.executor(), "ws://127.0.0.1:1/other",
                                               "https://site.test", refused.sink()));
  Events events;
  auto outgoing = live::net::open_join_connection(runtime.executor(), host->url(),
                                                  "https://site.test", events.sink());
  ASSERT_TRUE(outgoing);
  (*outgoing)(bytes_of("f"));
  // Only the first event is compared, because the host leaves after one read and a close event may
  // already have followed.
  EXPECT_EQ(events.wait_for(1).at(0), "opened");
  host.reset();
  EXPECT_EQ(received, std::vector<std::string>{"f"});
  // Checked last, so that an event arriving late from the refused call would show up too.
  EXPECT_EQ(refused.now(), std::vector<std::string>{});
}

TEST(JoinConnection, AFailedConnectEndsWithAConnectReason) {
  Runtime runtime;
  // Nothing listens: refused at once.
  std::string refused_url;
  {
    // Binding port 0 finds a free port, and leaving the block closes it again, so the URL names a
    // port where nothing listens.
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    refused_url = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/live";
  }
  Events refused;
  auto q1 = make_outgoing_queue(runtime.executor());
  start_join_connection(runtime.executor(), refused_url, refused.sink(), q1.channel);
  const auto refused_events = refused.wait_for(1);
  ASSERT_EQ(refused_events.size(), 1u);
  // Code 0 stands for an attempt that never opened. The rest of the text comes from the system's
  // error, so only the prefix is compared, and the next check rules out the time limit as the
  // cause.
  EXPECT_TRUE(refused_events[0].starts_with("closed 0 connect: ")) << refused_events[0];
  EXPECT_NE(refused_events[0], "closed 0 connect: timed out");

  // The port takes the TCP connection but never answers the handshake.
  asio::io_context io;
  // The test never calls accept: the system completes the TCP connection from the listen backlog,
  // so the client connects and then waits for a handshake answer until its 300 ms are up.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  Events silent_events;
  auto q2 = make_outgoing_queue(runtime.executor());
  start_join_connection(
      runtime.executor(),
      "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/live",
      silent_events.sink(), q2.channel, JoinOptions{.connect_limit = 300ms});
  EXPECT_EQ(silent_events.wait_for(1), std::vector<std::string>{"closed 0 connect: timed out"});
}

std::shared_ptr<asio::ssl::context> server_tls(const PemPair& server) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(server.cert));
  tls->use_private_key(asio::buffer(server.key), asio::ssl::context::pem);
  return tls;
}

// Peer verification has to be switched on, since a fresh context does not verify. The host name is
// not set here; matching it is left to the connection, as the name mismatch row below requires.
std::shared_ptr<asio::ssl::context> client_trusting(const PemPair& ca) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->add_certificate_authority(asio::buffer(ca.cert));
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

TEST(JoinConnection, SecureSocketsCheckTheChainAndTheHostName) {
  const TestCa ca = make_test_ca("localhost");
  Runtime runtime;
  {
    ScriptedHost host(server_tls(ca.server), [](TlsHostWs& ws) {
      ws.binary(true);
      ws.write(asio::buffer(std::string_view("sealed")));
      beast::flat_buffer b;
      boost::system::error_code ec;
      // This read keeps the connection open after the message until the client goes.
      ws.read(b, ec);
    });
    Events events;
    // Declared after the host and so destroyed before it: dropping the queue closes the
    // connection, which ends the script's read and lets the host's destructor join.
    auto queue = make_outgoing_queue(runtime.executor());
    start_join_connection(runtime.executor(), host.url("wss", "localhost"), events.sink(),
                          queue.channel, JoinOptions{.tls = client_trusting(ca.ca)});
    EXPECT_EQ(events.wait_for(2), (std::vector<std::string>{"opened", "message sealed"}));
  }
  // Each row breaks one condition only: the first trusts the authority but asks for another name,
  // the second asks for the right name but keeps the default trust.
  const struct {
    std::string name;
    std::string host;  // the URL's host; the certificate names "localhost"
    bool trust_test_ca;
  } refusals[] = {
      {"name mismatch", "127.0.0.1", true},
      {"unknown root", "localhost", false},
  };
  for (const auto& r : refusals) {
    ScriptedHost host(server_tls(ca.server), [](TlsHostWs&) {});
    Events events;
    auto queue = make_outgoing_queue(runtime.executor());
    JoinOptions options;
    if (r.trust_test_ca) options.tls = client_trusting(ca.ca);
    start_join_connection(runtime.executor(), host.url("wss", r.host), events.sink(), queue.channel,
                          options);
    const auto got = events.wait_for(1);
    ASSERT_EQ(got.size(), 1u) << r.name;
    EXPECT_TRUE(got[0].starts_with("closed 0 connect: ")) << r.name << ": " << got[0];
    // The verification text must appear, so a refused port or a timeout, which share the prefix,
    // cannot pass for a certificate check.
    EXPECT_NE(got[0].find("certificate verify failed"), std::string::npos)
        << r.name << ": " << got[0];
  }
}

}  // namespace
