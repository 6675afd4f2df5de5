/*
 * Runs real servers on loopback and drives them with raw client sockets from the test thread,
 * checking whom a full server closes, its deadlines and limits, and what a stop ends. TestServer
 * joins an I/O thread to a server; starting the server and counting its connections are posted to
 * that thread. Tests that depend on age let one peer arrive at a time and wait for the count to
 * rise. A stop must report done before the I/O thread is joined. The last test runs a byte budget
 * on its own io_context, without a server.
 */
#include "net/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "../../support/raw_http.h"
#include "net/awaited_byte_budget.h"
#include "net/io_thread.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing_support::RawConnection;

// A server whose handler answers each request with 200 "ok"; a request carrying "X-Shown: token"
// raises its connection to the token level first.
class TestServer {
 public:
  explicit TestServer(net::ServerPolicy policy) {
    // Port zero lets the system choose a free port, which the tests read back through port().
    auto acceptor = net::open_acceptor(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(acceptor.has_value());
    server_ = net::Server::make(std::move(*acceptor), policy,
                                [](net::Connection& c) { return serve(c); });
    // The posted call holds its own shared pointer, so the server is alive whenever the I/O thread
    // gets to it.
    asio::post(io_.executor(), [s = server_] { s->start(); });
  }
  // A test that leaves early through a failed ASSERT still stops the server and joins the thread.
  ~TestServer() { stop(); }

  std::uint16_t port() const { return server_->port(); }
  net::Server& server() { return *server_; }

  std::size_t open() {
    std::promise<std::size_t> count;
    // The count is read on the I/O thread. Capturing the local promise by reference works because
    // get() blocks until the value is set. Call this before stop() only, since afterwards no
    // thread is left to run the posted read.
    asio::post(io_.executor(), [&] { count.set_value(server_->open_connections()); });
    return count.get_future().get();
  }

  // Whether the stop's completion ran.
  bool stop() {
    // Lets the destructor follow a test's own stop() without stopping or joining twice.
    if (stopped_) return true;
    stopped_ = true;
    std::promise<void> done;
    server_->stop([&] { done.set_value(); });
    const bool ended = done.get_future().wait_for(5s) == std::future_status::ready;
    io_.join();
    return ended;
  }

 private:
  static asio::awaitable<void> serve(net::Connection& c) {
    // One pass for each request on a kept-alive connection. Any error from reading or writing
    // returns from the coroutine, which ends the handler for this connection.
    for (;;) {
      // A Beast parser reads a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      if (co_await c.read_head(parser)) co_return;
      // Raised between head and body, so the level already counts while the body is still on its
      // way.
      if (parser.get()["X-Shown"] == "token") c.show(net::Shown::token);
      if (co_await c.read_body(parser)) co_return;
      http::response<http::string_body> answer{http::status::ok, 11, "ok"};
      // Sets Content-Length, which tells the client where the answer ends while the connection
      // stays open.
      answer.prepare_payload();
      if (co_await c.write(answer)) co_return;
    }
  }

  // Declared before the server so that it is built first and destroyed last.
  net::IoThread io_{"test-server"};
  std::shared_ptr<net::Server> server_;
  bool stopped_ = false;
};

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kTokenGet = "GET / HTTP/1.1\r\nHost: x\r\nX-Shown: token\r\n\r\n";

// Connects and waits until the server counts it, so the order of arrival is the order of calls.
std::unique_ptr<RawConnection> arrive(TestServer& server, std::size_t expected_open,
                                      in_addr_t from = INADDR_ANY) {
  auto c = std::make_unique<RawConnection>(server.port(), from);
  // expected_open is the total over all peers. The wait lasts about a second at least if the count
  // is not reached, and then returns anyway, leaving the test's own checks to fail.
  for (int i = 0; i < 500 && server.open() < expected_open; ++i) std::this_thread::sleep_for(2ms);
  return c;
}

TEST(ServerSkeleton, WhenFullClosesTheOldestOfThoseThatShowedTheLeast) {
  net::ServerPolicy policy;
  policy.max_connections = 4;
  policy.max_per_address = 4;
  TestServer server(policy);
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (std::size_t i = 1; i <= 4; ++i) peers.push_back(arrive(server, i));
  // The first proves a token, the second a complete head; the last two show nothing.
  ASSERT_TRUE(peers[0]->send(kTokenGet));
  EXPECT_EQ(peers[0]->read().status, 200);
  // Announces five body bytes and sends none, so the handler waits in read_body and this peer
  // stays at the level of a complete head.
  ASSERT_TRUE(peers[1]->send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  // No answer will come to wait for, so the pause gives the server time to read that head.
  std::this_thread::sleep_for(50ms);

  RawConnection fifth(server.port());
  ASSERT_TRUE(fifth.send(kGet));
  EXPECT_EQ(fifth.read().status, 200);
  EXPECT_TRUE(peers[2]->closed_by_peer());  // the oldest of the least shown

  RawConnection sixth(server.port());
  ASSERT_TRUE(sixth.send(kGet));
  EXPECT_EQ(sixth.read().status, 200);
  EXPECT_TRUE(peers[3]->closed_by_peer());

  // Now the least shown is the one with a head; the token holder is never closed for room.
  EXPECT_EQ(server.open(), 4u);
  ASSERT_TRUE(peers[0]->send(kTokenGet));
  EXPECT_EQ(peers[0]->read().status, 200);
}

TEST(ServerSkeleton, ANewPeerIsClosedWhenEveryoneHasShownEnough) {
  net::ServerPolicy policy;
  policy.max_connections = 2;
  policy.max_per_address = 2;
  TestServer server(policy);
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (std::size_t i = 1; i <= 2; ++i) {
    peers.push_back(arrive(server, i));
    ASSERT_TRUE(peers.back()->send(kTokenGet));
    EXPECT_EQ(peers.back()->read().status, 200);
  }
  RawConnection extra(server.port());
  // The result is ignored, because the server may have closed the connection before the send.
  extra.send(kGet);
  EXPECT_TRUE(extra.closed_by_peer());
  for (auto& p : peers) {
    // These requests carry no token; the connections were kept for what they showed earlier.
    ASSERT_TRUE(p->send(kGet));
    EXPECT_EQ(p->read().status, 200);
  }
}

TEST(ServerSkeleton, PerAddressCapMakesRoomAmongThatAddressOnly) {
  net::ServerPolicy policy;
  // Ten is far from reached, so only the cap of two for the address can close anyone.
  policy.max_connections = 10;
  policy.max_per_address = 2;
  TestServer server(policy);
  auto first = arrive(server, 1);
  auto second = arrive(server, 2);
  RawConnection third(server.port());
  ASSERT_TRUE(third.send(kGet));
  EXPECT_EQ(third.read().status, 200);
  // Neither had sent anything, so age decides and the first goes.
  EXPECT_TRUE(first->closed_by_peer());
  EXPECT_EQ(server.open(), 2u);
}

// Each peer address counts apart: a full address makes room among its own connections only, and
// a connection that ends gives its place back.
TEST(ServerSkeleton, PerAddressCapCountsEachAddressApart) {
  net::ServerPolicy policy;
  policy.max_connections = 10;
  policy.max_per_address = 2;
  TestServer server(policy);
  // Linux treats the whole 127 block as loopback, so a second peer address needs no setup.
  constexpr in_addr_t kOther = 0x7F000002;  // 127.0.0.2
  auto other_first = arrive(server, 1, kOther);
  auto other_second = arrive(server, 2, kOther);
  auto first = arrive(server, 3);
  auto second = arrive(server, 4);
  RawConnection third(server.port());
  ASSERT_TRUE(third.send(kGet));
  EXPECT_EQ(third.read().status, 200);
  // Still four: the third replaced one of its own address, and both peers of the other address are
  // answered below.
  EXPECT_EQ(server.open(), 4u);
  for (auto* older : {other_first.get(), other_second.get()}) {
    ASSERT_TRUE(older->send(kGet));
    EXPECT_EQ(older->read().status, 200);
  }

  other_first.reset();
  // The server learns of the close on its own thread, so the test waits for the count to fall
  // before it uses the free place.
  for (int i = 0; i < 500 && server.open() > 3; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(server.open(), 3u);
  RawConnection other_third(server.port(), kOther);
  ASSERT_TRUE(other_third.send(kGet));
  EXPECT_EQ(other_third.read().status, 200);
  // The older peer still answers, so the new one took the free place and pushed nobody out.
  ASSERT_TRUE(other_second->send(kGet));
  EXPECT_EQ(other_second->read().status, 200);
}

TEST(ServerSkeleton, DeadlinesEndHeadsThatTrickleAndBodiesThatStall) {
  net::ServerPolicy policy;
  policy.head_time = 300ms;
  policy.body_time = 300ms;
  TestServer server(policy);
  struct Case {
    const char* what;
    std::string_view sent;
  };
  // The first and last cases run into the head deadline, the middle one into the body deadline.
  // The last shows that the time for a head does not wait for a first byte.
  const Case cases[] = {
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"a body that never comes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc"},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    RawConnection peer(server.port());
    ASSERT_TRUE(peer.send(c.sent));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.closed_by_peer()) << c.what;
    // Far more than the 300ms deadline, to allow for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what;
  }
}

TEST(ServerSkeleton, AHeadOverTheLimitEndsTheConnection) {
  net::ServerPolicy policy;
  policy.header_limit = 1024;
  TestServer server(policy);
  RawConnection peer(server.port());
  peer.send("GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(peer.closed_by_peer());
  RawConnection fits(server.port());
  // This head is 923 bytes in all: 16 for the request line, 3 for the name, 900 for the value and
  // 4 for the line ends, which is under 1024.
  ASSERT_TRUE(fits.send("GET / HTTP/1.1\r\nX: " + std::string(900, 'a') + "\r\n\r\n"));
  EXPECT_EQ(fits.read().status, 200);
}

TEST(ServerSkeleton, StopClosesTheAcceptorAndEveryConnectionThenReportsDone) {
  TestServer server(net::ServerPolicy{});
  const std::uint16_t port = server.port();
  // One peer never sends and the other sits between two requests, so the stop has to end both
  // kinds of waiting read.
  auto idle = arrive(server, 1);
  auto kept_alive = arrive(server, 2);
  ASSERT_TRUE(kept_alive->send(kGet));
  EXPECT_EQ(kept_alive->read().status, 200);
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(idle->closed_by_peer());
  EXPECT_TRUE(kept_alive->closed_by_peer());
  // The port was saved before the stop; with the acceptor closed, nothing listens there now.
  RawConnection late(port);
  EXPECT_FALSE(late.connected());
}

TEST(ServerSkeleton, ListeningAndAcceptedSocketsAreCloseOnExec) {
  TestServer server(net::ServerPolicy{});
  auto peer = arrive(server, 1);
  // Every socket of this process that is not close-on-exec, by inode: none may be the server's.
  int open_without_cloexec = 0;
  // Starts after the three standard streams; a number that is not open fails F_GETFD and is
  // skipped.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && !(flags & FD_CLOEXEC)) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      // Matching on the local port finds the listener and the accepted sockets, which share the
      // server's port. The client's end has a port of its own and is left out.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
          ntohs(local.sin_port) == server.port())
        ++open_without_cloexec;
    }
  }
  EXPECT_EQ(open_without_cloexec, 0);
}

TEST(ServerSkeleton, AStreamTakenOverIsClosedByItsNewOwnerOnStop) {
  std::promise<void> closed_by_owner;
  net::IoThread io("test-upgrade");
  auto acceptor = net::open_acceptor(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(acceptor.has_value());
  auto server =
      net::Server::make(std::move(*acceptor), {}, [&](net::Connection& c) -> asio::awaitable<void> {
        // Once the stream is taken, the handler owns it, and the callback passed here is how the
        // stop reaches that owner.
        auto owned = std::make_shared<boost::beast::tcp_stream>(
            c.take_stream([&closed_by_owner] { closed_by_owner.set_value(); }));
        // An hour outlasts the test, so the handler stays suspended until the stop ends it.
        asio::steady_timer forever(owned->get_executor(), std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);  // ended by the stop's cancellation
      });
  asio::post(io.executor(), [server] { server->start(); });
  RawConnection peer(server->port());
  ASSERT_TRUE(peer.connected());
  // Gives the handler time to take the stream; a stop before that would find no new owner to call.
  std::this_thread::sleep_for(50ms);
  std::promise<void> done;
  server->stop([&] { done.set_value(); });
  EXPECT_EQ(closed_by_owner.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  io.join();
}

// A handler that fails before it ever suspends (a coroutine frame that cannot be allocated) ends
// its own connection only: the server accepts on, and its stop completes.
TEST(ServerSkeleton, AHandlerThatThrowsAtOnceEndsItsConnectionOnly) {
  net::IoThread io("test-throws");
  auto acceptor = net::open_acceptor(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(acceptor.has_value());
  std::atomic<int> calls{0};
  auto server =
      net::Server::make(std::move(*acceptor), {}, [&](net::Connection& c) -> asio::awaitable<void> {
        // The outer lambda has no co_await or co_return, so it is a plain function and this throws
        // straight out of the call, before any awaitable exists. Only the inner lambda is a
        // coroutine. It takes the connection as a parameter and captures nothing, so it does not
        // depend on its temporary closure.
        if (calls++ == 0) throw std::bad_alloc();
        return [](net::Connection& c) -> asio::awaitable<void> {
          http::request_parser<http::string_body> parser;
          if (co_await c.read_head(parser)) co_return;
          http::response<http::string_body> answer{http::status::ok, 11, "ok"};
          answer.prepare_payload();
          co_await c.write(answer);
        }(c);
      });
  asio::post(io.executor(), [server] { server->start(); });
  RawConnection failed(server->port());
  // Bounds the wait, so a connection left open fails the test and does not hang it.
  failed.set_read_timeout(5s);
  EXPECT_TRUE(failed.closed_by_peer());
  RawConnection next(server->port());
  next.set_read_timeout(5s);
  ASSERT_TRUE(next.send(kGet));
  EXPECT_EQ(next.read().status, 200);
  std::promise<void> done;
  server->stop([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  io.join();
}

TEST(AwaitedByteBudget, WaitersAreServedInArrivalOrderWithinTheirDeadline) {
  asio::io_context io;
  net::AwaitedByteBudget budget(100);
  std::vector<std::string> log;
  // The coroutines use this lambda's captures after they suspend, so it must outlive them;
  // io.run() returns before it goes out of scope.
  auto take = [&](std::string name, std::size_t bytes, std::chrono::milliseconds hold_for,
                  std::chrono::milliseconds deadline) -> asio::awaitable<void> {
    // The hold is a local, so its bytes go back when the coroutine ends, after the timer. It is
    // empty when the deadline passed first.
    auto hold = co_await budget.acquire(bytes, net::Clock::now() + deadline);
    log.push_back(name + (hold ? " got " + std::to_string(hold->bytes()) : " timed out"));
    asio::steady_timer t(io, hold_for);
    co_await t.async_wait(asio::use_awaitable);
  };
  // Of 100 bytes, a takes 80 and leaves 20. b needs 50 and waits, and c waits behind it although
  // 10 would fit. d gives up after 20ms. When a ends at about 100ms, b and c fit together and are
  // served in that order.
  asio::co_spawn(io, take("a", 80, 100ms, 1s), asio::detached);
  asio::co_spawn(io, take("b", 50, 10ms, 1s), asio::detached);     // waits for a
  asio::co_spawn(io, take("c", 10, 10ms, 1s), asio::detached);     // fits, but waits behind b
  asio::co_spawn(io, take("d", 500, 10ms, 20ms), asio::detached);  // more than all: capped
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a got 80", "d timed out", "b got 50", "c got 10"}));
  // run() has returned, so all four coroutines are over and every hold has been given back, with
  // nothing left charged to d.
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
