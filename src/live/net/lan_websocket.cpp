#include "live/net/lan_websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "live/net/frame_credit.h"
#include "live/net/lan_files.h"
#include "live/net/lan_ws_writer.h"
#include "live/net/peer_outbound.h"
#include "live/net/upgrade_checks.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Detached tasks of a connection end quietly: an exception that left one would end the session's
// thread.
constexpr auto kSwallow = [](const std::exception_ptr&) {};

// A refused upgrade: the file server's head with no body, and the connection ends.
asio::awaitable<void> refuse_upgrade(beast::tcp_stream& stream, std::string_view status,
                                     const LanOptions& options) {
  const std::string answer = lan_response_head(status, kEmptyAnswerType, 0);
  stream.expires_after(options.handshake_limit);
  co_await asio::async_write(stream, asio::buffer(answer), kTuple);
}

// What the session's welcome reaches once the peer is let in: the connection, while it is served.
struct LiveLink {
  ::net::Connection* connection = nullptr;
  std::weak_ptr<LanWebSocket> ws;
};

}  // namespace

std::size_t ws_message_limit(const asio::ip::address& address) {
  const bool loopback = (address.is_v4() && address.to_v4().to_bytes()[0] == 127) ||
                        (address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback());
  return loopback ? kLoopbackMessageLimit : kLanMessageLimit;
}

asio::awaitable<void> serve_live_socket(::net::Connection& connection, const RequestHeader& request,
                                        const SessionThreadHandle& handle,
                                        const LanOptions& options) {
  if (!has_one_valid_key(request)) {
    connection.refuse();
    co_await refuse_upgrade(connection.stream(), kStatusBadRequest, options);
    co_return;
  }
  if (!origin_allowed(request)) {
    connection.refuse();
    co_await refuse_upgrade(connection.stream(), kStatusForbidden, options);
    co_return;
  }

  // The frames that came behind the head go to the WebSocket first.
  const auto rest = connection.buffer().cdata();
  std::string replay(static_cast<const char*>(rest.data()), rest.size());
  connection.buffer().clear();
  auto link = std::make_shared<LiveLink>(LiveLink{&connection, {}});
  beast::tcp_stream taken = connection.take_stream([weak = std::weak_ptr<LiveLink>(link)] {
    // A stop or the room for another peer ends the socket; the reader then ends as on a close.
    if (auto l = weak.lock()) {
      if (auto ws = l->ws.lock()) {
        error_code ignored;
        ws->next_layer().next_layer().close(ignored);
      }
    }
  });
  taken.expires_never();
  const auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<LanWebSocket>(taken.release_socket(), std::move(replay));
  link->ws = ws;
  // Until the session lets the peer in, it may send no more than any peer on the network.
  ws->read_message_max(kLanMessageLimit);
  ws->control_callback([raw = ws.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close && !is_defined_close_code(raw->reason().code)) {
      raw->next_layer().refuse_close_echo(raw->reason().code);
    }
  });
  ws->write_buffer_bytes(kWsWriteBuffer);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.handshake_limit;
  limits.idle_timeout = options.idle_limit;
  limits.keep_alive_pings = true;
  ws->set_option(limits);
  if (auto [ec] = co_await ws->async_accept(request, kTuple); ec) co_return;

  const ConnectionId id = handle.new_connection_id();
  auto outbound = make_peer_outbound(executor, options.outbound.max_bytes);
  auto credit = FrameCredit::create(executor, kUnadmittedCredit);
  handle.commands.send(command::Open{
      std::move(outbound.sink), std::string(kViaLan), id, false,
      [weak = std::weak_ptr<LiveLink>(link), credit = std::weak_ptr<FrameCredit>(credit),
       limit = ws_message_limit(connection.peer().address())] {
        // Runs on this thread between reads: the next frame is measured against it. A member is
        // never closed to make room for others.
        if (auto l = weak.lock()) {
          l->connection->show(::net::Shown::admitted);
          if (auto ws = l->ws.lock()) ws->read_message_max(limit);
        }
        if (auto c = credit.lock()) c->set_limits(kMemberCredit);
      }});
  // A failure in either (an allocation) ends that task alone; the reader below ends the rest.
  asio::co_spawn(executor, ws_send_loop(ws, outbound.queue, options.outbound), kSwallow);
  asio::co_spawn(executor, ::net::drop_on_overflow(outbound.queue, [ws] { drop_peer(*ws); }),
                 kSwallow);

  beast::flat_buffer buffer;
  for (;;) {
    // Nothing more is read while this peer's share waits for the loop: the peer's own sends then
    // wait in TCP, and nobody else's.
    co_await credit->room();
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    if (ec) break;
    if (!ws->got_binary()) continue;
    const auto data = buffer.cdata();
    const auto* first = static_cast<const std::uint8_t*>(data.data());
    if (!handle.commands.send(
            command::Frame{Bytes(first, first + data.size()), id, credit->take(data.size())})) {
      break;
    }
  }
  handle.commands.send(command::Close{id});
  // Stops the writer: its queue wakes ended, a write in flight fails on the closed socket.
  outbound.queue->abandon();
  error_code ignored;
  ws->next_layer().next_layer().close(ignored);
}

}  // namespace live::net
