#pragma once

// A TCP socket with bytes already read from it put back in front: reads yield those bytes first,
// then the socket's. The LAN listener reads a request head itself (with its own limits) before it
// knows the connection is a WebSocket; the frames that arrived behind the head must still reach
// the WebSocket reader.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace live::net {

class ReplayStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  ReplayStream(socket_type socket, std::string replay)
      : socket_(std::move(socket)), replay_(std::move(replay)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (offset_ < replay_.size()) {
      return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
          [this](auto completion, const MutableBuffers& into) {
            const std::size_t n =
                boost::asio::buffer_copy(into, boost::asio::buffer(replay_) + offset_);
            offset_ += n;
            const auto executor = boost::asio::get_associated_executor(completion, get_executor());
            boost::asio::post(executor, [completion = std::move(completion), n]() mutable {
              std::move(completion)(boost::system::error_code{}, n);
            });
          },
          handler, buffers);
    }
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  socket_type socket_;
  std::string replay_;
  std::size_t offset_ = 0;
};

// The WebSocket's closing steps act on the socket underneath.
inline void teardown(boost::beast::role_type role, ReplayStream& stream,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, ReplayStream& stream, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                          std::forward<Handler>(handler));
}

}  // namespace live::net
