#pragma once

// The I/O-free half of a session server: the table of the connections that the engine knows with
// their frame keys, the inbound steps (open the frame, decode the envelope, call the engine) and
// the carrying out of the engine's actions into each connection's outbound queue. The server adds
// sockets, a clock and a ticker around it; tests drive it directly with byte strings.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "live/msg/bytes.h"
#include "live/session/frames.h"
#include "live/session/session.h"

namespace live {

// What the server queues for one connection's transport.
namespace outbound {
struct Data {
  Bytes bytes;  // a sealed frame when the connection is keyed, else the plain envelope
};
struct Close {
  std::string reason;
};
}  // namespace outbound
using Outbound = std::variant<outbound::Data, outbound::Close>;

// The sending end of a connection's outbound queue. Dropping it ends the queue.
using OutboundSink = std::function<void(Outbound)>;

class ActionExecutor {
 public:
  explicit ActionExecutor(LiveSession& session) : session_(session) {}

  // A transport opened a connection. An entry already under the id is replaced (its sink dropped
  // without a close item); then the engine hears of it.
  // `admitted`, when given, is called once when the session welcomes the connection's client: the
  // transport may then trust the peer with more.
  void open(ConnectionId id, std::string_view via, bool local, OutboundSink sink, Millis now,
            std::function<void()> admitted = {});
  // One inbound message: opened when keyed, decoded, handed to the engine. A frame that fails to
  // open or decode drops the connection with the error's text; so does one longer than
  // kMaxInboundFrameBytes, before anything else ("bad_frame" when keyed, else "bad frame: too
  // large").
  void frame(ConnectionId id, ByteView bytes, Millis now);
  // The transport's end of a connection; the engine hears of it even for an unknown id.
  void close(ConnectionId id, Millis now);
  // An event for the host pages from outside the engine.
  void host_event(const Envelope& envelope);
  void tick(Millis now);

  // Carries the actions out in order.
  void execute(SessionActions actions);

  bool knows(ConnectionId id) const { return table_.contains(id); }
  bool keyed(ConnectionId id) const;

 private:
  struct Entry {
    std::optional<FrameKeys> keys;
    OutboundSink sink;
    bool local = false;
    std::function<void()> admitted;  // called and cleared at the client's welcome
  };

  void drop(ConnectionId id, std::string_view reason, Millis now);
  static void push(Entry& entry, Outbound item);

  LiveSession& session_;
  std::unordered_map<ConnectionId, Entry> table_;
  Bytes encoded_;  // the envelope being sent, encoded once for all its Sends; capacity reused
};

}  // namespace live
