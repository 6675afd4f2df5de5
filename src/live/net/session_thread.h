#pragma once

// The session's own thread: one thread "qm-live" per hosted session, running a single-threaded Asio
// runtime that owns the engine and is its only driver. Everything else reaches it through its
// `SessionCommand` channel; it reaches each transport only through that connection's outbound sink.
//
// How a transport plugs in (LAN WebSocket peer, relay peer, the window's own page):
//   1. draw an id: `handle.new_connection_id()` (one counter per thread, first id 1);
//   2. send `command::Open{sink, via, id, local}` where `via` is "lan", "relay" or "local" and
//      `sink` is where the thread writes this connection's `Outbound` items (`outbound::Data` bytes
//      to send, `outbound::Close` with a reason). The thread calls the sink on its own thread and
//      never waits on it; when the thread forgets the connection it destroys its copy of the sink,
//      which is how the transport learns its queue has ended (see peer_outbound.h for a sink that
//      feeds a bounded queue, and `sink_with_end` for any other);
//   3. send `command::Frame{bytes, id, receipt}` for each message received, in order; a transport
//      that reads from the network takes the receipt from the connection's `FrameCredit` and waits
//      for its room before it reads on, so no peer can queue more for the loop than its share;
//   4. send `command::Close{id}` when the transport's side ends.
// Commands from one sender are handled in the order sent. `send` never blocks.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "live/msg/bytes.h"
#include "live/msg/envelope.h"
#include "live/msg/value.h"
#include "live/net/frame_credit.h"
#include "live/session/action_executor.h"
#include "live/session/session_texts.h"  // kViaLan, kViaRelay, kViaLocal
#include "live/session/session_types.h"

namespace live::net {

inline constexpr std::chrono::milliseconds kUpkeepPeriod{8};
inline constexpr std::string_view kLiveThreadName = "qm-live";
inline constexpr std::string_view kThreadDiedError = "live server thread died";

namespace command {
struct Open {
  OutboundSink events;  // the thread's end of this connection's outbound queue
  std::string via;      // kViaLan, kViaRelay or kViaLocal
  ConnectionId id = 0;
  bool local = false;  // the window's own page
  // Called on the session thread once the session welcomes the connection's client.
  std::function<void()> admitted;
};
struct Frame {
  Bytes bytes;
  ConnectionId id = 0;
  // The frame's share of its connection's credit (a network peer's; see frame_credit.h), given
  // back once the frame has been handled.
  FrameReceipt receipt;
};
struct Close {
  ConnectionId id = 0;
};
// Asks for the session's state map. `reply` is called on the session thread with the map (not yet
// encoded); when the thread stops first it is destroyed uncalled.
struct Export {
  std::function<void(Value)> reply;
};
// An event for the host pages from outside the engine (the relay link's state changes).
struct HostEvent {
  Envelope envelope;
};
struct Stop {};
}  // namespace command

using SessionCommand = std::variant<command::Open, command::Frame, command::Close, command::Export,
                                    command::HostEvent, command::Stop>;

struct ThreadLink;  // what senders share with the running thread

// A sender of a session thread's command channel. Copies count as one sender each; when the last
// sender has gone the thread stops as on `Stop` (after every command sent before).
class CommandSender {
 public:
  CommandSender() = default;
  // Queues the command without waiting. False when the thread has ended (the command is lost).
  bool send(SessionCommand command) const;
  explicit operator bool() const { return token_ != nullptr || !weak_.expired(); }
  // A sender that does not keep the thread running: what the thread's own transports hold (its
  // listener, their connections, the relay link), so that it still ends with the last sender its
  // users hold. It sends nothing once those have gone.
  CommandSender weak() const;

 private:
  friend struct ThreadAccess;
  struct Token;
  std::shared_ptr<Token> token_;
  std::weak_ptr<Token> weak_;
};

// What waits for the thread's loop: the commands sent and not yet taken, the bytes of the frames
// among them, and the most of each there has been at once.
struct CommandBacklog {
  std::size_t commands = 0;
  std::size_t frame_bytes = 0;
  std::size_t most_commands = 0;
  std::size_t most_frame_bytes = 0;
};

// Starts work on the session thread from any thread (the relay link runs its tasks there).
class ThreadRuntime {
 public:
  // Runs `job` on the session thread with the thread's executor, on which it may spawn tasks.
  // False when the thread has ended; the job is then dropped.
  bool post(std::function<void(boost::asio::any_io_executor)> job) const;
  // From any thread; all zero once the thread has ended.
  CommandBacklog backlog() const;

 private:
  friend struct ThreadAccess;
  std::shared_ptr<ThreadLink> link_;
};

// A running thread, as its starter and its transports see it. Copies share everything; the copy
// the listener is given holds a weak sender (`CommandSender::weak`).
struct SessionThreadHandle {
  ThreadRuntime runtime;
  boost::asio::ip::tcp::endpoint local_addr;  // its port is the session's LAN port
  CommandSender commands;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  std::shared_ptr<const std::string> root;  // the served site folder

  // A connection id unique within this thread: LAN, relay and local connections all draw here.
  ConnectionId new_connection_id() const { return next_id->fetch_add(1); }
};

// The LAN listener task, run on the session thread with the bound acceptor and a handle.
using LanAcceptor = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::acceptor,
                                                               SessionThreadHandle)>;

struct SessionThreadOptions {
  SessionConfig config;
  std::string root;
  std::optional<Value> import;  // an exported state to start from
  boost::asio::ip::tcp::endpoint bind{boost::asio::ip::address_v4::any(), 0};
  // Without one the port stays bound (the kernel still completes connections) but nothing is read.
  LanAcceptor accept_lan;
};

// Owns the session threads started through it. Its end stops every one still running and waits
// for them, so none outlives what its owner holds; those that have ended are joined as the next
// one starts.
class SessionThreads {
 public:
  SessionThreads() = default;
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads();

 private:
  friend std::expected<SessionThreadHandle, std::string> start_session_thread(
      SessionThreadOptions options, SessionThreads& threads);
  struct Member {
    std::thread thread;
    std::shared_ptr<ThreadLink> link;  // none for a session thread that never started
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void adopt(Member member);

  std::mutex mutex_;
  std::list<Member> members_;
};

// Starts a session thread and waits, without a time-out, until it answers: its handle, or
// the system's error, the import's error, or "live server thread died". The thread is `threads`'.
std::expected<SessionThreadHandle, std::string> start_session_thread(SessionThreadOptions options,
                                                                     SessionThreads& threads);
// The same on a thread of its own, for a program whose session threads end with it (tools and
// tests).
std::expected<SessionThreadHandle, std::string> start_session_thread(SessionThreadOptions options);

// The session's clock: milliseconds since `start`, 0 when the clock reads earlier.
Millis millis_since(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point now);

// When the upkeep ticker fires next after a tick handled at `now`: the first multiple of the
// period from `start` that lies after `now`, so ticks missed while busy are skipped, not replayed.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point start,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::nanoseconds period);

// A sink that calls `deliver` for each item and `on_end` once when the thread has dropped every
// copy of it (the end of the connection's queue).
OutboundSink sink_with_end(std::function<void(Outbound)> deliver, std::function<void()> on_end);

}  // namespace live::net
