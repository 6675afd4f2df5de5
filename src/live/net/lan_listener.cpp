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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "live/net/lan_files.h"
#include "live/net/outbound_pipe.h"
#include "live/net/replay_stream.h"
#include "live/net/request_head.h"
#include "live/net/upgrade_checks.h"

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

// The connections of one listener that are still open, in all and per peer address.
struct ConnectionCount {
  std::size_t open = 0;
  std::unordered_map<asio::ip::address, std::size_t> by_address;
};

class CountedConnection {
 public:
  CountedConnection(std::shared_ptr<ConnectionCount> count, asio::ip::address address)
      : count_(std::move(count)), address_(std::move(address)) {
    ++count_->open;
    ++count_->by_address[address_];
  }
  CountedConnection(CountedConnection&& other) noexcept = default;
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  ~CountedConnection() {
    if (!count_) return;
    --count_->open;
    if (const auto found = count_->by_address.find(address_);
        found != count_->by_address.end() && --found->second == 0) {
      count_->by_address.erase(found);
    }
  }

 private:
  std::shared_ptr<ConnectionCount> count_;
  asio::ip::address address_;
};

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

// The file server's answer: worked out on a file reader, so the server's loop never waits on the
// disk, then sent piece by piece from the opened file, the whole within the answer's time limit.
asio::awaitable<void> serve_lan_file(const RequestHead& head, tcp::socket socket,
                                     const ServerHandle& handle, const LanOptions& options) {
  beast::tcp_stream stream(std::move(socket));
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
asio::awaitable<void> refuse_upgrade(tcp::socket& socket, std::string_view status) {
  const std::string answer = lan_response_head(status, kEmptyAnswerType, 0);
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(10));
  co_await asio::async_write(stream, asio::buffer(answer), kTuple);
}

// The writer of one live connection: each item the server queues, in order.
asio::awaitable<void> ws_send_loop(std::shared_ptr<LanWebSocket> ws,
                                   std::shared_ptr<OutboundChannel> queue) {
  for (;;) {
    auto [ec, item] = co_await queue->async_receive(kTuple);
    if (ec) co_return;  // the server forgot the connection: no close frame
    if (auto* data = std::get_if<outbound::Data>(&item)) {
      ws->binary(true);
      auto [write_error, n] =
          co_await ws->async_write(asio::buffer(data->bytes.data(), data->bytes.size()), kTuple);
      if (write_error) co_return;
      continue;
    }
    // The reason stays on this side: the peer sees a close without code or reason.
    co_await ws->async_close(websocket::close_code::none, kTuple);
    co_return;
  }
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
  const auto& request = parser.get();
  if (!has_one_valid_key(request)) {
    co_await refuse_upgrade(socket, kStatusBadRequest);
    co_return;
  }
  if (!origin_allowed(request)) {
    co_await refuse_upgrade(socket, kStatusForbidden);
    co_return;
  }

  const auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<LanWebSocket>(std::move(socket), head.raw.substr(head.head_length));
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
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  if (auto [ec] = co_await ws->async_accept(parser.get(), kTuple); ec) co_return;

  const ConnectionId id = handle.new_connection_id();
  auto pipe = make_outbound_pipe(executor);
  handle.commands.send(command::Open{
      std::move(pipe.sink), std::string(kViaLan), id, false,
      [weak = std::weak_ptr<LanWebSocket>(ws), limit = ws_message_limit(peer.address())] {
        // Runs on this thread between reads: the next frame is measured against it.
        if (auto live = weak.lock()) live->read_message_max(limit);
      }});
  asio::co_spawn(executor, ws_send_loop(ws, pipe.channel), asio::detached);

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
  pipe.channel->close();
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
    co_await serve_lan_file(*head, std::move(socket), handle, options);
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
  if (!options.readers) options.readers = std::make_shared<asio::thread_pool>(kLanReaderThreads);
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
    if (const auto found = count->by_address.find(peer.address());
        found != count->by_address.end() && found->second >= options.max_per_address) {
      continue;
    }
    asio::co_spawn(
        executor,
        [](tcp::socket s, tcp::endpoint p, ServerHandle h, LanOptions o,
           CountedConnection) -> asio::awaitable<void> {
          co_await serve_lan_connection(std::move(s), p, std::move(h), std::move(o));
        }(std::move(socket), peer, handle, options, CountedConnection(count, peer.address())),
        [](std::exception_ptr) {
          // A connection's failure ends that connection only.
        });
  }
}

LanAcceptor lan_acceptor(LanOptions options) {
  if (!options.readers) options.readers = std::make_shared<asio::thread_pool>(kLanReaderThreads);
  return [options](tcp::acceptor acceptor, ServerHandle handle) {
    return accept_lan_connections(std::move(acceptor), std::move(handle), options);
  };
}

}  // namespace live::net
