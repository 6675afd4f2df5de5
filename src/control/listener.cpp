/*
 * Owns a loopback listening socket and an eventfd that wakes the thread waiting on it. bind sets
 * up both or returns the reason; next polls them together and passes ownership of each accepted
 * descriptor to its caller until stop writes to the eventfd. The eventfd is not read back, so it
 * stays readable and later calls to next end at once too.
 */
#include "control/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace control {

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<std::unique_ptr<Listener>, std::string> Listener::bind(std::uint16_t port) {
  std::unique_ptr<Listener> listener(new Listener());
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1", ec), port);
  if (ec) return std::unexpected(ec.message());
  auto& acceptor = listener->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restart bind the port while old connections linger; never SO_REUSEPORT,
  // which would let another process listen on the same port and take token-bearing connections.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A connection can vanish between poll and accept; a blocking accept would then hang where stop
  // cannot wake it.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  // Read back from the socket, because with port 0 the system picks the number.
  listener->port_ = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  listener->stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener->stop_fd_) return std::unexpected("eventfd failed");
  return listener;
}

std::optional<util::UniqueFd> Listener::next() {
  pollfd fds[2] = {{acceptor_.native_handle(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Tested before the socket, so a connection already queued is not accepted after a stop.
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return std::nullopt;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return util::UniqueFd(fd);
    switch (errno) {
      // These concern one attempt or one connection, not the listening socket, so waiting goes on.
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for now: waiting beats spinning on a ready socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      default:
        return std::nullopt;
    }
  }
}

void Listener::stop() {
  // Set before the write, so a thread woken by the eventfd already sees stopped() as true.
  stopped_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_fd_.get(), &one, sizeof one);
}

}  // namespace control
