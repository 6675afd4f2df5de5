#pragma once

// Members for the tests of a running session: an open gate that admits at once, members on
// connections of their own, and the edit messages they send.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_harness.h"

namespace live::testing {

// Every hello is admitted without the host's approval; with the open gate, every connection may
// say hello at once (without it, remote joiners need an invite and the key exchange).
inline SessionConfig members_config(bool auto_admit = true, bool open_gate = true) {
  SessionConfig config = harness_config();
  config.open_gate = open_gate;
  config.auto_admit = auto_admit;
  return config;
}

// A member that says hello on a connection of its own and is admitted. A local connection (the
// default) never goes silent, so long tests need not answer pings.
inline ConnectionId member(SessionHarness& h, std::string_view name, bool local = true,
                           std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
  const ConnectionId id = local ? h.open(kViaLocal, true) : h.open();
  BodyBuilder b;
  b.add("v", Value(1)).add("app", Value("board")).add("schema", Value(1));
  b.add("name", Value(name));
  for (const auto& [k, v] : extra) b.add(k, v);
  h.send(id, message(kKindHello, b.done()));
  h.drain();
  return id;
}

// The host page and two local members: the smallest room where one member's doing reaches another.
struct Room {
  SessionHarness h{members_config()};
  ConnectionId host = h.open_host_page();  // client 1
  ConnectionId a = member(h, "A");         // client 2
  ConnectionId b = member(h, "B");         // client 3
};

inline ConnectionId replica_member(SessionHarness& h) {
  return member(h, "Replica", true, {{"role", Value("replica")}});
}

// The id of the client bound to a connection.
inline ClientId client_of(const SessionHarness& h, ConnectionId connection) {
  return h.session.connections.at(connection).client.value();
}

struct Touch {
  std::string_view k;
  std::string_view m = "s";
  std::optional<std::uint64_t> r = std::nullopt;
  std::optional<std::string_view> f = std::nullopt;
  bool g = false;
};

inline Value touched(std::initializer_list<Touch> entries) {
  Array items;
  for (const Touch& t : entries) {
    BodyBuilder b;
    b.add("k", Value(t.k)).add("m", Value(t.m));
    if (t.r) b.add("r", Value(*t.r));
    if (t.f) b.add("f", Value(*t.f));
    if (t.g) b.add("g", Value(true));
    items.push_back(b.done());
  }
  return Value::array(std::move(items));
}

inline Envelope edit(std::uint64_t n, Value touched_keys = Value::array(),
                     std::string_view label = "") {
  Envelope e = message(kKindEdit, body({{"label", Value(label)},
                                        {"ops", Value::array({Value(n)})},
                                        {"touched", std::move(touched_keys)}}));
  e.n = n;
  return e;
}

// The q of every "commit" among `messages`, in order.
inline std::vector<std::uint64_t> commit_qs(const std::vector<Envelope>& messages) {
  std::vector<std::uint64_t> out;
  for (const Envelope& e : messages)
    if (e.t == kKindCommit) out.push_back(e.q);
  return out;
}

// The envelopes of one kind among `messages`, in order.
inline std::vector<Envelope> of_kind(const std::vector<Envelope>& messages, std::string_view kind) {
  std::vector<Envelope> out;
  for (const Envelope& e : messages)
    if (e.t == kind) out.push_back(e);
  return out;
}

}  // namespace live::testing
