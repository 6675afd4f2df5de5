#pragma once

// The host side of a live session: one state machine without input or output of its own. Its
// owner gives it each connection event and inbound message with the current time and carries out
// the ordered actions that it answers. Every walk over clients and keys goes in ascending id or
// kid order, so that the same inputs always give the same actions. No entry throws: bad input from
// peers only produces actions.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/entropy.h"
#include "live/session/session_types.h"

namespace live {

class LiveSession {
 public:
  // A fresh session: its id drawn from `entropy`, every table empty. The entropy source must
  // outlive the session; every secret, code and token of the session is drawn from it.
  explicit LiveSession(SessionConfig config, Entropy& entropy = os_entropy());

  // Registers a connection. An id already present is replaced: the transport that reuses an id has
  // lost the peer that held it, so the old record goes as if it had closed (its client leaves, its
  // handshake costs its key a try) before the new one is registered, and nothing meant for that
  // client reaches the new peer. Gives the actions of that leaving.
  SessionActions on_connection_open(ConnectionId id, bool local, std::string_view via,
                                    Millis now) noexcept;
  // The actions for one inbound message.
  SessionActions on_frame(ConnectionId id, Envelope envelope, Millis now) noexcept;
  // The actions for a connection that went away (not one that the engine closed itself).
  SessionActions on_connection_closed(ConnectionId id, Millis now) noexcept;
  // The periodic upkeep, called about every 8 ms.
  SessionActions tick(Millis now) noexcept;

  Entropy& entropy() { return *entropy_; }
  // Gives a key its serial and stores it under `kid`, replacing any key there.
  void insert_key(const std::string& kid, SessionKey key);

  std::string id;
  SessionConfig config;
  std::map<ClientId, SessionClient> clients;
  std::unordered_map<ConnectionId, SessionConnection> connections;
  std::map<std::string, SessionKey> keys;
  // The next client id to hand out. Wider than an id so that "none left" (above the largest id)
  // can be told apart from a wrap to 0: ids are never reused within a session.
  std::uint64_t next_client = 1;
  Millis now = 0;
  bool ended = false;

  // Edit state.
  std::uint64_t seq = 0;
  SavedPoint saved;
  std::deque<LogEntry> log;
  std::size_t log_bytes = 0;        // held by `log`
  std::size_t key_table_bytes = 0;  // held by `revisions`, `props` and `writes`
  std::set<std::string> locks;
  std::map<std::string, Hold> holds;
  std::optional<ClientId> replica;
  std::deque<QueuedEdit> edit_queue;
  std::optional<QueuedEdit> validating;  // the edit that the replica is judging
  // The replica that was asked about `validating`. Only its verdict can settle the edit; when it
  // stops being the replica or leaves, the edit goes back to the front of the queue.
  std::optional<ClientId> validating_by;
  std::unordered_map<std::string, KeyRevision> revisions;
  // Under key + NUL + field. Ordered so that a create drops every field of its key as one range.
  std::map<std::string, PropRevision> props;
  std::unordered_map<std::string, std::uint64_t> writes;  // the last whole write of each key

  // Catch-up by snapshot: joiners waiting for one, and the joiner whose request is out.
  std::deque<ClientId> snapshot_queue;
  std::optional<ClientId> snapshot_for;
  // The source asked for `snapshot_for`'s snapshot, when it was asked, and the sources that have
  // already failed that joiner (left or never answered); each is asked at most once per joiner.
  std::optional<ClientId> snapshot_source;
  Millis snapshot_asked_at = 0;
  std::vector<ClientId> snapshot_passed_over;

  // Hand-over.
  std::optional<ClientId> handover_target;
  bool session_moved = false;

  // Invites rebuilt by an import and not yet announced to a host page.
  std::vector<std::string> carried_invites;

  Millis last_ping_at = 0;
  Millis last_presence_at = 0;

 private:
  Entropy* entropy_;
  std::uint64_t next_key_serial_ = 1;
};

// Sends the envelope to the client's connection; dropped when the client is unknown or has none.
void send_to_client(const std::map<ClientId, SessionClient>& clients, ClientId client,
                    const Envelope& envelope, SessionActions& actions);
// One copy for every client that is in and connected, ascending, except `skip`.
void broadcast(const LiveSession& session, Envelope envelope, std::optional<ClientId> skip,
               SessionActions& actions);
// One copy for every host that is in and connected, ascending.
void notify_hosts(const LiveSession& session, Envelope envelope, SessionActions& actions);

// `count` bytes from the source, each as two lower-case hex digits.
std::string random_hex_id(Entropy& entropy, std::size_t count);

// Appends a Send of `envelope` on `connection`.
void send_on(ConnectionId connection, Envelope envelope, SessionActions& actions);
// Removes the connection's record and appends its Close.
void close_connection(LiveSession& session, ConnectionId connection, std::string_view reason,
                      SessionActions& actions);

// Equality of two byte strings whose contents may be secret. The lengths are not secret and are
// compared first; the contents in time that depends only on the length.
bool same_secret(ByteView a, ByteView b);
bool same_secret(std::string_view a, std::string_view b);

// The first `limit` Unicode scalar values of a valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit);

// Builders of body maps, so that every message writes its keys in the order given.
struct BodyBuilder {
  // Room for the bodies of this protocol, which have a handful of keys, so that building one does
  // not grow its map step by step.
  BodyBuilder() { entries.reserve(8); }
  Map entries;
  BodyBuilder& add(std::string_view key, Value value) {
    entries.emplace_back(Value(key), std::move(value));
    return *this;
  }
  Value done() { return Value::map(std::move(entries)); }
};

}  // namespace live
