#include "live/net/lan_listener.h"

#include <pthread.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "live/net/lan_files.h"
#include "live/net/peer_outbound.h"
#include "live/net/replay_stream.h"
#include "live/net/request_head.h"
#include "net/write_deadline.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using LanWebSocket = websocket::stream<ReplayStream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kFileReaderName = "qm-lan-read";

// The connections of one listener that are still open.
struct ConnectionCount {
  std::size_t open = 0;
};

class CountedConnection {
 public:
  explicit CountedConnection(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {
    ++count_->open;
  }
  CountedConnection(CountedConnection&& other) noexcept = default;
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  ~CountedConnection() {
    if (count_) --count_->open;
  }

 private:
  std::shared_ptr<ConnectionCount> count_;
};

// Runs a file read on `blocking`, or on a short thread of its own (named apart from the server's
// thread, whose name it would otherwise inherit). False when no thread could be had.
bool run_blocking(const asio::any_io_executor& blocking, std::function<void()> job) {
  if (blocking) {
    asio::post(blocking, std::move(job));
    return true;
  }
  try {
    std::thread([job = std::move(job)] {
      pthread_setname_np(pthread_self(), kFileReaderName);
      job();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool is_resource_shortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == error_code(ENFILE, boost::system::system_category());
}

// Reads one request head: each read within the read limit, all of it before the total deadline.
asio::awaitable<std::optional<RequestHead>> read_request_head(tcp::socket& socket,
                                                              const LanOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  const auto total_deadline = Clock::now() + options.head_total_limit;
  asio::steady_timer timer(socket.get_executor());
  std::array<char, kHeadReadChunk> scratch;
  HeadReader reader;
  for (;;) {
    timer.expires_at(std::min(Clock::now() + options.head_read_limit, total_deadline));
    auto outcome = co_await (socket.async_read_some(asio::buffer(scratch), kTuple) ||
                             timer.async_wait(kTuple));
    if (outcome.index() != 0) co_return std::nullopt;
    const auto [ec, n] = std::get<0>(outcome);
    if (ec || n == 0) co_return std::nullopt;
    switch (reader.append(std::string_view(scratch.data(), n))) {
      case HeadReader::Progress::need_more:
        continue;
      case HeadReader::Progress::too_large:
        co_return std::nullopt;
      case HeadReader::Progress::complete:
        break;
    }
    auto head = parse_request_head(reader.head());
    if (!head) co_return std::nullopt;
    head->head_length = reader.head_length_with_blank_line();
    head->raw = reader.take_buffer();
    co_return head;
  }
}

// The file server's answer, computed on a file reader so the server's loop never waits on the
// disk. The reader hands the answer back only through the server's runtime, which refuses it once
// the server has ended, so a late answer never touches a runtime that is gone.
asio::awaitable<void> serve_lan_file(const RequestHead& head, tcp::socket& socket,
                                     const ServerHandle& handle, const LanOptions& options) {
  struct Pending {
    std::optional<LanAnswer> answer;
    asio::steady_timer* wake = nullptr;
  };
  asio::steady_timer wake(socket.get_executor(), Clock::time_point::max());
  auto pending = std::make_shared<Pending>();
  pending->wake = &wake;
  const bool started = run_blocking(
      options.blocking, [weak = std::weak_ptr<Pending>(pending), root = handle.root,
                         runtime = handle.runtime, method = head.method, path = head.path] {
        std::optional<LanAnswer> answer;
        try {
          answer = answer_lan_request(method, path, *root);
        } catch (...) {
          // No answer: the connection answers 500.
        }
        runtime.post([weak, answer = std::move(answer)](asio::any_io_executor) mutable {
          if (auto p = weak.lock()) {
            p->answer = std::move(answer);
            p->wake->cancel();
          }
        });
      });
  if (started) co_await wake.async_wait(kTuple);
  pending->wake = nullptr;
  LanAnswer answer =
      pending->answer ? std::move(*pending->answer)
                      : LanAnswer{lan_response_head(kStatusServerError, kEmptyAnswerType, 0), {}};
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer.head), kTuple); ec) {
    co_return;
  }
  if (!answer.body.empty()) co_await asio::async_write(socket, asio::buffer(answer.body), kTuple);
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

asio::awaitable<void> serve_live_socket(RequestHead head, tcp::socket socket,
                                        const tcp::endpoint& peer, const ServerHandle& handle,
                                        const LanOptions& options) {
  // The head was read with the port's own limits; Beast sees exactly those bytes.
  beast::http::request_parser<beast::http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes + kHeadReadChunk));
  parser.eager(true);
  error_code parse_error;
  parser.put(asio::buffer(head.raw.data(), head.head_length), parse_error);
  if (parse_error || !parser.is_header_done()) co_return;

  const auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<LanWebSocket>(std::move(socket), head.raw.substr(head.head_length));
  ws->read_message_max(ws_message_limit(peer.address()));
  ws->write_buffer_bytes(kWsWriteBuffer);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.handshake_limit;
  limits.idle_timeout = options.idle_limit;
  limits.keep_alive_pings = true;
  ws->set_option(limits);
  if (auto [ec] = co_await ws->async_accept(parser.get(), kTuple); ec) co_return;

  const ConnectionId id = handle.new_connection_id();
  auto outbound = make_peer_outbound(executor, options.outbound.max_bytes);
  handle.commands.send(command::Open{std::move(outbound.sink), std::string(kViaLan), id, false});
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

asio::awaitable<void> serve_lan_connection(tcp::socket socket, tcp::endpoint peer,
                                           ServerHandle handle, LanOptions options) {
  if (error_code ec; socket.set_option(tcp::no_delay(true), ec)) co_return;
  auto head = co_await read_request_head(socket, options);
  if (!head) co_return;
  if (is_live_upgrade(*head)) {
    co_await serve_live_socket(std::move(*head), std::move(socket), peer, handle, options);
  } else {
    co_await serve_lan_file(*head, socket, handle, options);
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
  const auto executor = co_await asio::this_coro::executor;
  auto count = std::make_shared<ConnectionCount>();
  asio::steady_timer backoff(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      if (is_resource_shortage(ec)) {
        // Accepting again at once would spin while the system has nothing to give.
        backoff.expires_after(options.accept_backoff);
        co_await backoff.async_wait(kTuple);
      }
      continue;
    }
    if (count->open >= options.max_connections) continue;  // the socket closes here
    error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    if (peer_error) continue;
    asio::co_spawn(
        executor,
        [](tcp::socket s, tcp::endpoint p, ServerHandle h, LanOptions o,
           CountedConnection) -> asio::awaitable<void> {
          co_await serve_lan_connection(std::move(s), p, std::move(h), std::move(o));
        }(std::move(socket), peer, handle, options, CountedConnection(count)),
        [](std::exception_ptr) {
          // A connection's failure ends that connection only.
        });
  }
}

LanAcceptor lan_acceptor(LanOptions options) {
  return [options](tcp::acceptor acceptor, ServerHandle handle) {
    return accept_lan_connections(std::move(acceptor), std::move(handle), options);
  };
}

}  // namespace live::net
