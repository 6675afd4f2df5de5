// The welcome of an admitted or returning client, and its catch-up choice.

#include "live/session/admission.h"
#include "live/session/catchup.h"
#include "live/session/edits.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

// Lists those who are in, without the receiver itself and without replicas. `of` is added only
// when it is not 0, so its absence stands for 0.
Value peers_value(const LiveSession& session, ClientId self) {
  Array peers;
  for (const auto& [id, client] : session.clients) {
    if (id == self || client.presence != Presence::in || client.role == Role::replica) continue;
    BodyBuilder peer;
    peer.add("c", Value(id))
        .add("name", Value(client.name))
        .add("role", Value(role_name(client.role)))
        .add("via", Value(client.via));
    if (client.of != 0) peer.add("of", Value(client.of));
    peers.push_back(peer.done());
  }
  return Value::array(std::move(peers));
}

Value holds_value(const LiveSession& session) {
  Map holds;
  for (const auto& [key, hold] : session.holds) holds.emplace_back(Value(key), Value(hold.holder));
  return Value::map(std::move(holds));
}

Value locks_value(const LiveSession& session) {
  Array locks;
  for (const std::string& key : session.locks) locks.emplace_back(key);
  return Value::array(std::move(locks));
}

}  // namespace

// Works out which commit the client already knows and whether the log reaches back that far, picks
// the catch-up from that, then sends the welcome followed by the catch-up itself. Without a client
// or a connection it does nothing.
void send_welcome(LiveSession& session, ClientId id, bool resumed, std::uint64_t resume_q,
                  SessionActions& actions) {
  const auto found = session.clients.find(id);
  if (found == session.clients.end() || !found->second.connection) return;
  const SessionClient& client = found->second;

  // The oldest point from which the log still holds every commit.
  const std::uint64_t floor =
      session.log.empty() ? session.seq : elapsed_ms(session.log.front().q, 1);
  // With commits 11 to 20 in the log, `floor` is 10: a client that knows 10 can be brought up from
  // the log, but one that knows 9 lacks commit 10, which is gone. With an empty log only
  // `session.seq` itself will do.
  std::uint64_t known = 0;
  bool usable = false;
  if (resumed) {
    known = resume_q;
    // The upper bound turns down a returning client that claims a commit later than the session's
    // last.
    usable = floor <= known && known <= session.seq;
  } else if (!client.hash.empty() && client.hash == session.saved.hash) {
    // A client whose content matches the saved state is treated as knowing everything up to the
    // save.
    known = session.saved.q;
    usable = known >= floor;
  }
  // The order of the cases matters: a replica gets nothing even if the log would do, and a client
  // with `of` set gets nothing only when the log cannot be used.
  std::string_view catchup = kCatchupSnapshot;
  if (client.role == Role::replica)
    catchup = kCatchupNone;
  else if (usable)
    catchup = kCatchupLog;
  else if (client.of != 0)
    catchup = kCatchupNone;

  Envelope welcome = new_envelope(kKindWelcome);
  welcome.s = session.id;
  welcome.q = session.seq;
  welcome.b = BodyBuilder()
                  .add("c", Value(id))
                  .add("prefix", Value(client.prefix))
                  .add("role", Value(role_name(client.role)))
                  .add("token", Value(client.token))
                  .add("session", Value(session.id))
                  .add("app", Value(session.config.app))
                  .add("schema", Value(session.config.schema))
                  .add("peers", peers_value(session, id))
                  .add("holds", holds_value(session))
                  .add("locks", locks_value(session))
                  .add("saved", BodyBuilder()
                                    .add("q", Value(session.saved.q))
                                    .add("hash", Value(session.saved.hash))
                                    .done())
                  .add("catchup", Value(catchup))
                  .add("last_n", Value(client.last_n))
                  .done();
  // Goes out ahead of any commits, so the client learns the kind of catch-up before it arrives.
  send_on(*client.connection, std::move(welcome), actions);

  if (catchup == kCatchupLog) {
    // A client that knows 15 of 20 gets 16 to 20; one that knows 20 gets none.
    for (const LogEntry& entry : session.log)
      if (entry.q > known) send_on(*client.connection, commit_message(entry), actions);
  } else if (catchup == kCatchupSnapshot) {
    // Queued before the call, which is not told whom to serve.
    session.snapshot_queue.push_back(id);
    serve_next_snapshot(session, actions);
  }
}

}  // namespace live
