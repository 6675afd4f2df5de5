#include "live/session/dispatch.h"

#include "live/session/admission.h"
#include "live/session/invites.h"
#include "live/session/leave.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

// The target of a host's action on a client: the low 32 bits of a non-negative "c", else 0,
// which no client has.
ClientId target_of(const Value& body) {
  return static_cast<ClientId>(map_get_u64(body, "c").value_or(0));
}

SessionClient* changeable_target(LiveSession& session, ClientId target) {
  const auto found = session.clients.find(target);
  if (found == session.clients.end()) return nullptr;
  const Role role = found->second.role;
  // A host or a replica is never changed, approved or denied by another host's message.
  if (role != Role::editor && role != Role::viewer && role != Role::assistant) return nullptr;
  return &found->second;
}

void approve(LiveSession& session, const Value& body, SessionActions& actions) {
  SessionClient* target = changeable_target(session, target_of(body));
  if (target == nullptr || target->presence != Presence::waiting) return;
  const std::string_view word = map_get_str(body, "role").value_or("");
  Role role = Role::editor;
  if (word == "viewer") role = Role::viewer;
  if (word == "assistant") role = Role::assistant;
  if (role != Role::viewer && target->of != 0) role = Role::assistant;
  target->role = role;
  admit_client(session, target->id, actions);
}

void deny(LiveSession& session, const Value& body, SessionActions& actions) {
  SessionClient* target = changeable_target(session, target_of(body));
  if (target == nullptr || target->presence != Presence::waiting) return;
  if (target->connection) {
    Envelope refusal = new_envelope(kKindDeny);
    refusal.b = BodyBuilder().add("reason", Value(kDenyByHost)).done();
    send_on(*target->connection, std::move(refusal), actions);
    close_connection(session, *target->connection, kCloseDenied, actions);
  }
  session.clients.erase(target->id);
}

}  // namespace

void dispatch_message(LiveSession& session, ClientId sender, ConnectionId connection,
                      Envelope envelope, Millis now, SessionActions& actions) {
  const auto found = session.clients.find(sender);
  if (found == session.clients.end()) return;
  SessionClient& client = found->second;
  const std::string_view kind = envelope.t;

  if (client.presence == Presence::waiting) {
    if (kind != kKindBye) return;
    session.clients.erase(found);
    close_connection(session, connection, kCloseBye, actions);
    return;
  }

  const bool host = client.role == Role::host;
  if (kind == kKindBye) {
    client.token.clear();
    client_leave(session, sender, now, LeaveMode::gone, actions);
  } else if (kind == kKindPing) {
    Envelope pong = new_envelope(kKindPong);
    pong.n = envelope.n;
    send_on(connection, std::move(pong), actions);
  } else if (kind == kKindAssistant) {
    issue_assistant_key(session, sender, connection, now, actions);
  } else if (host && kind == kKindKey) {
    register_relay_key(session, envelope.b, now);
  } else if (host && kind == kKindInvite) {
    handle_invite_request(session, envelope.b, now, actions);
  } else if (host && kind == kKindUninvite) {
    withdraw_keys(session, envelope.b, actions);
  } else if (host && kind == kKindApprove) {
    approve(session, envelope.b, actions);
  } else if (host && kind == kKindDeny) {
    deny(session, envelope.b, actions);
  }
  // The remaining kinds (edits, holds and locks, save, snapshots, hand-over, role changes and
  // removal) are taken by their own handlers as they land; until then they are dropped like any
  // message the sender may not send.
}

}  // namespace live
