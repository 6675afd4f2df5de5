#include "live/session/catchup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "live/session/chunks.h"
#include "live/session/edits.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

bool is_in(const LiveSession& session, ClientId id) {
  const auto found = session.clients.find(id);
  return found != session.clients.end() && found->second.presence == Presence::in;
}

bool passed_over(const LiveSession& session, ClientId id) {
  return std::ranges::find(session.snapshot_passed_over, id) != session.snapshot_passed_over.end();
}

// The replica when there is one, else the lowest host that is in; a source that already failed
// the joiner now served is not asked again.
std::optional<ClientId> choose_source(const LiveSession& session) {
  if (session.replica && !passed_over(session, *session.replica)) return session.replica;
  for (const auto& [id, client] : session.clients)
    if (client.role == Role::host && client.presence == Presence::in && !passed_over(session, id))
      return id;
  return std::nullopt;
}

// Without a snapshot the joiner can only be brought up from the log, and only when the log still
// reaches back to the first commit.
void serve_without_snapshot(LiveSession& session, ClientId joiner, SessionActions& actions) {
  Envelope none = new_envelope(kKindSnap);
  none.b = BodyBuilder().add("i", Value(0)).add("of", Value(0)).done();
  send_to_client(session.clients, joiner, none, actions);
  if (session.log.empty() || session.log.front().q > 1) return;
  for (const LogEntry& entry : session.log)
    send_to_client(session.clients, joiner, commit_message(entry), actions);
}

// Takes joiners from the front until one waits for an answer or the queue is empty.
void serve_queue(LiveSession& session, SessionActions& actions) {
  if (session.snapshot_queue.empty()) return;
  if (session.clients.empty()) {
    session.snapshot_queue.clear();
    return;
  }
  while (!session.snapshot_queue.empty()) {
    const ClientId joiner = session.snapshot_queue.front();
    session.snapshot_queue.pop_front();
    if (!is_in(session, joiner)) {
      session.snapshot_passed_over.clear();
      continue;
    }
    const std::optional<ClientId> source = choose_source(session);
    if (source && *source != joiner) {
      session.snapshot_for = joiner;
      session.snapshot_source = source;
      session.snapshot_asked_at = session.now;
      Envelope request = new_envelope(kKindSnapreq);
      request.b = BodyBuilder().add("for", Value(joiner)).done();
      send_to_client(session.clients, *source, request, actions);
      return;
    }
    session.snapshot_passed_over.clear();
    serve_without_snapshot(session, joiner, actions);
  }
}

// The request in flight will not be answered: its joiner goes back to the front and the next
// source is asked.
void pass_over_source(LiveSession& session, SessionActions& actions) {
  if (session.snapshot_source) session.snapshot_passed_over.push_back(*session.snapshot_source);
  session.snapshot_queue.push_front(*session.snapshot_for);
  session.snapshot_for.reset();
  session.snapshot_source.reset();
  serve_queue(session, actions);
}

// The connection of a joiner that can still hear its catch-up; without one every message of it
// would be dropped, so none is built.
std::optional<ConnectionId> joiner_connection(const LiveSession& session, ClientId joiner) {
  const auto found = session.clients.find(joiner);
  return found == session.clients.end() ? std::nullopt : found->second.connection;
}

void send_revisions(const LiveSession& session, ConnectionId connection, std::uint64_t q,
                    SessionActions& actions) {
  std::vector<std::pair<const std::string*, std::uint64_t>> covered;
  for (const auto& [key, revision] : session.revisions)
    if (revision.rev >= 1 && revision.rev <= q) covered.emplace_back(&key, revision.rev);
  // Byte order, a prefix first: the joiner and a later snapshot see the keys in the same order
  // whatever order the table happens to hold them in.
  std::ranges::sort(covered, [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (std::size_t from = 0; from < covered.size(); from += kRevsPerMessage) {
    const std::size_t to = std::min(from + kRevsPerMessage, covered.size());
    Map keys;
    keys.reserve(to - from);
    for (std::size_t i = from; i < to; ++i)
      keys.emplace_back(Value(*covered[i].first), Value(covered[i].second));
    Envelope revs = new_envelope(kKindRevs);
    revs.q = q;
    revs.b = BodyBuilder().add("keys", Value::map(std::move(keys))).done();
    send_on(connection, std::move(revs), actions);
  }
}

void send_chunks(ConnectionId connection, std::uint64_t q, ByteView data, std::string_view enc,
                 SessionActions& actions) {
  const std::size_t count = chunk_count(data.size());
  for (std::size_t i = 0; i < count; ++i) {
    BodyBuilder body;
    body.add("i", Value(i)).add("of", Value(count)).add("data", Value::bin(chunk_at(data, i)));
    if (i == 0) body.add("enc", Value(enc)).add("bytes", Value(data.size()));
    Envelope chunk = new_envelope(kKindSnap);
    chunk.q = q;
    chunk.b = body.done();
    send_on(connection, std::move(chunk), actions);
  }
}

}  // namespace

void serve_next_snapshot(LiveSession& session, SessionActions& actions) {
  if (session.snapshot_for) {
    if (!session.snapshot_source || !is_in(session, *session.snapshot_source))
      pass_over_source(session, actions);
    return;
  }
  session.snapshot_passed_over.clear();
  serve_queue(session, actions);
}

void handle_snapshot(LiveSession& session, ClientId sender, const Envelope& envelope,
                     SessionActions& actions) {
  if (!session.snapshot_for || session.snapshot_source != sender) return;
  const Value& body = envelope.b;
  const Map* entries = body.as_map();
  if (entries == nullptr || entries->empty()) return;
  if (map_get_u64(body, "for") != std::uint64_t{*session.snapshot_for}) return;
  const ClientId joiner = *session.snapshot_for;

  const std::uint64_t q = std::min(map_get_u64(body, "q").value_or(session.seq), session.seq);
  const Value* data_value = map_get(body, "data");
  const ByteView data = data_value && data_value->as_bin() ? *data_value->as_bin() : ByteView{};
  const std::string_view enc = map_get_str(body, "enc").value_or("");

  if (const auto connection = joiner_connection(session, joiner)) {
    send_revisions(session, *connection, q, actions);
    send_chunks(*connection, q, data, enc, actions);
    for (const LogEntry& entry : session.log)
      if (entry.q > q) send_on(*connection, commit_message(entry), actions);
  }

  session.snapshot_for.reset();
  session.snapshot_source.reset();
  session.snapshot_passed_over.clear();
  serve_queue(session, actions);
}

void expire_snapshot_request(LiveSession& session, Millis now, SessionActions& actions) {
  if (!session.snapshot_for || elapsed_ms(now, session.snapshot_asked_at) <= kSnapshotAnswerLimit)
    return;
  pass_over_source(session, actions);
}

}  // namespace live
