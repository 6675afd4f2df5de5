#include "live/net/join_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "live/net/address_checks.h"
#include "net/write_deadline.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One ending per connection: whichever half ends first says how, the other half then stops.
struct Ending {
  bool ended = false;
  void finish(const EventSink& events, std::optional<event::Closed> closed) {
    if (ended) return;
    ended = true;
    if (closed) events(std::move(*closed));
  }
};

asio::awaitable<void> pump_from_host(LiveSocket& socket, const EventSink& events, Ending& ending,
                                     ::net::OutboundQueue<Bytes>& outgoing) {
  boost::beast::flat_buffer buffer;
  while (!ending.ended) {
    buffer.clear();
    const error_code ec = co_await socket.read(buffer);
    if (ending.ended) break;
    if (!ec) {
      if (!socket.binary()) continue;
      const auto data = buffer.cdata();
      const auto* first = static_cast<const std::uint8_t*>(data.data());
      if (!events(event::Message{Bytes(first, first + data.size())})) ending.finish(events, {});
      continue;
    }
    if (ec == websocket::error::closed) {
      const auto reason = socket.close_reason();
      const auto code = reason.code == websocket::close_code::none
                            ? kCloseNoCode
                            : static_cast<std::uint16_t>(reason.code);
      ending.finish(events,
                    event::Closed{std::string(reason.reason.data(), reason.reason.size()), code});
    } else if (ec == asio::error::eof) {
      ending.finish(events, event::Closed{std::string(kJoinClosed), kCloseAbnormal});
    } else {
      ending.finish(events, event::Closed{ec.message(), 0});
    }
  }
  // The writer may be waiting for the page's next frame: this wakes it.
  outgoing.abandon();
}

// A host that does not take what it is sent in time: the page hears of it as of a failed write,
// before the socket's abort makes the reading half fail too.
void drop_slow_host(LiveSocket& socket, const EventSink& events, Ending& ending) {
  ending.finish(events, event::Closed{std::string(kJoinClosed), kCloseAbnormal});
  socket.abort();
}

asio::awaitable<void> pump_to_host(LiveSocket& socket, const EventSink& events, Ending& ending,
                                   ::net::OutboundQueue<Bytes>& outgoing,
                                   std::chrono::milliseconds write_deadline) {
  for (;;) {
    auto frame = co_await outgoing.next();
    if (ending.ended) co_return;
    if (!frame && !outgoing.overflowed()) {
      // The page closed the connection: a close frame, no event.
      ending.finish(events, {});
      co_await socket.close();
      socket.abort();
      co_return;
    }
    // A host that falls too far behind fails like one whose socket refuses the write.
    bool failed = !frame;
    if (frame) {
      // Made apart from the co_await: g++ 12 destroys temporaries of a co_await's operand twice.
      auto write = ::net::write_within(
          write_deadline, [&] { return socket.write_binary(*frame); },
          [&] { drop_slow_host(socket, events, ending); });
      const error_code written = co_await std::move(write);
      failed = static_cast<bool>(written);
    }
    if (failed) {
      ending.finish(events, event::Closed{std::string(kJoinClosed), kCloseAbnormal});
      socket.abort();
      co_return;
    }
  }
}

}  // namespace

struct OutgoingSender::End {
  std::shared_ptr<::net::OutboundQueue<Bytes>> channel;
  explicit End(std::shared_ptr<::net::OutboundQueue<Bytes>> c) : channel(std::move(c)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  // Taken after every frame, so none sent before the end is lost.
  ~End() { channel->finish(); }
};

void OutgoingSender::send(Bytes frame) const {
  if (channel_) channel_->push(std::move(frame));
}

OutgoingQueue make_outgoing_queue(const asio::any_io_executor& executor, std::size_t max_bytes) {
  auto channel = ::net::OutboundQueue<Bytes>::create(
      executor, max_bytes, [](const Bytes& frame) { return frame.size(); });
  OutgoingQueue queue;
  queue.sender.channel_ = channel;
  queue.sender.end_ = std::make_shared<OutgoingSender::End>(channel);
  queue.channel = std::move(channel);
  return queue;
}

asio::awaitable<void> run_join_connection(std::string url, EventSink events,
                                          std::shared_ptr<::net::OutboundQueue<Bytes>> outgoing,
                                          JoinOptions options) {
  const auto deadline = Clock::now() + options.connect_limit;
  // A named argument: g++ 12 destroys a braced temporary inside a co_await expression twice.
  ConnectOptions connect{deadline, options.tls};
  auto connected = co_await connect_live_socket(std::move(url), std::move(connect));
  if (!connected) {
    const bool timed_out = Clock::now() >= deadline;
    events(event::Closed{timed_out ? std::string(kJoinTimedOut)
                                   : std::string(kJoinConnectPrefix) + connected.error(),
                         0});
    outgoing->abandon();
    co_return;
  }
  LiveSocket& socket = *connected;
  if (!socket.secure()) socket.set_no_delay();
  events(event::Opened{});  // a page that has gone is found by the loops below

  using namespace asio::experimental::awaitable_operators;
  Ending ending;
  co_await (pump_from_host(socket, events, ending, *outgoing) &&
            pump_to_host(socket, events, ending, *outgoing, options.outbound.write_deadline) &&
            ::net::drop_on_overflow(outgoing, [&] { drop_slow_host(socket, events, ending); }));
}

void start_join_connection(const asio::any_io_executor& executor, std::string url, EventSink events,
                           std::shared_ptr<::net::OutboundQueue<Bytes>> outgoing,
                           JoinOptions options) {
  asio::co_spawn(asio::make_strand(executor),
                 run_join_connection(std::move(url), std::move(events), std::move(outgoing),
                                     std::move(options)),
                 [](std::exception_ptr) {
                   // A failure ends this connection only; the page's queue closes with it.
                 });
}

std::optional<std::function<void(Bytes)>> open_join_connection(
    const asio::any_io_executor& executor, const std::string& url, std::string_view site_base,
    EventSink events, JoinOptions options) {
  if (!parse_join_url(url, site_base)) return std::nullopt;
  auto queue = make_outgoing_queue(executor, options.outbound.max_bytes);
  start_join_connection(executor, url, std::move(events), std::move(queue.channel),
                        std::move(options));
  return [sender = std::move(queue.sender)](Bytes frame) { sender.send(std::move(frame)); };
}

}  // namespace live::net
