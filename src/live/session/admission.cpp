/*
 * Turns the first message on a connection into a denial, a waiting client or a member. The hello
 * passes the checks of kind, protocol, app and schema, and then takes one path: host or replica,
 * resume, assistant, or editor. The paths change the session's tables and append to one list of
 * actions, whose order is the order in which peers hear of things. A client record has to be
 * created and tied to its connection before it can be admitted, and a denial ends the connection's
 * record at once.
 */
#include "live/session/admission.h"

#include <vector>

#include "live/session/edits.h"
#include "live/session/holds.h"
#include "live/session/invites.h"
#include "live/session/protocol_texts.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

std::string text_field(const Value& body, std::string_view key) {
  return std::string(map_get_str(body, key).value_or(""));
}

// The hello's "token" equals the config's non-empty shared token.
bool carries_token(const SessionConfig& config, const Value& hello) {
  // Without this test an unset token would equal an empty one sent in a hello.
  if (config.token.empty()) return false;
  const Value* token = map_get(hello, "token");
  const auto text = token ? token->str_bytes() : std::nullopt;
  return text && same_secret(text_bytes(*text), config.token);
}

// "schema" as an unsigned number; absent, negative or not an integer counts as 0.
std::uint64_t hello_schema(const Value& hello) {
  // So a session whose schema is 0 also takes a hello that names none.
  return map_get_u64(hello, "schema").value_or(0);
}

Envelope peer_in_message(const SessionClient& client) {
  Envelope e = new_envelope(kKindPeer);
  BodyBuilder body;
  body.add("c", Value(client.id))
      .add("state", Value("in"))
      .add("name", Value(client.name))
      .add("role", Value(role_name(client.role)))
      .add("via", Value(client.via));
  // Zero means that the client acts for nobody, and the field is then left out.
  if (client.of != 0) body.add("of", Value(client.of));
  e.b = body.done();
  return e;
}

// What the hosts are sent about a client that waits. Proof, assertion and picture go out as
// create_client stored them.
Envelope join_message(const LiveSession& session, const SessionClient& client) {
  Envelope e = new_envelope(kKindJoin);
  BodyBuilder body;
  body.add("c", Value(client.id))
      .add("name", Value(client.name))
      .add("device", Value(client.device))
      .add("via", Value(client.via))
      .add("kid", Value(client.kid))
      .add("proof", client.proof)
      .add("assertion", Value(client.assertion))
      .add("picture", client.picture);
  if (!client.aud.empty()) body.add("aud", Value(client.aud));
  if (client.of != 0) {
    const auto owner = session.clients.find(client.of);
    // The owner may have left the table by now; its name is then sent empty and its id still
    // stands.
    const std::string owner_name = owner != session.clients.end() ? owner->second.name : "";
    body.add("assistant",
             BodyBuilder().add("of", Value(client.of)).add("of_name", Value(owner_name)).done());
  }
  e.b = body.done();
  return e;
}

Value holds_set_value(const std::vector<std::pair<std::string, ClientId>>& set) {
  Map entries;
  for (const auto& [key, holder] : set) entries.emplace_back(Value(key), Value(holder));
  return Value::map(std::move(entries));
}

// Binds an existing client to a new connection. The caller has already matched the resume token,
// so nothing here checks it again. The client keeps its id, name and role, while via, aud and hash
// come from the new connection and hello.
void resume_client(LiveSession& session, ConnectionId connection, SessionClient& client,
                   const Value& hello, Millis now, SessionActions& actions) {
  const ClientId id = client.id;
  // Dereferenced below without a test: handle_hello calls this only when the hello has a "resume".
  const Value* resume = map_get(hello, "resume");
  // Read before presence is overwritten below; only a client that was away is announced as "back".
  const bool was_away = client.presence == Presence::away;

  // The connection it comes back on is never the one it replaces, even when the records disagree.
  if (client.connection && *client.connection != connection)
    close_connection(session, *client.connection, kCloseReplaced, actions);
  const std::uint64_t resume_q = map_get_u64(*resume, "q").value_or(0);

  // Looked up after the old connection's close, so that no iterator into the table is held across
  // that call.
  const auto found = session.connections.find(connection);
  if (found == session.connections.end()) return;
  SessionConnection& record = found->second;
  client.connection = connection;
  client.presence = Presence::in;
  client.last_seen = now;
  client.via = record.via;
  // A rejoin key keeps the kid of the invite the client first came in with.
  if (!record.kid.empty() && !record.kid.starts_with(kRejoinKidPrefix)) client.kid = record.kid;
  client.aud = record.aud;
  // The first ticket stays. It is also the secret of the client's rejoin key, which
  // register_rejoin_key does not replace once it exists.
  if (client.ticket.empty() && !record.ticket.empty()) client.ticket = record.ticket;
  client.hash = text_field(hello, "hash");
  record.client = id;

  std::vector<std::pair<std::string, ClientId>> taken;
  std::size_t considered = 0;
  for (const Value& item : map_get_array(*resume, "holds")) {
    const auto key = item.as_str();
    if (!key) continue;
    // Counts string keys, whether or not the hold is granted. Were the limit 2, the list "a", 7,
    // "b", "c" would skip 7, try "a" and "b", and stop at "c".
    if (considered++ == kResumeHoldsLimit) break;
    std::string name(*key);
    if (take_hold(session, client, name, add_ms(now, kHoldLease)))
      taken.emplace_back(std::move(name), id);
  }

  send_welcome(session, id, true, resume_q, actions);
  register_rejoin_key(session, id);
  if (client.role == Role::host) send_invite_list(session, actions);
  // A hello without "n" gets no refusals sent again.
  if (const auto from = map_get_u64(*resume, "n")) {
    for (Envelope& refusal : resend_refusals(client, *from))
      send_to_client(session.clients, id, refusal, actions);
  }
  if (!taken.empty()) {
    Envelope holds = new_envelope(kKindHolds);
    holds.b = BodyBuilder().add("set", holds_set_value(taken)).add("clear", Value::array()).done();
    broadcast(session, holds, std::nullopt, actions);
  }
  if (was_away) {
    Envelope back = new_envelope(kKindPeer);
    back.b = BodyBuilder().add("c", Value(id)).add("state", Value("back")).done();
    broadcast(session, back, id, actions);
  }
}

// The owner named by the hello's assistant key, when the key is good; the key is then used up.
std::optional<ClientId> take_assistant_key(LiveSession& session, const SessionConnection& record,
                                           const Value& hello, Millis now) {
  // Tested before the key is looked at, so a hello turned away here leaves the key unspent.
  if (!(record.local || session.config.open_gate || carries_token(session.config, hello)))
    return std::nullopt;
  const Value* assistant = map_get(hello, "assistant");
  const auto kid = map_get_str(*assistant, "kid");
  const Value* secret_value = map_get(*assistant, "secret");
  const auto secret = secret_value ? secret_value->as_bin() : std::nullopt;
  if (!kid || !secret) return std::nullopt;
  const auto key = session.keys.find(std::string(*kid));
  // The expiry moment itself is already too late: a key that expires at 1000 is good at 999 and
  // refused at 1000.
  if (key == session.keys.end() || key->second.kind != KeyKind::assistant ||
      now >= key->second.expires || !same_secret(key->second.secret, *secret))
    return std::nullopt;
  // Copied out first, because the erase invalidates the iterator. The key stays spent even when
  // handle_hello then finds the owner unfit.
  const ClientId owner = key->second.owner;
  session.keys.erase(key);
  return owner;
}

void admit_new_client(LiveSession& session, ConnectionId connection, const Value& hello, Role role,
                      ClientId owner, Millis now, SessionActions& actions) {
  // Waiting clients take up a place as well; replicas and clients that are away do not.
  std::uint64_t present = 0;
  for (const auto& [id, client] : session.clients)
    if (client.role != Role::replica && client.presence != Presence::away) ++present;
  // The limit counts the clients already there: with 20, the hello that finds 20 is taken.
  if (present > session.config.max_clients || !client_ids_left(session)) {
    send_deny(connection, session, actions, kDenyFull);
    return;
  }
  const auto id = create_client(session, connection, hello, role, now);
  if (!id) return;
  SessionClient& client = session.clients.find(*id)->second;
  // Set before either way out below, since both the "peer" and the "join" message read it.
  client.of = owner;
  const auto found_owner = session.clients.find(owner);
  const bool owner_is_host =
      owner != 0 && found_owner != session.clients.end() && found_owner->second.role == Role::host;
  // An assistant of a host goes straight in. An editor's assistant waits like a new person unless
  // the session admits everybody.
  if (session.config.auto_admit || (role == Role::assistant && owner_is_host)) {
    admit_client(session, *id, actions);
    return;
  }
  send_on(connection, new_envelope(kKindWaiting), actions);
  notify_hosts(session, join_message(session, client), actions);
}

}  // namespace

void handle_hello(LiveSession& session, ConnectionId connection, const Envelope& envelope,
                  Millis now, SessionActions& actions) {
  // A message of another kind is answered with a close, not with a "deny".
  if (envelope.t != kKindHello) {
    close_connection(session, connection, kCloseHelloExpected, actions);
    return;
  }
  const Value& hello = envelope.b;
  // A missing "v" gives an empty optional, which equals no version, so it is denied like a wrong
  // one.
  if (hello.as_map() == nullptr || map_get_u64(hello, "v") != kProtocolVersion) {
    send_deny(connection, session, actions, kDenyProtocol);
    return;
  }
  // A session configured without an app name takes a hello for any app.
  if (!session.config.app.empty()) {
    const Value* app = map_get(hello, "app");
    const auto text = app ? app->str_bytes() : std::nullopt;
    if (!text || *text != session.config.app) {
      send_deny(connection, session, actions, kDenyApp);
      return;
    }
  }
  if (hello_schema(hello) != session.config.schema) {
    send_deny(connection, session, actions, kDenySchema);
    return;
  }
  const auto found = session.connections.find(connection);
  if (found == session.connections.end()) return;
  // send_deny erases this record, so each branch below returns right after calling it and does not
  // touch the reference again.
  const SessionConnection& record = found->second;

  const Role asked = parse_role(map_get_str(hello, "role").value_or(""));
  // This branch returns before "resume" is read: a hello that asks for host or replica makes a new
  // client or is refused. Other roles are not refused here; they go on to the paths below, which
  // set the role themselves.
  if (asked == Role::host || asked == Role::replica) {
    if (!record.local && !carries_token(session.config, hello)) {
      send_deny(connection, session, actions, kDenyRole);
      return;
    }
    // Hosts and replicas are not held to max_clients; only the supply of ids can make the session
    // full for them.
    if (!client_ids_left(session)) {
      send_deny(connection, session, actions, kDenyFull);
      return;
    }
    if (asked == Role::replica) {
      const auto id = create_client(session, connection, hello, Role::replica, now);
      if (!id) return;
      session.replica = *id;
      // The replaced replica's verdict no longer counts: the new one is asked instead.
      take_back_judged_edit(session);
      admit_client(session, *id, actions);
      return;
    }
    // A waiting host also blocks the place, while one that is away does not.
    if (find_live_host(session.clients)) {
      send_deny(connection, session, actions, kDenyHostTaken);
      return;
    }
    if (const auto id = create_client(session, connection, hello, Role::host, now))
      admit_client(session, *id, actions);
    return;
  }

  if (const Value* resume = map_get(hello, "resume")) {
    const std::uint64_t id = map_get_u64(*resume, "c").value_or(0);
    const Value* token_value = map_get(*resume, "token");
    const auto token = token_value ? token_value->str_bytes() : std::nullopt;
    // The range is tested before the cast, which would cut off the high bits: 4294967297 would
    // become 1 and find another client.
    const auto client =
        id <= UINT32_MAX ? session.clients.find(static_cast<ClientId>(id)) : session.clients.end();
    // An unknown id, a missing token and a wrong token get the same reason.
    if (client == session.clients.end() || !token ||
        !resume_token_matches(*token, client->second)) {
      send_deny(connection, session, actions, kDenyResume);
      return;
    }
    resume_client(session, connection, client->second, hello, now, actions);
    return;
  }

  std::optional<ClientId> owner;
  // A connection that already acts for somebody needs no key, and an "assistant" field in its
  // hello is then neither read nor used up.
  if (record.acting_for != 0) {
    owner = record.acting_for;
  } else if (map_get(hello, "assistant") != nullptr) {
    owner = take_assistant_key(session, record, hello, now);
    if (!owner) {
      send_deny(connection, session, actions, kDenyRole);
      return;
    }
  }
  if (owner) {
    const auto found = session.clients.find(*owner);
    // The owner has to be in at this moment and be a host or an editor, so an assistant can't
    // bring in another assistant.
    const bool fit = found != session.clients.end() && found->second.presence == Presence::in &&
                     (found->second.role == Role::host || found->second.role == Role::editor);
    if (!fit) {
      send_deny(connection, session, actions, kDenyRole);
      return;
    }
    admit_new_client(session, connection, hello, Role::assistant, *owner, now, actions);
    return;
  }
  admit_new_client(session, connection, hello, Role::editor, 0, now, actions);
}

std::optional<ClientId> create_client(LiveSession& session, ConnectionId connection,
                                      const Value& hello, Role role, Millis now) {
  const auto found = session.connections.find(connection);
  if (found == session.connections.end()) return std::nullopt;
  SessionConnection& record = found->second;
  // The counter is wider than an id; the cast keeps its value because callers have asked
  // client_ids_left first.
  const auto id = static_cast<ClientId>(session.next_client++);
  // One half of a two-way link: the record names the client here, and the client names the
  // connection below. Code that rebinds a client has to set both, as resume_client does.
  record.client = id;

  SessionClient client;
  client.id = id;
  client.role = role;
  // Every new client starts out waiting, even a host; admit_client is what makes it a member.
  client.presence = Presence::waiting;
  client.connection = connection;
  client.via = record.via;
  client.kid = record.kid;
  client.aud = record.aud;
  client.ticket = record.ticket;
  client.name = first_chars(map_get_str(hello, "name").value_or(""), kNameChars);
  client.device = first_chars(map_get_str(hello, "device").value_or(""), kNameChars);
  client.hash = text_field(hello, "hash");
  if (const Value* proof = map_get(hello, "proof")) client.proof = *proof;
  // An assertion over the limit is left out whole, not cut, and the client is still created. The
  // picture below is treated the same way.
  if (const auto assertion = map_get_str(hello, "assertion");
      assertion && assertion->size() <= kAssertionBytes)
    client.assertion = *assertion;
  if (const Value* picture = map_get(hello, "picture");
      picture && picture->as_bin() && picture->as_bin()->size() <= kPictureBytes)
    client.picture = *picture;
  client.prefix = client_prefix(id);
  client.token = random_hex_id(session.entropy(), kResumeTokenBytes);
  client.last_seen = now;
  client.tokens_at = now;
  start_allowances(client, now);
  session.clients.insert_or_assign(id, std::move(client));
  return id;
}

// Both allowances start full and are stamped with the same moment.
void start_allowances(SessionClient& client, Millis now) {
  client.presence_tokens = kPresenceBurst;
  client.presence_tokens_at = now;
  client.hold_tokens = kHoldBurst;
  client.hold_tokens_at = now;
}

void admit_client(LiveSession& session, ClientId id, SessionActions& actions) {
  const auto found = session.clients.find(id);
  if (found == session.clients.end()) return;
  SessionClient& client = found->second;
  // Set before the welcome and the broadcast, so that both are made with the client already in.
  client.presence = Presence::in;
  send_welcome(session, id, false, 0, actions);
  register_rejoin_key(session, id);
  // A replica gets its welcome and rejoin key, but no "peer" message announces it to the others.
  if (client.role == Role::replica) return;
  if (client.role == Role::host) send_invite_list(session, actions);
  broadcast(session, peer_in_message(client), id, actions);
}

// Does nothing unless the client has a connection, a ticket and a keyed record, so it can be
// called after every admission and resume.
void register_rejoin_key(LiveSession& session, ClientId id) {
  const auto client = session.clients.find(id);
  if (client == session.clients.end() || !client->second.connection ||
      client->second.ticket.empty())
    return;
  const auto record = session.connections.find(*client->second.connection);
  if (record == session.connections.end() || !record->second.keyed) return;
  const std::string kid = rejoin_kid(id);
  // The kid depends on the client id alone, so a later resume finds the key of the first call and
  // keeps it.
  if (session.keys.contains(kid)) return;
  SessionKey key;
  key.secret = client->second.ticket;
  // The context carries the session's id, so keys of two sessions with different ids differ in
  // context even under the same kid.
  key.context = std::string(kRejoinContextPrefix) + session.id;
  key.kind = KeyKind::rejoin;
  key.ttl = kNeverExpires;
  key.expires = kNeverExpires;
  session.insert_key(kid, std::move(key));
}

void send_deny(ConnectionId connection, LiveSession& session, SessionActions& actions,
               std::string_view reason) {
  // Erased first, so a caller must not use a reference to this record afterwards. The messages
  // below need only the id.
  session.connections.erase(connection);
  Envelope deny = new_envelope(kKindDeny);
  deny.b = BodyBuilder().add("reason", Value(reason)).done();
  send_on(connection, std::move(deny), actions);
  // Has to come after the "deny": the executor erases its entry at a Close and would skip a Send
  // that follows.
  actions.push_back(actions::Close{std::string(reason), connection});
}

bool client_ids_left(const LiveSession& session) {
  // The counter holds the id to be given out next, so 4294967295 can still be used and 4294967296
  // means that none is left.
  return session.next_client <= UINT32_MAX;
}

bool resume_token_matches(std::string_view token, const SessionClient& client) {
  // A waiting client can't resume, because resume_client sets presence to in and would let it pass
  // the hosts' decision. A client with an empty token matches nothing.
  return !client.token.empty() && client.presence != Presence::waiting &&
         same_secret(client.token, token);
}

bool find_live_host(const std::map<ClientId, SessionClient>& clients) {
  for (const auto& [id, client] : clients)
    if (client.role == Role::host && client.presence != Presence::away) return true;
  return false;
}

bool has_relay_client(const std::map<ClientId, SessionClient>& clients) {
  for (const auto& [id, client] : clients)
    if (client.presence == Presence::in && client.via == kViaRelay) return true;
  return false;
}

std::string client_prefix(ClientId id) {
  std::string digits;
  // Builds the digits from the last to the first. For 25, the remainder 2 gives "c" and the
  // quotient 1 then puts "b" in front, so the result is "bc". The test comes at the end so that 0
  // still yields "a".
  do {
    digits.insert(digits.begin(), kPrefixDigits[id % kPrefixDigits.size()]);
    id /= static_cast<ClientId>(kPrefixDigits.size());
  } while (id != 0);
  return digits;
}

std::string rejoin_kid(ClientId client) {
  // resume_client recognizes rejoin keys by this prefix, so both have to use the same constant.
  return std::string(kRejoinKidPrefix) + std::to_string(client);
}

}  // namespace live
