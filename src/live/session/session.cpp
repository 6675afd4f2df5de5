/*
 * Turns connection events, inbound messages and ticks into lists of actions over the session's
 * tables, and holds the helpers for sending, closing, limiting rates and comparing secrets. A
 * connection is recorded first. While its gate is closed, only handshake messages and a hello with
 * the shared token get further; once it is open, messages go to the hello handler until a client
 * is bound, then to the dispatcher. Client and connection refer to each other, so a departing
 * connection takes its client along only if that client still points back at it.
 */
#include "live/session/session.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "live/session/admission.h"
#include "live/session/crypto_init.h"
#include "live/session/dispatch.h"
#include "live/session/edits.h"
#include "live/session/gate.h"
#include "live/session/leave.h"
#include "live/session/protocol_texts.h"
#include "live/session/session_texts.h"
#include "live/session/upkeep.h"

namespace live {
namespace {

// A hello that carries the config's shared token passes the gate without a handshake.
bool is_token_hello(const SessionConfig& config, const Envelope& envelope) {
  // An empty configured token turns this way in off. Without the check a hello with an empty token
  // would match, because same_secret calls two empty strings equal.
  if (config.token.empty() || envelope.b.as_map() == nullptr) return false;
  const Value* token = map_get(envelope.b, "token");
  const auto text = token ? token->str_bytes() : std::nullopt;
  return text && same_secret(text_bytes(*text), config.token);
}

}  // namespace

// Takes a short and a long spelling for editor and viewer. The match is exact, so "Host" or an
// empty text gives Role::unknown.
Role parse_role(std::string_view text) {
  if (text == "host") return Role::host;
  if (text == "edit" || text == "editor") return Role::editor;
  if (text == "view" || text == "viewer") return Role::viewer;
  if (text == "assistant") return Role::assistant;
  if (text == "replica") return Role::replica;
  return Role::unknown;
}

// Gives the long spelling, so a role parsed from "edit" is named "editor". Role::unknown gives an
// empty text.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::host:
      return "host";
    case Role::editor:
      return "editor";
    case Role::viewer:
      return "viewer";
    case Role::assistant:
      return "assistant";
    case Role::replica:
      return "replica";
    case Role::unknown:
      break;
  }
  return {};
}

// The id comes out as 16 hex digits, two for each of the kSessionIdBytes (8) drawn bytes.
LiveSession::LiveSession(SessionConfig config_in, Entropy& entropy)
    : config(std::move(config_in)), entropy_(&entropy) {
  require_crypto();
  id = random_hex_id(entropy, kSessionIdBytes);
}

// Overwrites any serial the caller set. A key that replaces another under the same kid gets a
// higher serial, so the two can be told apart.
void LiveSession::insert_key(const std::string& kid, SessionKey key) {
  key.serial = next_key_serial_++;
  keys.insert_or_assign(kid, std::move(key));
}

SessionActions LiveSession::on_connection_open(ConnectionId connection, bool local,
                                               std::string_view via, Millis at) noexcept {
  SessionActions actions;
  if (const auto old = connections.find(connection); old != connections.end()) {
    // Moved out before the erase, since the steps below still need its kid and client after the
    // table entry is gone.
    const SessionConnection gone = std::move(old->second);
    connections.erase(old);
    if (gone.pake_kid) count_wrong_try(*this, *gone.pake_kid, at, actions);
    if (gone.client) {
      const auto client = clients.find(*gone.client);
      if (client != clients.end() && client->second.connection == connection) {
        // Unbound first: the leaving must not close the id, which now names the new peer.
        client->second.connection.reset();
        client_leave(*this, *gone.client, at, LeaveMode::gone, actions);
      }
    }
  }
  SessionConnection record;
  record.via = std::string(via);
  record.local = local;
  record.gate = local || config.open_gate;
  record.opened_at = at;
  connections.insert_or_assign(connection, std::move(record));
  return actions;
}

SessionActions LiveSession::on_frame(ConnectionId connection, Envelope envelope,
                                     Millis at) noexcept {
  // Set before anything else, so that code reading the session's clock while handling this message
  // sees its arrival time.
  now = at;
  SessionActions actions;
  if (ended) {
    actions.push_back(actions::Close{std::string(kCloseEnded), connection});
    return actions;
  }
  const auto found = connections.find(connection);
  // No record means nothing to answer, as for a message still on its way when close_connection
  // dropped the connection.
  if (found == connections.end()) return actions;
  SessionConnection& record = found->second;

  if (record.gate) {
    if (record.client) {
      // Copied out of the record, because handling the message may close the connection and
      // destroy `record`.
      const ClientId client = *record.client;
      if (auto c = clients.find(client); c != clients.end()) {
        c->second.last_seen = at;
        dispatch_message(*this, client, connection, std::move(envelope), at, actions);
      }
    } else {
      handle_hello(*this, connection, envelope, at, actions);
    }
    run_edit_pipeline(*this, actions);
    return actions;
  }

  const bool token_hello = is_token_hello(config, envelope);
  if (envelope.t == kKindPake) {
    handshake_step(*this, connection, envelope, at, actions);
    return actions;
  }
  // is_token_hello looks only at the body, so the kind is checked here.
  if (envelope.t == kKindHello && token_hello && !record.client) {
    record.gate = true;
    handle_hello(*this, connection, envelope, at, actions);
    run_edit_pipeline(*this, actions);
    return actions;
  }
  close_connection(*this, connection, kCloseHandshakeExpected, actions);
  return actions;
}

// An id without a record gives no actions, so a late report about a connection that
// close_connection already removed changes nothing.
SessionActions LiveSession::on_connection_closed(ConnectionId connection, Millis at) noexcept {
  SessionActions actions;
  const auto found = connections.find(connection);
  if (found == connections.end()) return actions;
  const SessionConnection record = std::move(found->second);
  connections.erase(found);
  if (record.pake_kid) count_wrong_try(*this, *record.pake_kid, at, actions);
  if (record.client) {
    const auto client = clients.find(*record.client);
    // A client bound to another connection by now stays: if client 3 is on connection 9, the
    // closing of connection 5 must not make it leave.
    if (client != clients.end() && client->second.connection == connection)
      client_leave(*this, *record.client, at, LeaveMode::gone, actions);
  }
  return actions;
}

SessionActions LiveSession::tick(Millis at) noexcept {
  now = at;
  SessionActions actions;
  if (ended) return actions;
  upkeep_pass(*this, at, actions);
  return actions;
}

void send_to_client(const std::map<ClientId, SessionClient>& clients, ClientId client,
                    const Envelope& envelope, SessionActions& actions) {
  const auto found = clients.find(client);
  if (found == clients.end() || !found->second.connection) return;
  actions.push_back(actions::Send{envelope, *found->second.connection});
}

void broadcast(const LiveSession& session, Envelope envelope, std::optional<ClientId> skip,
               SessionActions& actions) {
  actions.reserve(actions.size() + session.clients.size());
  std::shared_ptr<const Envelope> shared;
  for (const auto& [id, client] : session.clients) {
    // An empty `skip` equals no id, so nobody is left out.
    if (skip == id || client.presence != Presence::in || !client.connection) continue;
    // Built for the first recipient only. Later ones share the same envelope, and `envelope` must
    // not be read after this move.
    if (!shared) shared = std::make_shared<const Envelope>(std::move(envelope));
    actions.push_back(actions::Send{shared, *client.connection});
  }
}

void notify_hosts(const LiveSession& session, Envelope envelope, SessionActions& actions) {
  std::shared_ptr<const Envelope> shared;
  for (const auto& [id, client] : session.clients) {
    if (client.role != Role::host || client.presence != Presence::in || !client.connection)
      continue;
    if (!shared) shared = std::make_shared<const Envelope>(std::move(envelope));
    actions.push_back(actions::Send{shared, *client.connection});
  }
}

// A token bucket: refills for the time passed, up to `burst`, then takes one. With rate 10, burst
// 10, 0.5 tokens and 100 ms elapsed, it holds 1.5, grants the call and keeps 0.5. A refused call
// keeps its refill, so fractions add up.
bool take_token(double& tokens, Millis& at, Millis now, double rate, double burst) {
  tokens = std::min(burst, tokens + static_cast<double>(elapsed_ms(now, at)) / 1000.0 * rate);
  // Never moves back, so a clock that steps back cannot have the same interval credited twice.
  at = std::max(at, now);
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

std::string random_hex_id(Entropy& entropy, std::size_t count) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::vector<std::uint8_t> bytes(count);
  entropy.fill(bytes);
  std::string out;
  out.reserve(count * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

void send_on(ConnectionId connection, Envelope envelope, SessionActions& actions) {
  actions.push_back(actions::Send{std::move(envelope), connection});
}

// References to the record are invalid afterwards. The bound client is not touched here, and
// on_connection_closed will no longer find the record, so a caller that wants the client to leave
// must see to that itself.
void close_connection(LiveSession& session, ConnectionId connection, std::string_view reason,
                      SessionActions& actions) {
  session.connections.erase(connection);
  actions.push_back(actions::Close{std::string(reason), connection});
}

bool same_secret(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Keeps the pointers of empty views, which may be null, away from sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_secret(std::string_view a, std::string_view b) {
  return same_secret(text_bytes(a), text_bytes(b));
}

// Returns a view into `text`, valid only as long as the text behind it.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each scalar value starts at a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts where the next character starts, so the last kept one stays whole: "aéb" with limit 2
      // is cut at byte 3, after both bytes of "é".
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace live
