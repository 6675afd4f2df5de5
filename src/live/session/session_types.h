#pragma once

// The records of the host's session engine and its one output, the action list. The engine is pure
// state: the session server hands it connection ids, texts and the time, and carries out the
// actions that it answers.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/msg/bytes.h"
#include "live/msg/envelope.h"
#include "live/msg/value.h"
#include "live/session/frames.h"
#include "live/session/pake.h"

namespace live {

// Every time in the engine: milliseconds of the server's monotonic clock since its start.
using Millis = std::uint64_t;
using ClientId = std::uint32_t;
using ConnectionId = std::uint64_t;

// now + ttl without wrapping: a key or lease that would outlive the clock simply never ends.
constexpr Millis add_ms(Millis at, Millis ttl) {
  return at > UINT64_MAX - ttl ? UINT64_MAX : at + ttl;
}
// later - earlier, 0 when `earlier` is in fact later (clocks of two sources never go backwards
// into a huge difference).
constexpr Millis elapsed_ms(Millis later, Millis earlier) {
  return later > earlier ? later - earlier : 0;
}

enum class Role : std::uint8_t {
  host = 0,
  editor = 1,
  viewer = 2,
  assistant = 3,
  replica = 4,
  unknown = 255
};

// Exact and case-sensitive: "host"; "edit"/"editor"; "view"/"viewer"; "assistant"; "replica".
Role parse_role(std::string_view text);
// The word written for a role in messages ("host", "editor", ...); empty for unknown.
std::string_view role_name(Role role);

enum class Presence : std::uint8_t { waiting = 0, in = 1, away = 2 };

struct SessionConfig {
  std::string app;  // when non-empty a hello must name the same app
  Bytes token;      // when non-empty: a gate pass and the host/replica permission
  std::uint64_t max_clients = 20;
  std::uint64_t log_limit = 10000;
  std::uint32_t schema = 1;
  bool auto_admit = false;
  bool open_gate = false;  // every connection passes the gate at once
};

enum class KeyKind : std::uint8_t { invite, relay, rejoin, assistant };

struct SessionKey {
  Bytes secret;         // the handshake password
  std::string context;  // mixed into the handshake identities
  KeyKind kind = KeyKind::invite;
  std::string code;    // invite: the display code
  ClientId owner = 0;  // assistant: the client it acts for
  Millis ttl = 0;
  Millis expires = 0;  // accepted while now < expires
  std::uint32_t tries = 0;
  bool one_time = false;
  // Set when the key is inserted and never reused, so that a handshake begun under one key is
  // never completed under another that took the same kid meanwhile.
  std::uint64_t serial = 0;
};

struct SessionConnection {
  std::string via;  // "lan", "relay" or "local"
  bool local = false;
  bool gate = false;
  bool keyed = false;
  std::string kid;
  std::optional<std::string> pake_kid;
  std::optional<PakeState> pake;
  std::uint64_t pake_key_serial = 0;  // the serial of the key that the handshake began with
  Millis pake_at = 0;
  std::string aud;
  Bytes ticket;
  ClientId acting_for = 0;
  std::optional<ClientId> client;
  Millis opened_at = 0;
};

// A refusal kept for a client that may come back and ask for it again.
struct KeptRefusal {
  std::uint64_t n = 0;
  Value body;
};

struct SessionClient {
  ClientId id = 0;
  Role role = Role::editor;
  Presence presence = Presence::waiting;
  std::optional<ConnectionId> connection;
  std::string via;
  std::string kid;
  std::string aud;
  Bytes ticket;
  std::string name;
  std::string device;
  std::string hash;
  std::string assertion;
  Value proof;
  Value picture;  // nil or bytes
  std::string prefix;
  std::string token;  // the resume token; empty once the client may no longer resume
  ClientId of = 0;
  Millis last_seen = 0;
  Millis away_since = 0;
  std::uint64_t last_n = 0;
  std::deque<Envelope> edits;
  std::size_t edits_bytes = 0;  // held by `edits`
  double tokens = 100.0;
  Millis tokens_at = 0;
  std::deque<KeptRefusal> refusals;
  bool warned = false;
  bool presence_changed = false;
  Value presence_value;
  // The allowance of presence changes sent out and of "hold" messages taken, as `tokens` is of
  // edits; and what the client holds, against its share of the holds.
  double presence_tokens = 0;
  Millis presence_tokens_at = 0;
  double hold_tokens = 0;
  Millis hold_tokens_at = 0;
  std::size_t holds_count = 0;
  std::size_t held_key_bytes = 0;
};

// A token bucket (`tokens` refilled at `rate` a second up to `burst` since `at`): refills it to
// `now`, then takes one token when there is one.
bool take_token(double& tokens, Millis& at, Millis now, double rate, double burst);

// One commit of the session log.
struct LogEntry {
  std::string label;
  Value ops;
  Value touched;
  std::uint64_t q = 0;
  std::uint64_t n = 0;
  ClientId c = 0;
};

struct SavedPoint {
  std::uint64_t q = 0;
  std::string hash;
};

struct Hold {
  ClientId holder = 0;
  Millis expires = 0;
};

// One key that an edit says it reads or writes. The letter decides the checks and the effect:
// "c" creates, "d" deletes, "p" changes the field `f`, "r" only reads, "s" (and any other letter)
// writes the key whole.
struct TouchedEntry {
  std::string k;
  std::optional<std::string> f;
  std::optional<std::uint64_t> r;  // the revision the author built on
  std::string m = "s";             // one character
  bool g = false;                  // a read that holds stop too
};

// An edit taken from its author's queue, waiting for its checks and its commit.
struct QueuedEdit {
  std::string label;
  std::vector<TouchedEntry> touched;
  Value ops;
  std::uint64_t n = 0;
  ClientId c = 0;
};

// The commit that last changed a key (or one of its fields), and whether it deleted the key.
struct KeyRevision {
  std::uint64_t rev = 0;
  ClientId by = 0;
  bool deleted = false;
};

struct PropRevision {
  std::uint64_t rev = 0;
  ClientId by = 0;
};

// The engine's output. The server carries the list out in order: a Send placed before a Close of
// the same connection reaches the peer first; a Send before InstallKeys still goes out plain.
namespace actions {
// One envelope for one connection. A broadcast's Sends share one immutable envelope, so that it
// is built once and encoded once however many members it reaches.
struct Send {
  Send(Envelope e, ConnectionId to)
      : envelope(std::make_shared<const Envelope>(std::move(e))), connection(to) {}
  Send(std::shared_ptr<const Envelope> e, ConnectionId to)
      : envelope(std::move(e)), connection(to) {}
  std::shared_ptr<const Envelope> envelope;  // never null
  ConnectionId connection = 0;
};
struct Close {
  std::string reason;
  ConnectionId connection = 0;
};
struct InstallKeys {
  FrameKeys keys;
  ConnectionId connection = 0;
};
struct Rekey {
  ConnectionId connection = 0;
};
}  // namespace actions

using SessionAction =
    std::variant<actions::Send, actions::Close, actions::InstallKeys, actions::Rekey>;
using SessionActions = std::vector<SessionAction>;

}  // namespace live
