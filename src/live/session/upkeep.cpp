/*
 * Moves a session on to a given time in one pass whose steps share the same `now` and the
 * session's tables. Edits are handled first, then presence and pings go out, and only after that
 * are silent members, stalled connections and expired entries removed. Outgoing messages are
 * gathered in the `SessionActions` handed from step to step. The times of the last presence batch
 * and the last ping are kept in the session, so passes may come more often than either is due.
 */
#include "live/session/upkeep.h"

#include <algorithm>

#include "live/session/admission.h"
#include "live/session/catchup.h"
#include "live/session/edits.h"
#include "live/session/gate.h"
#include "live/session/holds.h"
#include "live/session/invites.h"
#include "live/session/leave.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

void drain_all(LiveSession& session, Millis now) {
  // The loop stands on an entry of `session.clients`, so draining a queue must leave the table's
  // entries in place.
  for (auto& [id, client] : session.clients)
    if (!client.edits.empty()) drain_edit_queue(session, id, now);
}

void send_presence_batch(LiveSession& session, Millis now, SessionActions& actions) {
  if (elapsed_ms(now, session.last_presence_at) < kPresenceInterval) return;
  // The interval restarts even when nothing has changed, so a change made just after an empty
  // batch waits for the next one.
  session.last_presence_at = now;
  // The pointers lead into `session.clients`; no client may be removed before the sends below have
  // copied the values.
  std::vector<std::pair<ClientId, const Value*>> changed;
  for (auto& [id, client] : session.clients) {
    // One that is not in keeps its change until it is in again; one that has used up its
    // allowance until it has a token again (by then its latest value is the one that goes).
    if (!client.presence_changed || client.presence != Presence::in) continue;
    // Tested last, so a token is spent only on a change that goes out in this batch.
    if (!take_token(client.presence_tokens, client.presence_tokens_at, now, kPresenceRatePerSecond,
                    kPresenceBurst))
      continue;
    client.presence_changed = false;
    changed.emplace_back(id, &client.presence_value);
  }
  if (changed.empty()) return;
  for (const auto& [id, client] : session.clients) {
    if (client.presence != Presence::in || client.role == Role::replica || !client.connection)
      continue;
    // Each receiver's map leaves out its own change. If only client 3 changed, 3 gets no message
    // and the others get one entry.
    Map peers;
    for (const auto& [peer, value] : changed)
      if (peer != id) peers.emplace_back(Value(peer), *value);
    if (peers.empty()) continue;
    Envelope e = new_envelope(kKindPresence);
    e.b = BodyBuilder().add("peers", Value::map(std::move(peers))).done();
    send_on(*client.connection, std::move(e), actions);
  }
}

// The connection table has no order; visiting it sorted keeps the actions reproducible.
template <typename Keep>
std::vector<ConnectionId> sorted_connections(const LiveSession& session, Keep keep) {
  std::vector<ConnectionId> ids;
  for (const auto& [id, record] : session.connections)
    if (keep(record)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void ping_members(LiveSession& session, Millis now, SessionActions& actions) {
  // A ping is due only once more than the interval has passed, whereas presence goes at exactly
  // its interval.
  if (elapsed_ms(now, session.last_ping_at) <= kPingInterval) return;
  session.last_ping_at = now;
  const auto bound = [](const SessionConnection& record) { return record.client.has_value(); };
  for (const ConnectionId id : sorted_connections(session, bound)) {
    Envelope ping = new_envelope(kKindPing);
    ping.n = now;
    send_on(id, std::move(ping), actions);
  }
}

void time_out_connections(LiveSession& session, Millis now, SessionActions& actions) {
  const auto stalled = [now](const SessionConnection& record) {
    if (record.client || record.local) return false;
    // Naming a key restarts the clock: from then on the limit runs from `pake_at` instead of the
    // opening.
    const Millis since = record.pake_kid ? record.pake_at : record.opened_at;
    return elapsed_ms(now, since) > kConnectionTimeout;
  };
  for (const ConnectionId id : sorted_connections(session, stalled)) {
    const auto record = session.connections.find(id);
    if (record == session.connections.end()) continue;  // closed by an earlier one's wrong try
    // Copied first, because closing the connection may remove the record it is read from.
    const std::optional<std::string> kid = record->second.pake_kid;
    close_connection(session, id, kCloseTimeout, actions);
    // Running out of time after naming a key counts as a wrong try on it; a connection that named
    // none costs no key anything.
    if (kid) count_wrong_try(session, *kid, now, actions);
  }
}

void expire_keys(LiveSession& session, Millis now, SessionActions& actions) {
  for (auto key = session.keys.begin(); key != session.keys.end();) {
    // A key is already expired at the very millisecond of `expires`.
    if (now < key->second.expires) {
      ++key;
      continue;
    }
    // The id and kind are taken before the erase, which destroys the entry they come from. Hosts
    // are not told about assistant keys.
    const std::string kid = key->first;
    const bool announced = key->second.kind != KeyKind::assistant;
    key = session.keys.erase(key);
    if (announced) notify_hosts(session, code_gone_message(kid, kGoneExpired), actions);
  }
}

void forget_away_clients(LiveSession& session, Millis now) {
  for (auto client = session.clients.begin(); client != session.clients.end();) {
    if (client->second.presence == Presence::away &&
        elapsed_ms(now, client->second.away_since) > kAwayLimit) {
      // The rejoin key goes with its client, and goes first, since its id is derived from the
      // entry erased next.
      session.keys.erase(rejoin_kid(client->first));
      client = session.clients.erase(client);
    } else {
      ++client;
    }
  }
}

}  // namespace

// Only collects ids and changes nothing. The result is a separate list, so the caller can make
// clients leave while walking it.
std::vector<ClientId> silent_clients(const LiveSession& session, Millis now) {
  std::vector<ClientId> silent;
  for (const auto& [id, client] : session.clients) {
    if (client.presence == Presence::away || !client.connection) continue;
    // With a limit of 6,000 ms, a client last heard 6,000 ms ago stays and one at 6,001 ms is
    // silent.
    if (elapsed_ms(now, client.last_seen) <= kSilenceLimit) continue;
    // The window's own page never goes silent; a record that is already gone counts as remote.
    const auto record = session.connections.find(*client.connection);
    if (record != session.connections.end() && record->second.local) continue;
    silent.push_back(id);
  }
  return silent;
}

void upkeep_pass(LiveSession& session, Millis now, SessionActions& actions) {
  drain_all(session, now);
  run_edit_pipeline(session, actions);
  send_presence_batch(session, now, actions);
  ping_members(session, now, actions);
  // A silent host ends the session; the passes after it then find nobody left to tell.
  for (const ClientId id : silent_clients(session, now))
    client_leave(session, id, now, LeaveMode::gone, actions);
  time_out_connections(session, now, actions);
  expire_holds(session, now, actions);
  expire_keys(session, now, actions);
  expire_snapshot_request(session, now, actions);
  forget_away_clients(session, now);
}

}  // namespace live
