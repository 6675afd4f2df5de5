/*
 * Opens TCP sockets by hand and connects a stream to the first endpoint of a resolved list that
 * accepts. For each endpoint, connect empties the stream's socket, has open_into adopt a
 * descriptor from open_socket, then awaits the connection. The latest error is kept as the answer
 * in case no endpoint accepts.
 */
#include "net/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

int open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

beast::error_code open_into(tcp::socket& socket, const tcp& protocol) {
  const int fd = open_socket(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) return beast::error_code(errno, boost::system::system_category());
  beast::error_code ec;
  socket.assign(protocol, fd, ec);
  // Only a successful assign hands the descriptor to the socket; after a failure it is still ours
  // and would leak.
  if (ec) ::close(fd);
  return ec;
}

asio::awaitable<std::tuple<beast::error_code, tcp::endpoint>> connect(
    beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints) {
  // The answer for an empty list, where the loop never runs.
  beast::error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    beast::error_code ignored;
    // open_into needs a closed socket, and a failed attempt can leave the previous one open.
    stream.socket().close(ignored);
    if (auto opened = open_into(stream.socket(), endpoint.protocol())) {
      last = opened;
      continue;
    }
    // The socket is open already, so the stream connects it as it is.
    auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::tuple{ec, endpoint};
    last = ec;
    // The stream's expiry covers every attempt: once it has passed, none is left.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  beast::error_code ignored;
  stream.socket().close(ignored);
  co_return std::tuple{last, tcp::endpoint()};
}

}  // namespace net
