#include "live/session/dispatch.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "live/msg/value_size.h"
#include "live/session/admission.h"
#include "live/session/catchup.h"
#include "live/session/edits.h"
#include "live/session/handover.h"
#include "live/session/holds.h"
#include "live/session/invites.h"
#include "live/session/leave.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

// One message of an admitted member on its way to its handler.
struct Incoming {
  LiveSession& session;
  ClientId sender;
  SessionClient& client;  // looked up once by dispatch; handlers that change the table say so
  ConnectionId connection;
  Envelope& envelope;
  Millis now;
  SessionActions& actions;

  const Value& body() const { return envelope.b; }
};

using RoleSet = std::uint8_t;
constexpr RoleSet roles_of(std::initializer_list<Role> roles) {
  RoleSet set = 0;
  for (const Role role : roles) set |= static_cast<RoleSet>(1u << static_cast<unsigned>(role));
  return set;
}
constexpr bool has_role(RoleSet set, Role role) {
  return role != Role::unknown && (set & (1u << static_cast<unsigned>(role))) != 0;
}
constexpr RoleSet kAnyRole =
    roles_of({Role::host, Role::editor, Role::viewer, Role::assistant, Role::replica});
constexpr RoleSet kHostOnly = roles_of({Role::host});
constexpr RoleSet kEditors = roles_of({Role::host, Role::editor, Role::viewer, Role::assistant});

// The target of a host's action on a client: the low 32 bits of a non-negative "c", else 0,
// which no client has.
ClientId target_of(const Value& body) {
  return static_cast<ClientId>(map_get_u64(body, "c").value_or(0));
}

SessionClient* changeable_target(LiveSession& session, const Value& body) {
  const auto found = session.clients.find(target_of(body));
  if (found == session.clients.end()) return nullptr;
  const Role role = found->second.role;
  // A host or a replica is never changed, removed, approved or denied by another host's message.
  if (role != Role::editor && role != Role::viewer && role != Role::assistant) return nullptr;
  return &found->second;
}

void on_bye(Incoming& in) {
  // Said goodbye: the client may not come back with its token.
  in.client.token.clear();
  client_leave(in.session, in.sender, in.now, LeaveMode::gone, in.actions);
}

void on_end(Incoming& in) {
  end_session(in.session, kEndHostEnded, in.actions);
}

void on_key(Incoming& in) {
  register_relay_key(in.session, in.body(), in.now);
}

void on_ping(Incoming& in) {
  Envelope pong = new_envelope(kKindPong);
  pong.n = in.envelope.n;
  send_on(in.connection, std::move(pong), in.actions);
}

// Its arrival has already refreshed the sender's last_seen.
void on_pong(Incoming&) {}

void on_presence(Incoming& in) {
  // Every member gets a copy of it: a value too large to copy around is dropped.
  if (held_bytes(in.envelope.b) > kMaxPresenceBytes) return;
  in.client.presence_value = std::move(in.envelope.b);
  in.client.presence_changed = true;
}

void on_edit(Incoming& in) {
  accept_edit(in.session, in.sender, in.connection, std::move(in.envelope), in.now, in.actions);
}

void on_valid(Incoming& in) {
  // Only the replica that was asked judges the edit; one that was replaced has no say.
  if (in.session.replica != in.sender || in.session.validating_by != in.sender) return;
  handle_valid(in.session, in.body(), in.actions);
}

void on_hold(Incoming& in) {
  hold_keys(in.session, in.sender, in.body(), in.now, in.actions);
}

void on_release(Incoming& in) {
  release_keys(in.session, in.sender, in.body(), in.actions);
}

void on_lock(Incoming& in) {
  lock_keys(in.session, in.body(), in.actions);
}

void on_unlock(Incoming& in) {
  unlock_keys(in.session, in.body(), in.actions);
}

void on_save(Incoming& in) {
  LiveSession& session = in.session;
  const std::uint64_t q = std::min(map_get_u64(in.body(), "q").value_or(session.seq), session.seq);
  session.saved.q = q;
  session.saved.hash =
      std::string(first_chars(map_get_str(in.body(), "hash").value_or(""), kDisplayTextChars));
  const Value* at = map_get(in.body(), "at");
  Envelope saved = new_envelope(kKindSaved);
  saved.b = BodyBuilder()
                .add("q", Value(q))
                .add("hash", Value(session.saved.hash))
                .add("at", at ? *at : Value())
                .done();
  broadcast(session, saved, std::nullopt, in.actions);
}

void on_invite(Incoming& in) {
  handle_invite_request(in.session, in.body(), in.now, in.actions);
}

void on_uninvite(Incoming& in) {
  withdraw_keys(in.session, in.body(), in.actions);
}

void on_assistant(Incoming& in) {
  issue_assistant_key(in.session, in.sender, in.connection, in.now, in.actions);
}

void on_role(Incoming& in) {
  SessionClient* target = changeable_target(in.session, in.body());
  if (target == nullptr || target->presence != Presence::in) return;
  Role role = parse_role(map_get_str(in.body(), "role").value_or(""));
  if (role == Role::unknown || role == Role::host || role == Role::replica) return;
  if (role == Role::editor && target->of != 0) role = Role::assistant;
  target->role = role;
  const ClientId id = target->id;
  const ClientId of = target->of;
  Envelope peer = new_envelope(kKindPeer);
  peer.b = BodyBuilder()
               .add("c", Value(id))
               .add("state", Value(kKindRole))
               .add("role", Value(role_name(role)))
               .done();
  broadcast(in.session, peer, std::nullopt, in.actions);
  if (role == Role::viewer && of == 0) remove_assistants(in.session, id, in.now, in.actions);
}

void on_remove(Incoming& in) {
  SessionClient* target = changeable_target(in.session, in.body());
  if (target == nullptr || target->presence == Presence::away) return;
  const ClientId id = target->id;
  if (target->connection) {
    Envelope removed = new_envelope(kKindRemoved);
    removed.b = BodyBuilder().add("reason", Value(kReasonByHost)).done();
    send_on(*target->connection, std::move(removed), in.actions);
  }
  client_leave(in.session, id, in.now, LeaveMode::removed, in.actions);
  rekey_all(in.session, in.actions);
}

void on_approve(Incoming& in) {
  SessionClient* target = changeable_target(in.session, in.body());
  if (target == nullptr || target->presence != Presence::waiting) return;
  const std::string_view word = map_get_str(in.body(), "role").value_or("");
  Role role = Role::editor;
  if (word == "viewer") role = Role::viewer;
  if (word == "assistant") role = Role::assistant;
  if (role != Role::viewer && target->of != 0) role = Role::assistant;
  target->role = role;
  admit_client(in.session, target->id, in.actions);
}

void on_deny(Incoming& in) {
  SessionClient* target = changeable_target(in.session, in.body());
  if (target == nullptr || target->presence != Presence::waiting) return;
  if (target->connection) {
    Envelope refusal = new_envelope(kKindDeny);
    refusal.b = BodyBuilder().add("reason", Value(kDenyByHost)).done();
    send_on(*target->connection, std::move(refusal), in.actions);
    close_connection(in.session, *target->connection, kCloseDenied, in.actions);
  }
  in.session.clients.erase(target->id);
}

void on_snap(Incoming& in) {
  handle_snapshot(in.session, in.sender, in.envelope, in.actions);
}

void on_moved(Incoming& in) {
  handle_moved(in.session, in.sender, in.envelope, in.actions);
}

void on_handover(Incoming& in) {
  start_handover(in.session, in.sender, in.envelope, in.actions);
}

struct Row {
  std::string_view kind;
  RoleSet roles;
  void (*handle)(Incoming&);
};

// The kinds that admitted members may send, and who may send each. Every other kind, and a listed
// kind from a role not named, is dropped. A replica's "edit" is not listed: a replica judges edits
// and never makes them.
constexpr std::array kRows{
    Row{kKindBye, kAnyRole, on_bye},
    Row{kKindEnd, kHostOnly, on_end},
    Row{kKindKey, kHostOnly, on_key},
    Row{kKindPing, kAnyRole, on_ping},
    Row{kKindPong, kAnyRole, on_pong},
    Row{kKindPresence, kAnyRole, on_presence},
    Row{kKindEdit, kEditors, on_edit},
    Row{kKindValid, roles_of({Role::replica}), on_valid},
    Row{kKindHold, kAnyRole, on_hold},
    Row{kKindRelease, kAnyRole, on_release},
    Row{kKindLock, kHostOnly, on_lock},
    Row{kKindUnlock, kHostOnly, on_unlock},
    Row{kKindSave, kHostOnly, on_save},
    Row{kKindSnap, roles_of({Role::host, Role::replica}), on_snap},
    // Any member may send it; the handler heeds only the target of a pending hand-over.
    Row{kKindMoved, kAnyRole, on_moved},
    Row{kKindHandover, kHostOnly, on_handover},
    Row{kKindInvite, kHostOnly, on_invite},
    Row{kKindUninvite, kHostOnly, on_uninvite},
    // Any member may ask; the handler answers those who may not have a key with a refusal.
    Row{kKindAssistant, kAnyRole, on_assistant},
    Row{kKindRole, kHostOnly, on_role},
    Row{kKindRemove, kHostOnly, on_remove},
    Row{kKindApprove, kHostOnly, on_approve},
    Row{kKindDeny, kHostOnly, on_deny},
};

}  // namespace

void dispatch_message(LiveSession& session, ClientId sender, ConnectionId connection,
                      Envelope envelope, Millis now, SessionActions& actions) {
  const auto found = session.clients.find(sender);
  if (found == session.clients.end()) return;
  SessionClient& client = found->second;

  if (client.presence == Presence::waiting) {
    // Until admitted a client may only go; it has told nobody it was here.
    if (envelope.t != kKindBye) return;
    session.clients.erase(found);
    close_connection(session, connection, kCloseBye, actions);
    return;
  }
  for (const Row& row : kRows) {
    if (row.kind != envelope.t) continue;
    if (!has_role(row.roles, client.role)) return;
    Incoming in{session, sender, client, connection, envelope, now, actions};
    row.handle(in);
    return;
  }
}

}  // namespace live
