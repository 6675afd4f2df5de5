#pragma once

// A TCP socket with bytes already read from it put back in front: reads yield those bytes first,
// then the socket's. The LAN port reads a request head (through the server skeleton) before it
// knows the connection is a WebSocket; the frames that arrived behind the head must still reach
// the WebSocket reader.
//
// Writes go out whole and one at a time, in the order asked: the WebSocket layer's own frames
// (pongs, pings, closes) and the writer's batches of messages (`async_write_whole`), which the
// writer frames itself so that many messages go out in one write. A frame is never cut by another.

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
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
      : socket_(std::move(socket)),
        replay_(std::move(replay)),
        turns_(std::make_shared<WriteTurns>(socket_.get_executor())) {}
  ReplayStream(const ReplayStream&) = delete;
  ReplayStream& operator=(const ReplayStream&) = delete;
  // Writes still waiting for their turn end with `operation_aborted`.
  ~ReplayStream() { turns_->end(); }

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

  // The WebSocket layer's writes: each whole, in its turn, so that nothing can come between the
  // pieces of its frame.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (refused_echo_ && boost::asio::buffer_size(buffers) == kCloseFrameBytes) {
      std::array<unsigned char, kCloseFrameBytes> frame{};
      boost::asio::buffer_copy(boost::asio::buffer(frame), buffers);
      if (frame == *refused_echo_) {
        refused_echo_.reset();
        // Same length as the echo it stands for, so the WebSocket layer sees its frame written.
        return async_write_whole(boost::asio::buffer(kProtocolErrorClose),
                                 std::forward<Handler>(handler));
      }
    }
    return async_write_whole(buffers, std::forward<Handler>(handler));
  }

  // Writes all of `buffers` after every write asked for before on this stream and before every
  // one asked for later. The bytes must be whole WebSocket frames, and no data frame may be asked
  // for once the WebSocket layer has begun to close.
  template <class ConstBuffers, class Token>
  auto async_write_whole(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WholeWrite<ConstBuffers>{this, turns_, buffers}, token, socket_);
  }

  // The WebSocket layer echoes a peer's close code as long as it is not one it knows to be
  // reserved; for a code the protocol does not define at all, the echo it is about to write is
  // replaced by a close with a protocol error (1002), as failing the connection requires.
  void refuse_close_echo(std::uint16_t code) {
    refused_echo_ = std::array<unsigned char, kCloseFrameBytes>{
        0x88, 0x02, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF)};
  }

 private:
  // Whose turn it is to write. Writes that find the socket busy wait on the gate, which never
  // expires: the write before hands its turn to the oldest waiter by cancelling its wait.
  struct WriteTurns {
    explicit WriteTurns(const executor_type& executor)
        : gate(executor, boost::asio::steady_timer::time_point::max()) {}
    void pass_on() {
      if (gate.cancel_one() == 0) busy = false;
    }
    void end() {
      ended = true;
      gate.cancel();
    }
    boost::asio::steady_timer gate;
    bool busy = false;
    bool ended = false;  // the stream is gone: waiters give up without touching it
  };

  template <class ConstBuffers>
  struct WholeWrite {
    ReplayStream* stream;  // only while the turns have not ended
    std::shared_ptr<WriteTurns> turns;
    ConstBuffers buffers;
    enum class Step { start, waited, written } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (turns->busy) {
            step = Step::waited;
            turns->gate.async_wait(std::move(self));
            return;
          }
          turns->busy = true;
          break;
        case Step::waited:
          // The turn was handed over (busy stays set for this write), or the stream has gone.
          if (turns->ended) {
            self.complete(boost::asio::error::operation_aborted, 0);
            return;
          }
          break;
        case Step::written:
          turns->pass_on();
          self.complete(ec, n);
          return;
      }
      step = Step::written;
      boost::asio::async_write(stream->socket_, buffers, std::move(self));
    }
  };

  static constexpr std::size_t kCloseFrameBytes = 4;  // a server's close frame with a code only
  static constexpr std::array<unsigned char, kCloseFrameBytes> kProtocolErrorClose{0x88, 0x02, 0x03,
                                                                                   0xEA};

  socket_type socket_;
  std::string replay_;
  std::size_t offset_ = 0;
  std::optional<std::array<unsigned char, kCloseFrameBytes>> refused_echo_;
  std::shared_ptr<WriteTurns> turns_;  // shared with the writes in flight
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
