#include "live/net/lan_listener.h"

#include <pthread.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "live/net/lan_files.h"
#include "live/net/peer_outbound.h"
#include "live/net/replay_stream.h"
#include "live/net/request_head.h"
#include "live/net/upgrade_checks.h"
#include "net/server.h"
#include "net/write_deadline.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using LanWebSocket = websocket::stream<ReplayStream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kFileReaderName = "qm-lan-read";

// Runs `job` on the file server's readers and gives back its result through the server's runtime,
// which refuses it once the server has ended, so a late result never touches a runtime that is
// gone. None when the job failed.
template <typename T>
asio::awaitable<std::optional<T>> on_readers(const LanOptions& options, const ServerHandle& handle,
                                             std::function<T()> job) {
  struct Pending {
    std::optional<T> result;
    asio::steady_timer* wake = nullptr;
  };
  asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
  auto pending = std::make_shared<Pending>();
  pending->wake = &wake;
  asio::post(*options.readers, [weak = std::weak_ptr<Pending>(pending), runtime = handle.runtime,
                                job = std::move(job)] {
    pthread_setname_np(pthread_self(), kFileReaderName);
    std::optional<T> result;
    try {
      result = job();
    } catch (...) {
      // No result: the caller answers as for a failed read.
    }
    runtime.post([weak, result = std::move(result)](asio::any_io_executor) mutable {
      if (auto p = weak.lock()) {
        p->result = std::move(result);
        if (p->wake) p->wake->cancel();
      }
    });
  });
  co_await wake.async_wait(kTuple);
  pending->wake = nullptr;
  co_return std::move(pending->result);
}

// Reads one request head with Beast's parser: each read within the read limit, all of it before
// the total deadline, and no more than the head limit buffered without the head's end. What came
// after the head stays in the connection's buffer.
asio::awaitable<std::optional<RequestHead>> read_request_head(
    ::net::Connection& connection, http::request_parser<http::empty_body>& parser,
    const LanOptions& options) {
  parser.header_limit(kHeadParseLimit);
  auto& stream = connection.stream();
  auto& buffer = connection.buffer();
  const auto total_deadline = Clock::now() + options.head_total_limit;
  while (!parser.is_header_done()) {
    stream.expires_at(std::min(Clock::now() + options.head_read_limit, total_deadline));
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeadReadChunk), kTuple);
    if (ec || n == 0) co_return std::nullopt;
    buffer.commit(n);
    error_code parse_error;
    buffer.consume(parser.put(buffer.data(), parse_error));
    if (parse_error == http::error::need_more) {
      if (buffer.size() > ::net::kMaxHeadBytes) co_return std::nullopt;
      continue;
    }
    if (parse_error) co_return std::nullopt;
  }
  stream.expires_never();
  connection.show(::net::Shown::head);
  co_return classify_request(parser.get());
}

// The file server's answer: worked out on a file reader, so the server's loop never waits on the
// disk, then sent piece by piece from the opened file, the whole within the answer's time limit.
asio::awaitable<void> serve_lan_file(const RequestHead& head, beast::tcp_stream& stream,
                                     const ServerHandle& handle, const LanOptions& options) {
  stream.expires_after(options.answer_limit);
  // Named, not a temporary of the co_await's expression: GCC 12 mishandles such temporaries.
  std::function<std::shared_ptr<LanAnswerStart>()> start =
      [root = handle.root, method = head.method, path = head.path] {
        return std::make_shared<LanAnswerStart>(start_lan_answer(method, path, *root));
      };
  auto started = co_await on_readers(options, handle, std::move(start));
  if (!started) {
    const std::string failed = lan_response_head(kStatusServerError, kEmptyAnswerType, 0);
    co_await asio::async_write(stream, asio::buffer(failed), kTuple);
    co_return;
  }
  const auto answer = std::move(*started);
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer->head), kTuple); ec) {
    co_return;
  }
  if (!answer->body_start.empty()) {
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer->body_start), kTuple);
        ec) {
      co_return;
    }
  }
  while (answer->rest > 0) {
    // The answer is shared with the reader, which owns it only while it reads the next piece.
    std::function<std::string()> next = [answer] { return read_lan_chunk(*answer).value_or(""); };
    auto chunk = co_await on_readers(options, handle, std::move(next));
    // A file that cannot be read on, or ended early, cannot keep the promised length.
    if (!chunk || chunk->empty()) co_return;
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*chunk), kTuple); ec) {
      co_return;
    }
  }
}

// A refused upgrade: the file server's head with no body, and the connection ends.
asio::awaitable<void> refuse_upgrade(beast::tcp_stream& stream, std::string_view status,
                                     const LanOptions& options) {
  const std::string answer = lan_response_head(status, kEmptyAnswerType, 0);
  stream.expires_after(options.handshake_limit);
  co_await asio::async_write(stream, asio::buffer(answer), kTuple);
}

// Ends a peer that no longer takes what it is sent: a reset, so that neither side keeps the unsent
// bytes, and the reader's pending read fails.
void drop_peer(LanWebSocket& ws) {
  error_code ignored;
  auto& socket = ws.next_layer().next_layer();
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// The writer of one live connection: each item the server queues, in order.
asio::awaitable<void> ws_send_loop(std::shared_ptr<LanWebSocket> ws,
                                   std::shared_ptr<PeerQueue> queue, ::net::OutboundLimits limits) {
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

// What the session's welcome reaches once the peer is let in: the connection, while it is served.
struct LiveLink {
  ::net::Connection* connection = nullptr;
  std::weak_ptr<LanWebSocket> ws;
};

asio::awaitable<void> serve_live_socket(::net::Connection& connection,
                                        const http::request<http::empty_body>& request,
                                        const ServerHandle& handle, const LanOptions& options) {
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
  handle.commands.send(command::Open{std::move(outbound.sink), std::string(kViaLan), id, false,
                                     [weak = std::weak_ptr<LiveLink>(link),
                                      limit = ws_message_limit(connection.peer().address())] {
                                       // Runs on this thread between reads: the next frame is
                                       // measured against it. A member is never closed to make room
                                       // for others.
                                       if (auto l = weak.lock()) {
                                         l->connection->show(::net::Shown::admitted);
                                         if (auto ws = l->ws.lock()) ws->read_message_max(limit);
                                       }
                                     }});
  asio::co_spawn(executor, ws_send_loop(ws, outbound.queue, options.outbound), asio::detached);
  asio::co_spawn(executor, ::net::drop_on_overflow(outbound.queue, [ws] { drop_peer(*ws); }),
                 asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    if (ec) break;
    if (!ws->got_binary()) continue;
    const auto data = buffer.cdata();
    const auto* first = static_cast<const std::uint8_t*>(data.data());
    if (!handle.commands.send(command::Frame{Bytes(first, first + data.size()), id})) break;
  }
  handle.commands.send(command::Close{id});
  // Stops the writer: its queue wakes ended, a write in flight fails on the closed socket.
  outbound.queue->abandon();
  error_code ignored;
  ws->next_layer().next_layer().close(ignored);
}

asio::awaitable<void> serve_lan_connection(::net::Connection& connection,
                                           const ServerHandle& handle, const LanOptions& options) {
  http::request_parser<http::empty_body> parser;
  auto head = co_await read_request_head(connection, parser, options);
  if (!head) co_return;
  if (is_live_upgrade(*head)) {
    co_await serve_live_socket(connection, parser.get(), handle, options);
  } else {
    co_await serve_lan_file(*head, connection.stream(), handle, options);
  }
}

}  // namespace

std::size_t ws_message_limit(const asio::ip::address& address) {
  const bool loopback = (address.is_v4() && address.to_v4().to_bytes()[0] == 127) ||
                        (address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback());
  return loopback ? kLoopbackMessageLimit : kLanMessageLimit;
}

asio::awaitable<void> accept_lan_connections(tcp::acceptor acceptor, ServerHandle handle,
                                             LanOptions options) {
  if (!options.readers) options.readers = std::make_shared<asio::thread_pool>(kLanReaderThreads);
  ::net::ServerPolicy policy;
  policy.max_connections = options.max_connections;
  policy.max_per_address = options.max_per_address;
  policy.header_limit = kHeadParseLimit;
  policy.head_time = options.head_total_limit;
  policy.accept_backoff = options.accept_backoff;
  // Anyone on the network can reach the port and there is no token: only the session's members
  // are kept when room is needed.
  policy.kept_from = ::net::Shown::admitted;
  auto shared = std::make_shared<const std::pair<ServerHandle, LanOptions>>(std::move(handle),
                                                                            std::move(options));
  auto server =
      ::net::Server::make(std::move(acceptor), policy, [shared](::net::Connection& connection) {
        return serve_lan_connection(connection, shared->first, shared->second);
      });
  server->start();
  // The server lives as long as this task: the session server's runtime ends both.
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(kTuple);
  server->stop();
}

LanAcceptor lan_acceptor(LanOptions options) {
  // The readers are made when a port first listens, not at start-up: nothing reads files for the
  // network before a session is hosted.
  struct Readers {
    std::once_flag made;
    std::shared_ptr<asio::thread_pool> pool;
  };
  auto readers = std::make_shared<Readers>();
  return [options, readers](tcp::acceptor acceptor, ServerHandle handle) {
    LanOptions lan = options;
    if (!lan.readers) {
      std::call_once(readers->made, [&readers] {
        readers->pool = std::make_shared<asio::thread_pool>(kLanReaderThreads);
      });
      lan.readers = readers->pool;
    }
    return accept_lan_connections(std::move(acceptor), std::move(handle), std::move(lan));
  };
}

}  // namespace live::net
