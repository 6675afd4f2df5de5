/*
 * Runs the host's side of the key exchange that a connection must finish before it counts as
 * admitted. The connection's record carries the progress between messages: with no exchange
 * stored, a message starts one against the key it names, and the next message is taken as the
 * peer's confirmation. A good confirmation marks the record as passed and queues the frame keys; a
 * wrong one closes the connection and counts against the session key, which is withdrawn at the
 * limit.
 */
#include "live/session/gate.h"

#include "live/session/invites.h"
#include "live/session/pake.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

bool key_accepts(const SessionKey& key, Millis now) {
  // The bound is exclusive: a key with expires 5000 is accepted at 4999 and refused at 5000.
  return now < key.expires;
}

void first_message(LiveSession& session, ConnectionId connection, SessionConnection& record,
                   const Envelope& envelope, Millis now, SessionActions& actions) {
  const std::string kid(map_get_str(envelope.b, "kid").value_or(""));
  const Value* m = map_get(envelope.b, "m");
  const ByteView joiner_message = m && m->as_bin() ? *m->as_bin() : ByteView{};

  const auto key = session.keys.find(kid);
  if (key == session.keys.end() || !key_accepts(key->second, now)) {
    close_connection(session, connection, kCloseUnknownCode, actions);
    return;
  }
  // A failure here closes the connection without adding to the key's wrong tries; only a failed
  // confirmation does that.
  auto state =
      host_pake_reply(key->second.secret, key->second.context, joiner_message, session.entropy());
  if (!state) {
    close_connection(session, connection, kBadHandshake, actions);
    return;
  }
  Envelope reply = new_envelope(kKindPake);
  reply.b = BodyBuilder().add("m", Value::bin(state->host_message)).done();
  record.pake_kid = kid;
  record.pake = std::move(*state);
  // The serial tells this key from a later one stored under the same kid.
  record.pake_key_serial = key->second.serial;
  record.pake_at = now;
  record.kid = kid;
  send_on(connection, std::move(reply), actions);
}

void confirmation(LiveSession& session, ConnectionId connection, SessionConnection& record,
                  const Envelope& envelope, Millis now, SessionActions& actions) {
  // The stored exchange is taken out before any check, so each one gets a single confirmation
  // attempt, whatever the outcome.
  const std::string kid = std::move(*record.pake_kid);
  const PakeState state = std::move(*record.pake);
  record.pake_kid.reset();
  record.pake.reset();

  // The key must still be the one the exchange began with: withdrawn, expired, replaced or used
  // up meanwhile, it admits nobody, so a one-time invite never lets two racing joiners in.
  const auto key = session.keys.find(kid);
  if (key == session.keys.end() || key->second.serial != record.pake_key_serial ||
      !key_accepts(key->second, now)) {
    close_connection(session, connection, kCloseUnknownCode, actions);
    return;
  }

  const Value* m = map_get(envelope.b, "m");
  const ByteView peer = m && m->as_bin() ? *m->as_bin() : ByteView{};
  auto confirmed = confirm_peer(state, PakeSide::host, peer);
  if (!confirmed) {
    close_connection(session, connection, kWrongCode, actions);
    // This may erase the entry `key` points to, so the iterator must not be used afterwards.
    count_wrong_try(session, kid, now, actions);
    return;
  }

  record.gate = true;
  record.keyed = true;
  record.aud = std::move(confirmed->audience);
  record.ticket = Bytes(confirmed->ticket.view().begin(), confirmed->ticket.view().end());

  Envelope reply = new_envelope(kKindPake);
  reply.b = BodyBuilder().add("m", Value::bin(confirmed->confirmation.view())).done();
  send_on(connection, std::move(reply), actions);
  actions.push_back(actions::InstallKeys{std::move(confirmed->frame_keys), connection});

  SessionKey& used = key->second;
  // Success clears the count, so only wrong tries in a row add up.
  used.tries = 0;
  if (used.kind == KeyKind::assistant) record.acting_for = used.owner;
  if (used.one_time) {
    // Read before the erase, which leaves `used` dangling.
    const bool announce = used.kind != KeyKind::assistant;
    session.keys.erase(key);
    if (announce) notify_hosts(session, code_gone_message(kid, kGoneUsed), actions);
  }
}

}  // namespace

void handshake_step(LiveSession& session, ConnectionId connection, const Envelope& envelope,
                    Millis now, SessionActions& actions) {
  const auto found = session.connections.find(connection);
  if (found == session.connections.end()) return;
  if (!found->second.pake_kid)
    first_message(session, connection, found->second, envelope, now, actions);
  else
    confirmation(session, connection, found->second, envelope, now, actions);
}

void count_wrong_try(LiveSession& session, const std::string& kid, Millis now,
                     SessionActions& actions) {
  const auto key = session.keys.find(kid);
  if (key == session.keys.end()) return;
  // With a limit of three, the first and second wrong try return here and the third goes on.
  if (++key->second.tries < kMaxWrongTries) return;

  const SessionKey burnt = std::move(key->second);
  // `kid` is still read below, so callers must not pass a reference to the map's own key.
  session.keys.erase(key);
  switch (burnt.kind) {
    case KeyKind::invite:
      notify_hosts(session, code_gone_message(kid, kGoneWrongTries), actions);
      create_invite(session, burnt.one_time, burnt.ttl, kid, now, actions);
      break;
    case KeyKind::relay:
      notify_hosts(session, code_gone_message(kid, kGoneWrongTries), actions);
      break;
    case KeyKind::rejoin:
    case KeyKind::assistant:
      break;
  }
}

}  // namespace live
