#include "net/server.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
      accepted_at_(Clock::now()) {
  error_code ignored;
  // Small answers go out at once rather than waiting for the peer's acknowledgement.
  stream_.socket().set_option(tcp::no_delay(true), ignored);
}

beast::tcp_stream Connection::take_stream(std::function<void()> close) {
  closer_ = std::move(close);
  return std::move(stream_);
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
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          endpoint.protocol().protocol());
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
  asio::co_spawn(acceptor_.get_executor(), accept_loop(),
                 [self = shared_from_this()](std::exception_ptr) {
                   --self->running_;
                   self->maybe_done();
                 });
}

void Server::stop(std::function<void()> done) {
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
    self->stopping_ = true;
    self->done_ = std::move(done);
    error_code ignored;
    self->acceptor_.close(ignored);
    // close() takes each off the list, so walk a copy.
    const auto open = self->connections_;
    for (const auto& slot : open) self->close(*slot);
    self->maybe_done();
  });
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor_.get_executor());
  while (acceptor_.is_open() && !stopping_) {
    auto [wait_error] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kTuple);
    if (!acceptor_.is_open() || stopping_) break;
    if (wait_error) {
      backoff.expires_after(policy_.accept_backoff);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    // Accepted here rather than through Asio, so the descriptor is close-on-exec from its first
    // moment and never reaches a process the shell starts meanwhile.
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (is_passing(error)) continue;
      backoff.expires_after(policy_.accept_backoff);
      // A shortage passes when connections end; anything else is waited out the same way.
      if (is_shortage(error) || !is_passing(error)) co_await backoff.async_wait(kTuple);
      continue;
    }
    tcp::socket socket(acceptor_.get_executor());
    error_code ec;
    socket.assign(acceptor_.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || !make_room(peer.address())) continue;  // the socket closes here
    serve(std::move(socket), peer);
  }
}

bool Server::make_room(const asio::ip::address& address) {
  const bool full = connections_.size() >= policy_.max_connections;
  const auto counted = per_address_.find(address);
  const bool address_full =
      counted != per_address_.end() && counted->second >= policy_.max_per_address;
  if (!full && !address_full) return true;
  Slot* victim = nullptr;
  for (const auto& slot : connections_) {
    const Connection& c = *slot->connection;
    if (c.shown() >= policy_.kept_from) continue;
    if (address_full && c.peer().address() != address) continue;
    if (!victim || std::tuple(c.shown(), c.accepted_at()) <
                       std::tuple(victim->connection->shown(), victim->connection->accepted_at()))
      victim = slot.get();
  }
  if (!victim) return false;
  close(*victim);
  return true;
}

void Server::serve(tcp::socket socket, const tcp::endpoint& peer) {
  auto slot = std::make_shared<Slot>();
  slot->connection = std::make_shared<Connection>(std::move(socket), peer, policy_);
  slot->place = connections_.insert(connections_.end(), slot);
  slot->listed = true;
  ++per_address_[peer.address()];
  ++running_;
  asio::co_spawn(acceptor_.get_executor(), handler_(*slot->connection),
                 asio::bind_cancellation_slot(
                     slot->cancel.slot(), [self = shared_from_this(), slot](std::exception_ptr) {
                       // A handler's failure ends its connection only.
                       self->unlist(*slot);
                       slot->connection->close();
                       --self->running_;
                       self->maybe_done();
                     }));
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
  slot.connection->close();
  // Ends a wait the connection's own socket does not stand behind (a timer, a budget).
  slot.cancel.emit(asio::cancellation_type::terminal);
}

void Server::maybe_done() {
  if (!stopping_ || running_ != 0 || !done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  done();
}

}  // namespace net
