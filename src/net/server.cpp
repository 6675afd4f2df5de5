#include "net/server.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/sockets.h"
#include "net/tcp_counts.h"

namespace net {
namespace {

using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLingerChunk = 16384;

// Out of descriptors, buffers or memory for now: accepting again at once would spin.
bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool is_passing(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO;
}

}  // namespace

Connection::Connection(tcp::socket socket, tcp::endpoint peer, const ServerPolicy& policy)
    : stream_(std::move(socket)),
      peer_(std::move(peer)),
      policy_(policy),
      accepted_at_(Clock::now()),
      progress_(accepted_at_, bytes_moved(stream_.socket().native_handle()).value_or(0)) {
  error_code ignored;
  // Small answers go out at once rather than waiting for the peer's acknowledgement.
  stream_.socket().set_option(tcp::no_delay(true), ignored);
}

beast::tcp_stream Connection::take_stream(std::function<void()> close) {
  closer_ = std::move(close);
  return std::move(stream_);
}

void Connection::look_at_progress(Clock::time_point now) {
  if (closer_ || closed_) return;
  if (const auto bytes = bytes_moved(stream_.socket().native_handle())) progress_.look(*bytes, now);
}

void Connection::close() {
  if (std::exchange(closed_, true)) return;
  if (closer_) return closer_();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

asio::awaitable<void> Connection::linger_close(Clock::duration time, std::size_t max_bytes) {
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(time);
  std::array<char, kLingerChunk> sink;
  std::size_t drained = 0;
  while (!ec && drained < max_bytes) {
    auto [read_error, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
    ec = read_error;
    drained += n;
  }
  close();
}

std::expected<tcp::acceptor, std::string> open_acceptor(const asio::any_io_executor& executor,
                                                        const tcp::endpoint& endpoint) {
  const int fd =
      open_socket(endpoint.protocol().family(), SOCK_STREAM, endpoint.protocol().protocol());
  if (fd < 0) return std::unexpected(error_code(errno, boost::system::system_category()).message());
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

std::shared_ptr<Server> Server::make(tcp::acceptor acceptor, ServerPolicy policy, Handler handler) {
  return std::shared_ptr<Server>(new Server(std::move(acceptor), policy, std::move(handler)));
}

Server::Server(tcp::acceptor acceptor, ServerPolicy policy, Handler handler)
    : acceptor_(std::move(acceptor)), policy_(policy), handler_(std::move(handler)) {
  error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
  // accept4 below must never block the executor.
  acceptor_.non_blocking(true, ec);
}

void Server::start() {
  ++running_;
  try {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(),
                   [self = shared_from_this()](std::exception_ptr) {
                     --self->running_;
                     self->maybe_done();
                   });
  } catch (...) {
    // No loop could be made: the server serves nothing, and its stop completes at once.
    --running_;
  }
}

void Server::stop(std::function<void()> done) {
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
    self->stopping_ = true;
    self->done_ = std::move(done);
    error_code ignored;
    self->acceptor_.close(ignored);
    // close() takes each off the list. The slot is held meanwhile: its coroutine may end inside.
    while (!self->connections_.empty()) {
      const std::shared_ptr<Slot> slot = self->connections_.front();
      self->close(*slot);
    }
    self->maybe_done();
  });
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor_.get_executor());
  while (acceptor_.is_open() && !stopping_) {
    bool failed = false;
    try {
      co_await accept_one(backoff);
    } catch (...) {
      // Out of memory for one connection, most likely: it is lost, the port is not.
      failed = true;
    }
    if (failed && acceptor_.is_open() && !stopping_) {
      backoff.expires_after(policy_.accept_backoff);
      co_await backoff.async_wait(kTuple);
    }
  }
}

asio::awaitable<void> Server::accept_one(asio::steady_timer& backoff) {
  auto [wait_error] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kTuple);
  if (!acceptor_.is_open() || stopping_) co_return;
  if (wait_error) {
    backoff.expires_after(policy_.accept_backoff);
    co_await backoff.async_wait(kTuple);
    co_return;
  }
  // Accepted here rather than through Asio, so the descriptor is close-on-exec from its first
  // moment and never reaches a process the shell starts meanwhile.
  const int fd =
      ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (is_passing(error)) co_return;
    backoff.expires_after(policy_.accept_backoff);
    // A shortage passes when connections end; anything else is waited out the same way.
    if (is_shortage(error) || !is_passing(error)) co_await backoff.async_wait(kTuple);
    co_return;
  }
  tcp::socket socket(acceptor_.get_executor());
  error_code ec;
  socket.assign(acceptor_.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec || !make_room(peer.address())) co_return;  // the socket closes here
  serve(std::move(socket), peer);
}

bool Server::make_room(const asio::ip::address& address) {
  const bool full = connections_.size() >= policy_.max_connections;
  const auto counted = per_address_.find(address);
  const bool address_full =
      counted != per_address_.end() && counted->second >= policy_.max_per_address;
  if (!full && !address_full) return true;
  const auto now = Clock::now();
  std::vector<SlotFacts> facts;
  std::vector<Slot*> slots;
  facts.reserve(connections_.size());
  slots.reserve(connections_.size());
  for (const auto& slot : connections_) {
    Connection& c = *slot->connection;
    c.look_at_progress(now);
    const auto holds = per_address_.find(c.peer().address());
    facts.push_back({.refused = c.refused(),
                     .shown = c.shown(),
                     .address_holds = holds == per_address_.end() ? 1 : holds->second,
                     .newcomers_address = c.peer().address() == address,
                     .moving = c.moving(),
                     .accepted_at = c.accepted_at()});
    slots.push_back(slot.get());
  }
  // A cap per address below the server's means peers come from many addresses; a loopback-only
  // server, where every peer shares one, sets the two equal.
  const RoomRules rules{.kept_from = policy_.kept_from,
                        .many_addresses = policy_.max_per_address < policy_.max_connections,
                        .only_newcomers_address = address_full};
  const auto victim = choose_victim(facts, rules);
  if (!victim) return false;
  close(*slots[*victim]);
  return true;
}

void Server::serve(tcp::socket socket, const tcp::endpoint& peer) {
  auto slot = std::make_shared<Slot>();
  slot->connection = std::make_shared<Connection>(std::move(socket), peer, policy_);
  // Counted only once both places are had, so a failure here leaves nothing half listed.
  std::size_t& from_address = per_address_[peer.address()];
  slot->place = connections_.insert(connections_.end(), slot);
  ++from_address;
  slot->listed = true;
  ++running_;
  try {
    asio::co_spawn(acceptor_.get_executor(), handler_(*slot->connection),
                   asio::bind_cancellation_slot(
                       slot->cancel.slot(), [self = shared_from_this(), slot](std::exception_ptr) {
                         // A handler's failure ends its connection only.
                         self->ended(*slot);
                       }));
  } catch (...) {
    // The handler failed before its coroutine began (or the coroutine could not be made): the
    // connection ends here, as if it had ended at once.
    ended(*slot);
  }
}

void Server::ended(Slot& slot) {
  unlist(slot);
  try {
    slot.connection->close();
  } catch (...) {
    // A new owner's close that failed: the socket goes with the connection.
  }
  --running_;
  maybe_done();
}

void Server::unlist(Slot& slot) {
  if (!slot.listed) return;
  slot.listed = false;
  const auto counted = per_address_.find(slot.connection->peer().address());
  if (counted != per_address_.end() && --counted->second == 0) per_address_.erase(counted);
  connections_.erase(slot.place);
}

void Server::close(Slot& slot) {
  unlist(slot);
  try {
    slot.connection->close();
  } catch (...) {
    // A new owner's close that failed: the cancellation below still ends the coroutine.
  }
  // Ends a wait the connection's own socket does not stand behind (a timer, a budget).
  slot.cancel.emit(asio::cancellation_type::terminal);
}

void Server::maybe_done() {
  if (!stopping_ || running_ != 0 || !done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  try {
    done();
  } catch (...) {
    // The owner's completion is its own; the executor's loop goes on.
  }
}

}  // namespace net
