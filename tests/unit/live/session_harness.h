#pragma once

// Whole live sessions without sockets: the engine behind the action executor, and on the other
// side peers that speak the wire as a joiner's page does (plain envelopes, the "pake" exchange on
// the joiner's side, then sealed frames), so that every test goes through the same bytes a
// session server would carry.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/action_executor.h"
#include "live/session/codes.h"
#include "live/session/frames.h"
#include "live/session/pake.h"
#include "live/session/session.h"
#include "live/session/session_texts.h"
#include "live_test_support.h"

namespace live {

// Failures show bodies as text rather than bytes of the object.
inline void PrintTo(const Value& value, std::ostream* out) {
  if (value.is_nil()) {
    *out << "nil";
  } else if (const auto b = value.as_bool()) {
    *out << (*b ? "true" : "false");
  } else if (const auto u = value.as_u64()) {
    *out << *u;
  } else if (const auto i = value.as_i64()) {
    *out << *i;
  } else if (const auto f = value.as_f64()) {
    *out << *f;
  } else if (const auto s = value.str_bytes()) {
    *out << '"' << *s << '"';
  } else if (const auto bin = value.as_bin()) {
    *out << "bin(" << bin->size() << ")";
  } else if (const Array* items = value.as_array()) {
    *out << '[';
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i != 0) *out << ", ";
      PrintTo((*items)[i], out);
    }
    *out << ']';
  } else if (const Map* entries = value.as_map()) {
    *out << '{';
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (i != 0) *out << ", ";
      PrintTo((*entries)[i].first, out);
      *out << ": ";
      PrintTo((*entries)[i].second, out);
    }
    *out << '}';
  } else {
    *out << "ext";
  }
}

}  // namespace live

namespace live::testing {

inline Value body(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  BodyBuilder b;
  for (const auto& [k, v] : entries) b.add(k, v);
  return b.done();
}

inline Envelope message(std::string_view kind, Value b = {}) {
  Envelope e = new_envelope(kind);
  e.b = std::move(b);
  return e;
}

// The body of a plain hello for the harness's app and schema, with extra entries after.
inline Value hello_body(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
  BodyBuilder b;
  b.add("v", Value(1)).add("app", Value("board")).add("schema", Value(1));
  for (const auto& [k, v] : extra) b.add(k, v);
  return b.done();
}

inline SessionConfig harness_config() {
  SessionConfig config;
  config.app = "board";
  return config;
}

struct Peer {
  std::deque<Outbound> queue;
  std::size_t received = 0;  // outbound items ever queued
  // One label per item taken, in order: the envelope's kind, "#rekey" for a rekey frame,
  // "#close:<reason>" for a close.
  std::vector<std::string> labels;
  std::optional<FrameKeys> keys;  // the joiner's side, once its handshake is confirmed
  std::optional<std::string> closed;
  std::vector<Envelope> seen;  // everything taken so far, in order
};

class SessionHarness {
 public:
  explicit SessionHarness(SessionConfig config = harness_config())
      : host_entropy_("host"),
        joiner_entropy_("joiner"),
        session(std::move(config), host_entropy_),
        executor(session) {}

  ConnectionId open(std::string_view via = kViaLan, bool local = false) {
    const ConnectionId id = next_id_++;
    peers_[id] = std::make_unique<Peer>();
    Peer* peer = peers_[id].get();
    executor.open(id, via, local, sink(id, peer), now);
    return id;
  }

  // Re-opens an id that is already in use, as a transport that reuses it would.
  void reopen(ConnectionId id, std::string_view via = kViaLan, bool local = false) {
    if (const auto old = peers_.find(id); old != peers_.end()) {
      take(id);
      retired_.push_back(std::move(old->second));
    }
    peers_[id] = std::make_unique<Peer>();
    Peer* peer = peers_[id].get();
    executor.open(id, via, local, sink(id, peer), now);
  }

  // The peer's message on the wire: sealed once the peer holds keys.
  void send(ConnectionId id, const Envelope& envelope) {
    Bytes bytes = encode_envelope(envelope);
    Peer& p = peer(id);
    if (p.keys) {
      auto sealed = seal_frame(*p.keys, FrameKind::data, bytes);
      ASSERT_TRUE(sealed.has_value());
      bytes = std::move(*sealed);
    }
    executor.frame(id, bytes, now);
  }

  void send_raw(ConnectionId id, ByteView bytes) { executor.frame(id, bytes, now); }

  // The transport reports the connection's end.
  void disconnect(ConnectionId id) { executor.close(id, now); }

  // Everything queued for the peer since the last call, opened and decoded. A close item is
  // recorded in `closed`; rekey markers move the peer's keys on.
  std::vector<Envelope> take(ConnectionId id) {
    Peer& p = peer(id);
    std::vector<Envelope> out;
    while (!p.queue.empty()) {
      Outbound item = std::move(p.queue.front());
      p.queue.pop_front();
      if (auto* close = std::get_if<outbound::Close>(&item)) {
        p.closed = close->reason;
        p.labels.push_back("#close:" + close->reason);
        continue;
      }
      Bytes bytes = std::get<outbound::Data>(item).bytes;
      if (p.keys) {
        auto opened = open_frame(*p.keys, bytes);
        EXPECT_TRUE(opened.has_value()) << "a frame for connection " << id << " did not open";
        if (!opened) {
          p.labels.push_back("#unopened");
          continue;
        }
        if (opened->kind == FrameKind::rekey) {
          p.labels.push_back("#rekey");
          continue;
        }
        bytes = std::move(opened->payload);
      }
      auto envelope = decode_envelope(bytes);
      EXPECT_TRUE(envelope.has_value()) << envelope.error().text;
      if (!envelope) {
        p.labels.push_back("#undecoded");
        continue;
      }
      p.labels.push_back(envelope->t);
      p.seen.push_back(*envelope);
      out.push_back(std::move(*envelope));
    }
    return out;
  }

  // The kinds of `take`, for checks on the order of messages.
  std::vector<std::string> kinds(ConnectionId id) {
    std::vector<std::string> out;
    for (const Envelope& e : take(id)) out.push_back(e.t);
    return out;
  }

  // Every item queued for any peer from arrival `from` on, across connections in the order the
  // executor queued them, as "<connection>:<label>". Takes every peer's queue.
  std::vector<std::string> timeline(std::size_t from = 0) {
    for (auto& [id, p] : peers_) take(id);
    std::vector<std::string> out;
    for (std::size_t i = from; i < arrivals_.size(); ++i) {
      const Arrival& a = arrivals_[i];
      out.push_back(std::to_string(a.connection) + ":" + a.peer->labels.at(a.index));
    }
    return out;
  }
  // The position that `timeline` starts from to see only what comes next.
  std::size_t mark() const { return arrivals_.size(); }

  // The periodic upkeep at the harness's clock.
  void tick() { executor.tick(now); }
  void tick_at(Millis at) {
    now = at;
    tick();
  }

  // Drops everything queued so far for every peer.
  void drain() {
    for (auto& [id, p] : peers_) take(id);
  }

  std::optional<std::string> closed(ConnectionId id) {
    take(id);
    return peer(id).closed;
  }

  // The joiner's side of the key exchange with an explicit key. Gives the close reason when the
  // host refused; nothing when the peer is now keyed.
  std::optional<std::string> handshake(ConnectionId id, std::string_view kid, ByteView secret,
                                       std::string_view context) {
    JoinerPake joiner(secret, context, joiner_entropy_);
    send(id, message(kKindPake, body({{"kid", Value(kid)}, {"m", Value::bin(joiner.message())}})));
    const std::vector<Envelope> reply = take(id);
    if (reply.empty()) return closed(id).value_or("no reply");
    const Value* m = map_get(reply.front().b, "m");
    if (m == nullptr || !m->as_bin()) return "no host message";
    auto state = joiner.finish(*m->as_bin());
    if (!state) return "host message refused";
    const Key32 confirmation = key_confirmation(*state, PakeSide::joiner);
    send(id, message(kKindPake, body({{"m", Value::bin(confirmation.view())}})));
    const std::vector<Envelope> last = take(id);
    if (last.empty()) return closed(id).value_or("no confirmation");
    const Value* host_m = map_get(last.front().b, "m");
    auto confirmed = confirm_peer(*state, PakeSide::joiner,
                                  host_m && host_m->as_bin() ? *host_m->as_bin() : ByteView{});
    if (!confirmed) return "host confirmation differs";
    peer(id).keys = confirmed->frame_keys;
    audience_ = confirmed->audience;
    ticket_ = Bytes(confirmed->ticket.view().begin(), confirmed->ticket.view().end());
    return std::nullopt;
  }

  // The key exchange with a typed invite code.
  std::optional<std::string> join_with_code(ConnectionId id, std::string_view code) {
    const auto parsed = parse_code(code);
    if (!parsed) return "not a code";
    return handshake(id, parsed->kid, text(parsed->secret),
                     std::string(kInviteContextPrefix) + parsed->kid);
  }

  // The window's own page as the session's host: opened locally and admitted.
  ConnectionId open_host_page() {
    const ConnectionId id = open(kViaLocal, true);
    send(id, message(kKindHello, hello_body({{"role", Value("host")}, {"name", Value("Host")}})));
    take(id);
    return id;
  }

  // Asks for an invite from the host page and gives its display code.
  std::string invite(ConnectionId host, bool one_time = false, Millis ttl = 600'000) {
    send(host, message(kKindInvite, body({{"one_time", Value(one_time)}, {"ttl", Value(ttl)}})));
    for (const Envelope& e : take(host))
      if (e.t == kKindCode) return std::string(map_get_str(e.b, "code").value_or(""));
    return {};
  }

  // A joiner that types `code`, completes the exchange and says hello. Gives its connection.
  ConnectionId join(std::string_view code, Value hello = hello_body()) {
    const ConnectionId id = open();
    const auto refused = join_with_code(id, code);
    EXPECT_EQ(refused, std::nullopt);
    send(id, message(kKindHello, std::move(hello)));
    return id;
  }

  Peer& peer(ConnectionId id) { return *peers_.at(id); }
  // The source of the session's secrets, for a session that replaces it (an imported one).
  Entropy& host_entropy() { return host_entropy_; }
  const std::string& last_audience() const { return audience_; }
  // The ticket of the latest completed exchange: the secret of the joiner's rejoin key.
  const Bytes& last_ticket() const { return ticket_; }

 private:
  struct Arrival {
    ConnectionId connection;
    Peer* peer;
    std::size_t index;
  };

  OutboundSink sink(ConnectionId id, Peer* peer) {
    return [this, id, peer](Outbound item) {
      arrivals_.push_back(Arrival{id, peer, peer->received++});
      peer->queue.push_back(std::move(item));
    };
  }

  std::vector<Arrival> arrivals_;
  PrgEntropy host_entropy_;
  PrgEntropy joiner_entropy_;
  std::map<ConnectionId, std::unique_ptr<Peer>> peers_;
  std::vector<std::unique_ptr<Peer>> retired_;  // replaced by a reopen; their arrivals still count
  ConnectionId next_id_ = 1;
  std::string audience_;
  Bytes ticket_;

 public:
  LiveSession session;
  ActionExecutor executor;
  Millis now = 0;
};

// The first envelope of a kind among `messages`, or null.
inline const Envelope* find_kind(const std::vector<Envelope>& messages, std::string_view kind) {
  for (const Envelope& e : messages)
    if (e.t == kind) return &e;
  return nullptr;
}

// The keys of a map body in order.
inline std::vector<std::string> body_keys(const Value& b) {
  std::vector<std::string> out;
  if (const Map* entries = b.as_map())
    for (const auto& [k, v] : *entries) out.emplace_back(k.as_str().value_or("?"));
  return out;
}

inline std::string str_of(const Value& b, std::string_view key) {
  return std::string(map_get_str(b, key).value_or("<none>"));
}

}  // namespace live::testing
