#include "live/net/lan_ws_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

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
  while (auto item = co_await queue->next()) {
    if (auto* data = std::get_if<outbound::Data>(&*item)) {
      ws->binary(true);
      // Made apart from the co_await: g++ 12 destroys temporaries of a co_await's operand twice.
      auto write = ::net::write_within(
          limits.write_deadline,
          [&]() -> asio::awaitable<error_code> {
            auto [ec, n] = co_await ws->async_write(
                asio::buffer(data->bytes.data(), data->bytes.size()), kTuple);
            co_return ec;
          },
          drop);
      const auto written = co_await std::move(write);
      if (written) co_return;
      continue;
    }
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
  // The server forgot the connection (no close frame), or the peer fell too far behind (dropped
  // by its watcher).
}

}  // namespace live::net
