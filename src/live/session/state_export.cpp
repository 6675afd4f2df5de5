// Writing a running session out as its state map.

#include <algorithm>
#include <map>

#include "live/msg/msgpack.h"
#include "live/session/session_texts.h"
#include "live/session/state.h"
#include "util/fatal.h"

namespace live {
namespace {

// Writes a live session out as one ordered map, reading the session without changing it.
// export_state adds the plain fields itself and has a helper build each table; locks and log
// entries are taken over as they stand, while clients, revisions and invites are filtered,
// adjusted or sorted on the way. Times and expiry are judged against session.now, so the map is a
// snapshot of that moment. encode_state turns the finished map into bytes as a separate step.
Value locks_value(const std::set<std::string>& locks) {
  Array items;
  items.reserve(locks.size());
  // A set of texts is already in byte order.
  for (const std::string& key : locks) items.emplace_back(key);
  return Value::array(std::move(items));
}

// The smallest edit number per author among the edits taken but not yet committed.
std::map<ClientId, std::uint64_t> pending_edits(const LiveSession& session) {
  std::map<ClientId, std::uint64_t> smallest;
  // try_emplace stores the first number seen for an author and leaves an existing one alone, which
  // is then lowered if needed. Edits 7 and 5 of one author leave 5.
  const auto note = [&smallest](const QueuedEdit& edit) {
    const auto [at, fresh] = smallest.try_emplace(edit.c, edit.n);
    if (!fresh) at->second = std::min(at->second, edit.n);
  };
  for (const QueuedEdit& edit : session.edit_queue) note(edit);
  // The edit under validation is not in the log yet either. Without it, "last_n" could cover its
  // number and the edit would be lost in the hand-over.
  if (session.validating) note(*session.validating);
  return smallest;
}

Value clients_value(const LiveSession& session, std::optional<ClientId> target) {
  const std::map<ClientId, std::uint64_t> pending = pending_edits(session);
  Array records;
  for (const auto& [id, client] : session.clients) {
    // Waiting clients were never members, replicas are the host's own helpers, and a client
    // without a token can never come back.
    if (client.presence == Presence::waiting || client.token.empty() ||
        client.role == Role::replica)
      continue;
    Role role = client.role;
    // With target 3 and client 1 as host, 3 is written as host and 1 as editor; other roles stay.
    // The target has to pass the filter above, or the map names no host at all.
    if (target) {
      if (id == *target)
        role = Role::host;
      else if (role == Role::host)
        role = Role::editor;
    }
    // The edits that the state does not hold must all lie above "last_n", so that the client
    // sends them again to the new host.
    std::uint64_t last_n = client.last_n;
    // A last_n of 9 with edits 7 and 8 pending is written as 6. Number 0 is handled apart because
    // subtracting 1 would wrap to a huge value.
    if (const auto first = pending.find(id); first != pending.end())
      last_n = std::min(last_n, first->second == 0 ? 0 : first->second - 1);
    records.push_back(client_record_value(client, role, last_n));
  }
  return Value::array(std::move(records));
}

Value revisions_value(const LiveSession& session) {
  // Sorting pointers avoids copying the keys. They stay valid because the session is not changed
  // while they are in use.
  std::vector<const std::pair<const std::string, KeyRevision>*> entries;
  entries.reserve(session.revisions.size());
  for (const auto& entry : session.revisions) entries.push_back(&entry);
  // The table has no order of its own; sorted, the same session always gives the same bytes.
  std::ranges::sort(entries, [](const auto* a, const auto* b) { return a->first < b->first; });
  Array records;
  records.reserve(entries.size());
  for (const auto* entry : entries) {
    // Write counts live in a table of their own. A key that is missing there is written with 0,
    // and the import stores no count for 0, so it stays missing.
    const auto written = session.writes.find(entry->first);
    records.push_back(revision_record_value(entry->first, entry->second,
                                            written == session.writes.end() ? 0 : written->second));
  }
  return Value::array(std::move(records));
}

Value props_value(const LiveSession& session) {
  Array records;
  records.reserve(session.props.size());
  // The fields are known by position alone: import_props reads key, revision and author at indices
  // 0, 1 and 2.
  for (const auto& [key, prop] : session.props)
    records.push_back(Value::array({Value(key), Value(prop.rev), Value(prop.by)}));
  return Value::array(std::move(records));
}

Value invites_value(const LiveSession& session) {
  Array records;
  // The strict comparison means that a written invite has at least 1 ms left, which the import
  // requires. Rejoin keys are not written, since the import makes them again from the client
  // tickets.
  for (const auto& [kid, key] : session.keys)
    if (key.kind == KeyKind::invite && key.expires > session.now)
      records.push_back(invite_record_value(key, session.now));
  return Value::array(std::move(records));
}

}  // namespace

// Role and last_n are parameters because the written values may differ from the client's own, as
// clients_value works them out.
Value client_record_value(const SessionClient& client, Role role, std::uint64_t last_n) {
  BodyBuilder record;
  record.add("c", Value(client.id))
      .add("name", Value(client.name))
      .add("device", Value(client.device))
      .add("role", Value(role_name(role)))
      .add("prefix", Value(client.prefix))
      .add("token", Value(client.token))
      .add("last_n", Value(last_n));
  // An absent ticket reads back as empty and an absent "of" as 0, so leaving them out loses
  // nothing.
  if (!client.ticket.empty()) record.add("ticket", Value::bin(client.ticket));
  if (client.of != 0) record.add("of", Value(client.of));
  return record.done();
}

Value log_entries_value(const std::deque<LogEntry>& log) {
  Array records;
  records.reserve(log.size());
  for (const LogEntry& entry : log) {
    records.push_back(BodyBuilder()
                          .add("q", Value(entry.q))
                          .add("c", Value(entry.c))
                          .add("n", Value(entry.n))
                          .add("label", Value(entry.label))
                          .add("ops", entry.ops)
                          .add("touched", entry.touched)
                          .done());
  }
  return Value::array(std::move(records));
}

// import_revisions reads these five fields by index, so a field put in the middle would shift the
// meaning of those after it.
Value revision_record_value(const std::string& key, const KeyRevision& revision,
                            std::uint64_t writes) {
  return Value::array({Value(key), Value(revision.rev), Value(revision.by), Value(revision.deleted),
                       Value(writes)});
}

// The expiry is written as time left, because the clock counts from this server's start and means
// nothing to another one. Expiring at 90000 with now at 30000 gives 60000, which the import adds
// to its own now.
Value invite_record_value(const SessionKey& invite, Millis now) {
  return BodyBuilder()
      .add("code", Value(invite.code))
      .add("secret", Value::bin(invite.secret))
      .add("one_time", Value(invite.one_time))
      .add("left", Value(elapsed_ms(invite.expires, now)))
      .done();
}

// The target affects only the roles in the client records. The calls follow the fixed order of the
// map's entries, so moving one would change the format.
Value export_state(const LiveSession& session, std::optional<ClientId> target) {
  return BodyBuilder()
      .add("format", Value(kStateFormat))
      .add("v", Value(kStateVersion))
      .add("session", Value(session.id))
      .add("app", Value(session.config.app))
      .add("schema", Value(session.config.schema))
      .add("seq", Value(session.seq))
      .add("next_client", Value(session.next_client))
      .add("saved", BodyBuilder()
                        .add("q", Value(session.saved.q))
                        .add("hash", Value(session.saved.hash))
                        .done())
      .add("locks", locks_value(session.locks))
      .add("clients", clients_value(session, target))
      .add("log", log_entries_value(session.log))
      .add("keys", revisions_value(session))
      .add("props", props_value(session))
      .add("invites", invites_value(session))
      .done();
}

Bytes encode_state(const Value& state) {
  Bytes out;
  if (!msgpack::encode_into(state, out)) util::stop_process(kStateEncodesMessage);
  return out;
}

}  // namespace live
