#pragma once

// A TCP socket with bytes already read from it put back in front: reads yield those bytes first,
// then the socket's. The LAN port reads a request head (through the server skeleton) before it
// knows the connection is a WebSocket; the frames that arrived behind the head must still reach
// the WebSocket reader.

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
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
    if (refused_echo_ && boost::asio::buffer_size(buffers) == kCloseFrameBytes) {
      std::array<unsigned char, kCloseFrameBytes> frame{};
      boost::asio::buffer_copy(boost::asio::buffer(frame), buffers);
      if (frame == *refused_echo_) {
        refused_echo_.reset();
        // Same length as the echo it stands for, so the WebSocket layer sees its frame written.
        return boost::asio::async_write(socket_, boost::asio::buffer(kProtocolErrorClose),
                                        std::forward<Handler>(handler));
      }
    }
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The WebSocket layer echoes a peer's close code as long as it is not one it knows to be
  // reserved; for a code the protocol does not define at all, the echo it is about to write is
  // replaced by a close with a protocol error (1002), as failing the connection requires.
  void refuse_close_echo(std::uint16_t code) {
    refused_echo_ = std::array<unsigned char, kCloseFrameBytes>{
        0x88, 0x02, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF)};
  }

 private:
  static constexpr std::size_t kCloseFrameBytes = 4;  // a server's close frame with a code only
  static constexpr std::array<unsigned char, kCloseFrameBytes> kProtocolErrorClose{0x88, 0x02, 0x03,
                                                                                   0xEA};

  socket_type socket_;
  std::string replay_;
  std::size_t offset_ = 0;
  std::optional<std::array<unsigned char, kCloseFrameBytes>> refused_echo_;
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
