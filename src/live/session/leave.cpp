#include "live/session/leave.h"

#include <algorithm>
#include <vector>

#include "live/session/admission.h"
#include "live/session/catchup.h"
#include "live/session/edits.h"
#include "live/session/holds.h"
#include "live/session/session_texts.h"

namespace live {

void client_leave(LiveSession& session, ClientId id, Millis now, LeaveMode mode,
                  SessionActions& actions) {
  const auto found = session.clients.find(id);
  if (found == session.clients.end() || found->second.presence == Presence::away) return;
  SessionClient& client = found->second;
  const Presence was = client.presence;
  const Role role = client.role;
  client.presence = Presence::away;
  client.away_since = now;

  if (session.handover_target == id && !session.session_moved) {
    session.handover_target.reset();
    Envelope off = new_envelope(kKindHandoverOff);
    off.b = BodyBuilder().add("to", Value(id)).add("reason", Value(kCloseGone)).done();
    notify_hosts(session, off, actions);
  }
  if (mode == LeaveMode::removed) {
    client.token.clear();
    session.keys.erase(rejoin_kid(id));
    // A removed client's edits that were still waiting for their turn go with it: the host or the
    // flood limit has just refused to hear more from it.
    client.edits.clear();
    client.edits_bytes = 0;
  }
  if (client.token.empty()) remove_assistants(session, id, now, actions);

  const std::string_view word = mode == LeaveMode::gone ? kCloseGone : kCloseRemoved;
  // Looked up again: removing assistants may have changed the table.
  const auto still = session.clients.find(id);
  if (still == session.clients.end()) return;
  SessionClient& leaving = still->second;
  if (leaving.connection) {
    close_connection(session, *leaving.connection, word, actions);
    leaving.connection.reset();
  }

  if (was == Presence::waiting) {
    session.clients.erase(id);
    return;
  }
  if (session.replica == id) session.replica.reset();
  // The verdict will never come: the edit goes back to the front, for another replica or, without
  // one, the host's own checks.
  if (session.validating_by == id) take_back_judged_edit(session);
  if (session.snapshot_for == id) session.snapshot_for.reset();
  std::erase(session.snapshot_queue, id);

  drop_holds_of(session, id, actions);
  if (role != Role::replica) {
    Envelope peer = new_envelope(kKindPeer);
    peer.b = BodyBuilder().add("c", Value(id)).add("state", Value(word)).done();
    broadcast(session, peer, id, actions);
  }
  if (mode == LeaveMode::gone && role == Role::host) end_session(session, kEndHostLeft, actions);
  serve_next_snapshot(session, actions);
}

void remove_assistants(LiveSession& session, ClientId owner, Millis now, SessionActions& actions) {
  std::erase_if(session.keys, [owner](const auto& entry) {
    return entry.second.kind == KeyKind::assistant && entry.second.owner == owner;
  });
  std::vector<ClientId> assistants;
  for (const auto& [id, client] : session.clients)
    if (client.of == owner && client.presence != Presence::away) assistants.push_back(id);
  if (assistants.empty()) return;
  for (const ClientId id : assistants) {
    // An earlier one's leaving may have taken this one with it.
    const auto found = session.clients.find(id);
    if (found == session.clients.end()) continue;
    const SessionClient& assistant = found->second;
    if (assistant.connection) {
      Envelope removed = new_envelope(kKindRemoved);
      removed.b = BodyBuilder().add("reason", Value(kReasonPerson)).done();
      send_on(*assistant.connection, std::move(removed), actions);
    }
    client_leave(session, id, now, LeaveMode::removed, actions);
  }
  rekey_all(session, actions);
}

void rekey_all(const LiveSession& session, SessionActions& actions) {
  std::vector<ConnectionId> keyed;
  for (const auto& [id, record] : session.connections)
    if (record.keyed) keyed.push_back(id);
  std::sort(keyed.begin(), keyed.end());
  for (const ConnectionId id : keyed) {
    actions.push_back(actions::Rekey{id});
    send_on(id, new_envelope(kKindRekey), actions);
  }
}

void end_session(LiveSession& session, std::string_view reason, SessionActions& actions) {
  if (session.ended) return;
  Envelope end = new_envelope(kKindEnd);
  end.b = BodyBuilder().add("reason", Value(reason)).add("q", Value(session.seq)).done();
  broadcast(session, end, std::nullopt, actions);
  for (auto& [id, client] : session.clients) {
    if (client.connection) {
      session.connections.erase(*client.connection);
      actions.push_back(actions::Close{std::string(kCloseEnded), *client.connection});
      client.connection.reset();
    }
    client.presence = Presence::away;
  }
  std::vector<ConnectionId> rest;
  for (const auto& [id, record] : session.connections)
    if (!record.client) rest.push_back(id);
  // The table has no order of its own; closing in id order keeps the actions reproducible.
  std::sort(rest.begin(), rest.end());
  for (const ConnectionId id : rest)
    actions.push_back(actions::Close{std::string(kCloseEnded), id});
  session.connections.clear();
  session.keys.clear();
  session.ended = true;
}

}  // namespace live
