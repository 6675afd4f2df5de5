#pragma once

// The one HTTP server skeleton of the shell: an accept loop and its connections as Asio coroutines
// on an executor the owner gives. It keeps every connection within the policy's limits (head size,
// deadlines, connections per server and per peer address), pauses while the system is out of
// descriptors, makes room when full by closing a connection that room.h ranks first, and stops by
// closing the acceptor and every connection. What a request means is the handler's. No exception
// leaves the accept loop or a connection's coroutine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/room.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The largest request head either server takes, request line and blank line included.
inline constexpr std::uint32_t kMaxHeadBytes = 16 * 1024;

struct ServerPolicy {
  std::size_t max_connections = 64;
  // Every peer on loopback shares one address, so a loopback-only server sets this to
  // max_connections.
  std::size_t max_per_address = 64;
  // The whole request head, request line and blank line included.
  std::uint32_t header_limit = kMaxHeadBytes;
  // For a whole head of a new connection; a peer that has shown nothing gets no more.
  Clock::duration head_time = std::chrono::seconds(10);
  // For each read of that head, when shorter than the whole: a port that lets a head come in
  // pieces over a long time still closes a peer that goes silent.
  Clock::duration head_read_time = Clock::duration::max();
  // Between requests on a kept-alive connection, the next head included.
  Clock::duration idle_time = std::chrono::seconds(10);
  Clock::duration body_time = std::chrono::seconds(30);
  Clock::duration write_time = std::chrono::seconds(30);
  // The pause before accepting again when the system is out of descriptors, buffers or memory.
  Clock::duration accept_backoff = std::chrono::milliseconds(100);
  // Connections that have shown this much are never closed to make room (unless refused).
  Shown kept_from = Shown::token;
};

class Server;

// One accepted connection as the handler sees it. Lives on the server's executor.
class Connection {
 public:
  Connection(tcp::socket socket, tcp::endpoint peer, const ServerPolicy& policy);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  beast::tcp_stream& stream() { return stream_; }
  // Bytes read past the last parsed message (the start of the next one, or an upgrade's frames).
  beast::flat_buffer& buffer() { return buffer_; }
  const tcp::endpoint& peer() const { return peer_; }
  const ServerPolicy& policy() const { return policy_; }
  Clock::time_point accepted_at() const { return accepted_at_; }

  Shown shown() const { return shown_; }
  // Raises the level; a lower one changes nothing.
  void show(Shown level) {
    if (level > shown_) shown_ = level;
  }

  // Marks a connection that has been answered with a refusal and is only closing (lingering so
  // the answer is read): a full server closes it before any other.
  void refuse() { refused_ = true; }
  bool refused() const { return refused_; }

  // Looks at the bytes moved while this connection still holds its stream; a stream taken over
  // by an upgrade is not looked at (it is not moving, as far as the server can tell).
  void look_at_progress(Clock::time_point now);
  bool moving() const { return progress_.moving(); }

  // Reads the next request head within the policy's head limits: the head time for the first
  // request (each read within the head read time), the idle time for each later one. A complete
  // head raises the level to `head`.
  template <class Body>
  asio::awaitable<beast::error_code> read_head(beast::http::request_parser<Body>& parser) {
    parser.header_limit(policy_.header_limit);
    const auto deadline = Clock::now() + (heads_ == 0 ? policy_.head_time : policy_.idle_time);
    const auto per_read = heads_ == 0 ? policy_.head_read_time : Clock::duration::max();
    while (!parser.is_header_done()) {
      const auto now = Clock::now();
      stream_.expires_at(per_read < deadline - now ? now + per_read : deadline);
      auto [ec, n] = co_await beast::http::async_read_some(stream_, buffer_, parser, kTuple);
      if (ec) co_return ec;
    }
    ++heads_;
    show(Shown::head);
    co_return beast::error_code{};
  }

  // Reads the rest of the message (its body) within the body time.
  template <class Body>
  asio::awaitable<beast::error_code> read_body(beast::http::request_parser<Body>& parser) {
    stream_.expires_after(policy_.body_time);
    auto [ec, n] = co_await beast::http::async_read(stream_, buffer_, parser, kTuple);
    co_return ec;
  }

  // Writes one message (or, with a serializer, its head alone) within the write time.
  template <class Message>
  asio::awaitable<beast::error_code> write(Message& message) {
    stream_.expires_after(policy_.write_time);
    auto [ec, n] = co_await beast::http::async_write(stream_, message, kTuple);
    co_return ec;
  }
  template <bool isRequest, class Body, class Fields>
  asio::awaitable<beast::error_code> write_header(
      beast::http::serializer<isRequest, Body, Fields>& serializer) {
    stream_.expires_after(policy_.write_time);
    auto [ec, n] = co_await beast::http::async_write_header(stream_, serializer, kTuple);
    co_return ec;
  }

  // Hands the stream to a protocol that takes the connection over (an upgrade). From then on a
  // stop or an eviction calls `close` instead of closing the stream here.
  beast::tcp_stream take_stream(std::function<void()> close);

  // Closes the connection now: its pending operations end with an error.
  void close();

  // Sends the rest of what this side has to say and closes, after draining what the peer still
  // sends for at most `time` and `max_bytes`, so an answer to a request whose body was not read
  // reaches the peer instead of being lost to a reset.
  asio::awaitable<void> linger_close(Clock::duration time, std::size_t max_bytes);

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  tcp::endpoint peer_;
  const ServerPolicy& policy_;
  Clock::time_point accepted_at_;
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  Shown shown_ = Shown::nothing;
  bool refused_ = false;
  Progress progress_;
  std::size_t heads_ = 0;
  bool closed_ = false;
  std::function<void()> closer_;
};

// A listening socket on `endpoint`, close-on-exec, with SO_REUSEADDR (never SO_REUSEPORT, which
// would let another process take connections meant for this one).
std::expected<tcp::acceptor, std::string> open_acceptor(const asio::any_io_executor& executor,
                                                        const tcp::endpoint& endpoint);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Serves one connection; may throw, even before its first suspension (the connection ends).
  // Runs on the server's executor.
  using Handler = std::function<asio::awaitable<void>(Connection&)>;

  // Serves connections from `acceptor` (see open_acceptor) once start() is called.
  static std::shared_ptr<Server> make(tcp::acceptor acceptor, ServerPolicy policy, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  const ServerPolicy& policy() const { return policy_; }

  void start();
  // From any thread: closes the acceptor and every connection. `done` runs on the executor once
  // the accept loop and every connection's coroutine have ended.
  void stop(std::function<void()> done = {});

  // On the executor only.
  std::size_t open_connections() const { return connections_.size(); }

 private:
  // One connection's place in the server; its coroutine holds it until it ends.
  struct Slot {
    std::shared_ptr<Connection> connection;
    asio::cancellation_signal cancel;
    std::list<std::shared_ptr<Slot>>::iterator place;
    bool listed = false;
  };

  Server(tcp::acceptor acceptor, ServerPolicy policy, Handler handler);
  asio::awaitable<void> accept_loop();
  // One turn of the loop: waits for a connection and serves it.
  asio::awaitable<void> accept_one(asio::steady_timer& backoff);
  // Makes room for one more connection from `address`; false when none may be closed for it.
  bool make_room(const asio::ip::address& address);
  void serve(tcp::socket socket, const tcp::endpoint& peer);
  // Takes a connection off the counts (it may still be closing).
  void unlist(Slot& slot);
  // The connection's coroutine has ended (or never began).
  void ended(Slot& slot);
  void close(Slot& slot);
  void maybe_done();

  tcp::acceptor acceptor_;
  const ServerPolicy policy_;
  const Handler handler_;
  std::uint16_t port_ = 0;
  std::list<std::shared_ptr<Slot>> connections_;
  std::map<asio::ip::address, std::size_t> per_address_;
  // Coroutines still running, closed ones included: a stop is done when this is zero.
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::function<void()> done_;
};

}  // namespace net
