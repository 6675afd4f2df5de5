#include "live/net/relay_link.h"

// GCC 12 takes the coroutine frames of Asio's awaitable operators for a new/delete mismatch (its
// allocator pairs them correctly); the warning is wrong here and nowhere else in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <deque>
#include <unordered_map>

#include "live/net/frame_credit.h"
#include "live/net/session_thread.h"
#include "live/session/session_texts.h"
#include "net/write_deadline.h"

namespace live::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Detached tasks of the link end quietly whatever happens inside them: nothing of the link may
// take the session server's thread down.
constexpr auto kSwallow = [](const std::exception_ptr&) {};

// One message for the relay, in the order queued.
struct OutMessage {
  enum class Kind : std::uint8_t { binary, text, close } kind = Kind::binary;
  Bytes bytes;
  std::string text;
};

std::size_t out_weight(const OutMessage& message) {
  return message.bytes.size() + message.text.size();
}

// The outgoing queue of one relay connection (a ::net::OutboundQueue<OutMessage>), on the link's
// thread: the link and every peer task queue into it, the writer takes from it. It never makes a
// sender wait. Once the link has ended it the writer sends what is left and stops; once the writer
// has stopped, or the relay fell too far behind, whatever comes is dropped.

OutMessage binary_message(Bytes bytes) {
  return {OutMessage::Kind::binary, std::move(bytes), {}};
}
OutMessage text_message(std::string_view text) {
  return {OutMessage::Kind::text, {}, std::string(text)};
}

void post_relay_event(const RelayServerPort& port, Envelope event) {
  // A server that is gone has nobody to tell.
  port.send(command::HostEvent{std::move(event)});
}

// Writes the queued messages in order; after a failed write or a close it writes nothing more. A
// relay that takes too long over one write, or falls too far behind, loses its connection: the
// link then reconnects.
asio::awaitable<void> relay_forward_task(std::shared_ptr<::net::OutboundQueue<OutMessage>> queue,
                                         std::shared_ptr<LiveSocket> socket,
                                         std::chrono::milliseconds write_deadline) {
  while (auto message = co_await queue->next()) {
    if (message->kind == OutMessage::Kind::close) {
      co_await socket->close();
      break;
    }
    // Made apart from the co_await: g++ 12 destroys temporaries of a co_await's operand twice.
    auto write = ::net::write_within(
        write_deadline,
        [&] {
          return message->kind == OutMessage::Kind::text ? socket->write_text(message->text)
                                                         : socket->write_binary(message->bytes);
        },
        [socket] { socket->abort(); });
    const error_code written = co_await std::move(write);
    if (written) break;
  }
  queue->abandon();
}

// Where the server writes one relay peer's items: straight into the relay connection's queue, on
// the server's thread (the queue takes pushes from any thread), so the connection's one bound
// covers every peer, and a burst for a peer is never dropped because this thread had no turn to
// move it on.
// After the peer's close, or once a newer connection holds its peer id, nothing more is sent.
OutboundSink relay_peer_sink(std::uint32_t peer,
                             std::shared_ptr<::net::OutboundQueue<OutMessage>> out,
                             std::shared_ptr<std::atomic<bool>> current) {
  // The server forgetting the connection without a close item sends nothing more.
  return sink_with_end(
      [peer, out = std::move(out), current = std::move(current)](Outbound item) {
        if (!current->load()) return;
        if (const auto* data = std::get_if<outbound::Data>(&item)) {
          out->push(binary_message(relay_record(RelayKind::frame, peer, data->bytes)));
        } else {
          current->store(false);
          out->push(binary_message(relay_record(RelayKind::left, peer)));
        }
      },
      [] {});
}

struct Ending {
  enum class Kind : std::uint8_t { none, stopped, closed } kind = Kind::none;
  std::uint16_t code = 0;
  std::string reason;
};

// One connected relay: hands peers to the server until the relay's side ends.
class RelayConnection {
 public:
  RelayConnection(const RelayServerPort& port, std::shared_ptr<LiveSocket> socket,
                  asio::any_io_executor executor, ::net::OutboundLimits limits)
      : port_(port),
        socket_(std::move(socket)),
        executor_(std::move(executor)),
        limits_(limits),
        out_(::net::OutboundQueue<OutMessage>::create(executor_, limits.max_bytes, out_weight)),
        drained_(std::make_shared<asio::steady_timer>(executor_)) {}

  asio::awaitable<Ending> serve(RelayStop& stop) {
    asio::co_spawn(executor_, relay_forward_task(out_, socket_, limits_.write_deadline),
                   [drained = drained_](const std::exception_ptr&) { drained->cancel(); });
    asio::co_spawn(executor_,
                   ::net::drop_on_overflow(out_, [socket = socket_] { socket->abort(); }),
                   kSwallow);
    auto subscription = stop.subscribe([this] { stopped(); });
    if (stop.is_set()) stopped();

    boost::beast::flat_buffer buffer;
    for (;;) {
      const error_code ec = co_await socket_->read(buffer);
      if (ec) {
        if (ec == boost::beast::websocket::error::closed) closed_by_relay();
        break;
      }
      const auto data = buffer.cdata();
      const ByteView message(static_cast<const std::uint8_t*>(data.data()), data.size());
      std::shared_ptr<FrameCredit> sender;
      if (socket_->binary()) {
        sender = on_binary(message);
      } else {
        on_text({reinterpret_cast<const char*>(message.data()), message.size()});
      }
      buffer.consume(buffer.size());
      // Every peer comes through this one socket: nothing more is read until the peer just served
      // is within its share again, so the relay holds the rest back rather than this process.
      if (sender) co_await sender->room();
    }

    subscription.reset();
    for (const auto& [peer, entry] : peers_) port_.send(command::Close{entry.id});
    peers_.clear();
    // The writer sends what is still queued; a peer's late item is dropped.
    out_->finish();
    if (!out_->gone()) {
      drained_->expires_after(kRelayWriterDrain);
      co_await drained_->async_wait(kTuple);
    }
    co_return ending_;
  }

 private:
  struct Peer {
    ConnectionId id = 0;
    std::shared_ptr<std::atomic<bool>> current;
    std::shared_ptr<FrameCredit> credit;
  };

  void stopped() {
    out_->push(text_message(kRelayEndText));
    out_->push({OutMessage::Kind::close, {}, {}});
    ending_ = {Ending::Kind::stopped, 0, {}};
  }

  void closed_by_relay() {
    const auto reason = socket_->close_reason();
    const auto code = static_cast<std::uint16_t>(reason.code);
    if (is_final_relay_close(code))
      ending_ = {Ending::Kind::closed, code,
                 std::string(reason.reason.data(), reason.reason.size())};
  }

  void on_text(std::string_view text) {
    const auto t = json_string_field(text, "t");
    if (t == "ready") {
      post_relay_event(
          port_, relay_event("ready", {{"room", json_string_field(text, "room").value_or("")}}));
    } else if (t == "closed") {
      post_relay_event(
          port_,
          relay_event("closing", {{"reason", json_string_field(text, "reason").value_or("")}}));
    }
  }

  // The credit of the peer whose frame went to the server, if one did.
  std::shared_ptr<FrameCredit> on_binary(ByteView message) {
    const auto record = read_relay_record(message);
    if (!record) return nullptr;
    switch (record->kind) {
      case static_cast<std::uint8_t>(RelayKind::arrived):
        arrived(record->peer);
        return nullptr;
      case static_cast<std::uint8_t>(RelayKind::frame): {
        const auto it = peers_.find(record->peer);
        if (it == peers_.end()) return nullptr;
        auto& credit = it->second.credit;
        port_.send(command::Frame{Bytes(record->payload.begin(), record->payload.end()),
                                  it->second.id, credit->take(record->payload.size())});
        return credit;
      }
      case static_cast<std::uint8_t>(RelayKind::left):
        if (const auto it = peers_.find(record->peer); it != peers_.end()) {
          port_.send(command::Close{it->second.id});
          peers_.erase(it);
        }
        return nullptr;
      default:
        return nullptr;
    }
  }

  void arrived(std::uint32_t peer) {
    // The same peer id announced again replaces the earlier connection: that one is closed first
    // and silenced, so nothing of the old peer can reach the new one.
    if (const auto it = peers_.find(peer); it != peers_.end()) {
      it->second.current->store(false);
      port_.send(command::Close{it->second.id});
    }
    const ConnectionId id = port_.new_id();
    auto current = std::make_shared<std::atomic<bool>>(true);
    auto credit = FrameCredit::create(executor_, kUnadmittedCredit);
    peers_[peer] = {id, current, credit};
    port_.send(command::Open{relay_peer_sink(peer, out_, current), std::string(kViaRelay), id,
                             false, [weak = std::weak_ptr<FrameCredit>(credit)] {
                               if (auto c = weak.lock()) c->set_limits(kMemberCredit);
                             }});
  }

  const RelayServerPort& port_;
  std::shared_ptr<LiveSocket> socket_;
  asio::any_io_executor executor_;
  ::net::OutboundLimits limits_;
  std::shared_ptr<::net::OutboundQueue<OutMessage>> out_;
  std::shared_ptr<asio::steady_timer> drained_;
  std::unordered_map<std::uint32_t, Peer> peers_;
  Ending ending_;
};

}  // namespace

void RelayStop::set() {
  flag_ = true;
  // A server that has ended has no link left to wake.
  post_([self = shared_from_this()] { self->wake(); });
}

void RelayStop::wake() {
  // A listener may unsubscribe another while they run: walk a copy.
  const auto listeners = listeners_;
  for (const auto& listener : listeners)
    if (*listener) (*listener)();
}

RelayStop::Subscription RelayStop::subscribe(std::function<void()> on_set) {
  auto listener = std::make_shared<std::function<void()>>(std::move(on_set));
  listeners_.push_back(listener);
  return Subscription([this, listener] {
    std::erase(listeners_, listener);
    *listener = nullptr;
  });
}

asio::awaitable<void> RelayStop::wait(std::optional<std::chrono::milliseconds> limit) {
  if (is_set()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (limit) {
    timer.expires_after(*limit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  auto subscription = subscribe([&timer] { timer.cancel(); });
  co_await timer.async_wait(kTuple);
}

asio::awaitable<void> run_relay_client(RelayServerPort port, std::string url, std::string ticket,
                                       std::shared_ptr<RelayStop> stop, RelayOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto backoff = options.first_backoff;
  for (;;) {
    if (stop->is_set()) {
      post_relay_event(port, relay_event("stopped"));
      co_return;
    }
    const ConnectOptions connect{std::chrono::steady_clock::now() + options.connect_limit,
                                 options.tls};
    // A stop during the attempt abandons it.
    auto attempt = co_await (connect_live_socket(url, connect) || stop->wait(std::nullopt));
    if (attempt.index() == 1) continue;
    auto& connected = std::get<0>(attempt);

    std::optional<std::string> error;
    if (!connected) {
      error = connected.error();
    } else {
      auto socket = std::make_shared<LiveSocket>(std::move(*connected));
      socket->set_no_delay();
      socket->set_idle_limit(options.idle_limit);
      if (const error_code ec = co_await socket->write_text(relay_hello(ticket)); ec) {
        error = ec.message();
      } else {
        RelayConnection connection(port, socket, executor, options.outbound);
        const Ending ending = co_await connection.serve(*stop);
        if (ending.kind == Ending::Kind::closed) {
          post_relay_event(port, relay_event("closed", {{"code", Value(std::uint64_t{ending.code})},
                                                        {"reason", Value(ending.reason)}}));
          co_return;
        }
        if (ending.kind == Ending::Kind::stopped) {
          post_relay_event(port, relay_event("stopped"));
          co_return;
        }
        backoff = options.first_backoff;
      }
    }
    if (error) post_relay_event(port, relay_event("reconnecting", {{"error", Value(*error)}}));
    post_relay_event(port, relay_event("reconnecting"));
    co_await stop->wait(backoff);
    backoff = next_relay_backoff(backoff);
  }
}

std::optional<RelayLink> spawn_relay_link(const SessionThreadHandle& server, std::string url,
                                          std::string ticket, RelayOptions options) {
  auto stop = std::make_shared<RelayStop>([runtime = server.runtime](std::function<void()> job) {
    return runtime.post([job = std::move(job)](const asio::any_io_executor&) { job(); });
  });
  // The link runs until it is stopped; like the listener, it does not keep the server running.
  RelayServerPort port{[commands = server.commands.weak()](SessionCommand command) {
                         return commands.send(std::move(command));
                       },
                       [next = server.next_id] { return next->fetch_add(1); }};
  const bool started = server.runtime.post(
      [port = std::move(port), url = std::move(url), ticket = std::move(ticket), stop,
       options = std::move(options)](const asio::any_io_executor& executor) mutable {
        asio::co_spawn(executor,
                       run_relay_client(std::move(port), std::move(url), std::move(ticket), stop,
                                        std::move(options)),
                       kSwallow);
      });
  if (!started) return std::nullopt;
  return RelayLink(std::move(stop));
}

}  // namespace live::net
