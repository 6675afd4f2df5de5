#include "live/net/lan_ws_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "live/net/frame_batch.h"
#include "net/write_deadline.h"

namespace live::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void drop_peer(LanWebSocket& ws) {
  error_code ignored;
  auto& socket = ws.next_layer().next_layer();
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

asio::awaitable<void> ws_send_loop(std::shared_ptr<LanWebSocket> ws,
                                   std::shared_ptr<::net::OutboundQueue<Outbound>> queue,
                                   ::net::OutboundLimits limits) {
  const auto drop = [ws] { drop_peer(*ws); };
  FrameBatch frames;
  for (;;) {
    // Whatever has gathered since the last write goes out in one write: a busy session costs a
    // write per member and turn, not per message.
    const auto batch = co_await queue->next_batch();
    // The server forgot the connection (no close frame), or the peer fell too far behind (dropped
    // by its watcher).
    if (batch.empty()) co_return;
    frames.clear();
    bool closing = false;
    for (const Outbound& item : batch) {
      if (const auto* data = std::get_if<outbound::Data>(&item)) {
        frames.add(data->bytes);
      } else {
        closing = true;  // nothing after a close goes out
        break;
      }
    }
    if (!frames.empty()) {
      // No data frame may follow the close frame the WebSocket layer sends when the peer closes.
      if (!ws->is_open()) co_return;
      // Made apart from the co_await: g++ 12 destroys temporaries of a co_await's operand twice.
      const auto buffers = frames.buffers();
      auto write = ::net::write_within(
          limits.write_deadline,
          [&]() -> asio::awaitable<error_code> {
            auto [ec, n] = co_await ws->next_layer().async_write_whole(buffers, kTuple);
            co_return ec;
          },
          drop);
      if (co_await std::move(write)) co_return;
    }
    if (closing) {
      // The reason stays on this side: the peer sees a close without code or reason.
      auto close = ::net::write_within(
          limits.write_deadline,
          [&]() -> asio::awaitable<error_code> {
            auto [ec] = co_await ws->async_close(websocket::close_code::none, kTuple);
            co_return ec;
          },
          drop);
      co_await std::move(close);
      co_return;
    }
  }
}

}  // namespace live::net
