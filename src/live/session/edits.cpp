/*
 * Takes members' edits from arrival to commit or refusal. An edit waits in its client's own queue
 * until the rate allows it into the session's one queue, where run_edit_pipeline checks it against
 * the locks, holds and revision tables. With a replica present the edit is then parked in
 * `validating` until handle_valid gets the verdict; otherwise it is applied at once. apply_edit
 * gives it the next seq, updates the tables that later checks read, broadcasts the commit and logs
 * it. Byte totals are kept beside the queues, tables and log, and must change with them.
 */
#include "live/session/edits.h"

#include <algorithm>
#include <string>

#include "live/msg/value_size.h"
#include "live/session/holds.h"
#include "live/session/leave.h"
#include "live/session/session_texts.h"

namespace live {
namespace {

constexpr std::string_view kCreate = "c";
constexpr std::string_view kDelete = "d";
constexpr std::string_view kFieldChange = "p";
constexpr std::string_view kRead = "r";
constexpr std::string_view kWhole = "s";

struct Refusal {
  std::string_view reason;
  std::optional<ClientId> by;
};

// The zero byte keeps key and field apart: key "ab" with field "c" and key "a" with field "bc"
// would otherwise share an entry. It also gives all fields of one key a common prefix, which
// apply_edit uses to erase them.
std::string prop_key(std::string_view key, std::string_view field) {
  std::string text(key);
  text.push_back('\0');
  text.append(field);
  return text;
}

// Takes the ops out of the envelope, which is spent.
QueuedEdit queued_edit(Envelope& envelope, ClientId author) {
  QueuedEdit edit;
  edit.label = first_chars(map_get_str(envelope.b, "label").value_or(""), kDisplayTextChars);
  const Value* touched = map_get(envelope.b, "touched");
  edit.touched = collect_touched_keys(touched ? *touched : Value());
  const Value* ops = map_get(envelope.b, "ops");
  // The ops are moved rather than copied, which the const_cast permits because the envelope itself
  // is not const. Label and touched have been read by now, so nothing needs the body afterwards.
  edit.ops = ops ? std::move(*const_cast<Value*>(ops)) : Value::array();
  edit.n = envelope.n;
  edit.c = author;
  return edit;
}

// A delete built on revision r may go ahead unless the key was written whole after r; changes of
// single fields since then do not stop it.
std::optional<Refusal> whole_write_test(const LiveSession& session, const TouchedEntry& entry,
                                        std::optional<ClientId> by) {
  // An entry without a revision claims nothing about what its author saw, so there is nothing to
  // compare. With r 5, a whole write at 7 refuses the delete, while one at 5 or earlier lets it
  // pass.
  if (!entry.r) return std::nullopt;
  const auto written = session.writes.find(entry.k);
  if (written == session.writes.end() || *entry.r >= written->second) return std::nullopt;
  return Refusal{kRefuseChanged, by};
}

// Compares the revision of the one field, not of the key, so two members can change different
// fields of a key without refusing each other. A field with no record counts as revision 0, and
// the match must be exact: if it was last written at 8, r 6 is refused.
std::optional<Refusal> field_test(const LiveSession& session, const TouchedEntry& entry) {
  if (!entry.r || !entry.f) return std::nullopt;
  const auto prop = session.props.find(prop_key(entry.k, *entry.f));
  const std::uint64_t rev = prop == session.props.end() ? 0 : prop->second.rev;
  if (*entry.r == rev) return std::nullopt;
  if (prop == session.props.end()) return Refusal{kRefuseChanged, std::nullopt};
  return Refusal{kRefuseChanged, prop->second.by};
}

// Decides by mode whether the author's view of a key is still current. Creates need the key absent
// or deleted, deletes look at whole writes, field changes look at their field, and the remaining
// modes need the key's exact revision if they name one.
std::optional<Refusal> revision_test(const LiveSession& session, const TouchedEntry& entry) {
  const auto found = session.revisions.find(entry.k);
  if (found == session.revisions.end()) {
    if (entry.m == kCreate) return std::nullopt;
    if (entry.m == kDelete) return whole_write_test(session, entry, std::nullopt);
    if (entry.m == kFieldChange) return field_test(session, entry);
    // For a key with no record, revision 0 is the right claim; any other number refers to a state
    // this session does not know.
    if (entry.r && *entry.r != 0) return Refusal{kRefuseChanged, std::nullopt};
    return std::nullopt;
  }
  const KeyRevision& known = found->second;
  if (entry.m == kCreate) {
    // A deleted key may be created again.
    if (known.deleted) return std::nullopt;
    return Refusal{kRefuseExists, known.by};
  }
  if (known.deleted) return Refusal{kRefuseDeleted, known.by};
  if (entry.m == kDelete) return whole_write_test(session, entry, known.by);
  if (entry.m == kFieldChange) return field_test(session, entry);
  if (entry.r && *entry.r != known.rev) return Refusal{kRefuseChanged, known.by};
  return std::nullopt;
}

// At most what committing the edit adds to the key tables (a key touched twice is counted twice).
std::size_t key_table_growth(const LiveSession& session, const QueuedEdit& edit) {
  std::size_t growth = 0;
  for (const TouchedEntry& entry : edit.touched) {
    // Reads are skipped here because apply_edit records nothing for them; the two must count alike
    // for the limit to hold.
    if (entry.m == kRead) continue;
    if (!session.revisions.contains(entry.k)) growth += key_entry_bytes(entry.k.size());
    if (entry.m == kFieldChange) {
      if (entry.f && !session.props.contains(prop_key(entry.k, *entry.f)))
        growth += key_entry_bytes(entry.k.size() + 1 + entry.f->size());
    } else if (!session.writes.contains(entry.k)) {
      growth += key_entry_bytes(entry.k.size());
    }
  }
  return growth;
}

// The checks in their order; the first failure decides the reason.
std::optional<Refusal> check_edit(const LiveSession& session, const QueuedEdit& edit) {
  const auto author = session.clients.find(edit.c);
  if (author == session.clients.end()) return Refusal{kRefuseGone, std::nullopt};
  // The role is tested here and not only on arrival, since it may have changed while the edit was
  // queued.
  if (author->second.role == Role::viewer || author->second.role == Role::replica)
    return Refusal{kRefuseRole, std::nullopt};
  for (const TouchedEntry& entry : edit.touched)
    if (session.locks.contains(entry.k)) return Refusal{kRefuseLocked, std::nullopt};
  if (!session.holds.empty()) {
    for (const TouchedEntry& entry : edit.touched) {
      // Another member's hold stops deletes, whole writes and reads flagged `g`. Creates, field
      // changes and plain reads pass, and the holder is not stopped by its own hold.
      const bool stopped_by_holds =
          entry.m == kDelete || entry.m == kWhole || (entry.m == kRead && entry.g);
      if (!stopped_by_holds) continue;
      const auto hold = session.holds.find(entry.k);
      if (hold != session.holds.end() && hold->second.holder != edit.c)
        return Refusal{kRefuseHeld, hold->second.holder};
    }
  }
  for (const TouchedEntry& entry : edit.touched)
    if (auto refusal = revision_test(session, entry)) return refusal;
  // The inner min keeps the unsigned subtraction from wrapping when the tables are already over
  // the limit; the room left is then 0, and an edit that adds no entries still passes.
  if (key_table_growth(session, edit) >
      kMaxKeyTableBytes - std::min(kMaxKeyTableBytes, session.key_table_bytes))
    return Refusal{kRefuseInvalid, std::nullopt};
  return std::nullopt;
}

void send_validate(LiveSession& session, const QueuedEdit& edit, SessionActions& actions) {
  Envelope e = new_envelope(kKindValidate);
  // The seq the edit will get if approved. It stays true because run_edit_pipeline commits nothing
  // else while a verdict is awaited.
  e.q = session.seq + 1;
  e.b = BodyBuilder()
            .add("c", Value(edit.c))
            .add("n", Value(edit.n))
            .add("label", Value(edit.label))
            .add("ops", edit.ops)
            .done();
  send_to_client(session.clients, *session.replica, e, actions);
}

Value touched_value(const std::vector<TouchedEntry>& touched) {
  Array items;
  items.reserve(touched.size());
  for (const TouchedEntry& entry : touched) {
    BodyBuilder item;
    item.add("k", Value(entry.k)).add("m", Value(entry.m));
    if (entry.f) item.add("f", Value(*entry.f));
    items.push_back(item.done());
  }
  return Value::array(std::move(items));
}

void send_on_with_reason(ConnectionId connection, std::string_view kind, std::string_view reason,
                         SessionActions& actions) {
  Envelope e = new_envelope(kind);
  e.b = BodyBuilder().add("reason", Value(reason)).done();
  send_on(connection, std::move(e), actions);
}

}  // namespace

// Queues one edit and moves on what the rate allows. Sizes are added before the envelope is moved
// in, and a sender whose backlog grows too long or too heavy is removed.
void accept_edit(LiveSession& session, ClientId sender, ConnectionId connection, Envelope edit,
                 Millis now, SessionActions& actions) {
  const auto found = session.clients.find(sender);
  if (found == session.clients.end()) return;
  SessionClient& client = found->second;
  client.edits_bytes += pending_edit_bytes(edit);
  client.edits.push_back(std::move(edit));
  // A single edit is let through whatever its size; the byte limit applies only once a second one
  // is waiting.
  const bool too_much = client.edits.size() > 1 && client.edits_bytes > kMaxPendingEditBytes;
  if (client.edits.size() > kEditQueueLimit || too_much) {
    send_on_with_reason(connection, kKindRemoved, kReasonFlood, actions);
    client_leave(session, sender, now, LeaveMode::removed, actions);
    rekey_all(session, actions);
    // The client has left by this point, so `client` must not be used again.
    return;
  }
  if (client.edits.size() > kEditWarnAbove && !client.warned) {
    client.warned = true;
    send_on_with_reason(connection, kKindWarn, kReasonFlood, actions);
  }
  drain_edit_queue(session, sender, now);
}

// A token bucket: time since the last call refills it up to kEditBurst, and each edit taken costs
// one token. At a rate of 10 a second, 250 ms adds 2.5 tokens, enough for two edits, and the
// remaining half is kept for the next call. Edits only move to the session's queue here;
// run_edit_pipeline judges them.
void drain_edit_queue(LiveSession& session, ClientId id, Millis now) {
  const auto found = session.clients.find(id);
  if (found == session.clients.end()) return;
  SessionClient& client = found->second;
  const double refill =
      static_cast<double>(elapsed_ms(now, client.tokens_at)) / 1000.0 * kEditRatePerSecond;
  client.tokens = std::min(kEditBurst, client.tokens + refill);
  client.tokens_at = now;
  while (client.tokens >= 1.0 && !client.edits.empty()) {
    Envelope& next = client.edits.front();
    // Resent edits (after a resume) are not newer than the last one taken and go without a word.
    // `edits_bytes` is the sum over the queue: for the last edit in it, that is its size.
    const std::size_t next_bytes =
        client.edits.size() == 1 ? client.edits_bytes : pending_edit_bytes(next);
    // With last_n 4, resent edits 3 and 4 are dropped at no cost in tokens and 5 is taken, so no
    // edit is queued twice.
    if (next.n > client.last_n) {
      client.tokens -= 1.0;
      session.edit_queue.push_back(queued_edit(next, id));
      client.last_n = next.n;
    }
    client.edits_bytes -= std::min(client.edits_bytes, next_bytes);
    client.edits.pop_front();
  }
  // Re-arming only below a separate mark keeps a queue that hovers around the warning level from
  // sending a warning for each edit.
  if (client.edits.size() < kEditWarnRearmBelow) client.warned = false;
}

// Reads the entries leniently: an item that is not a map or has no "k" is skipped, and a value
// that is not a list gives no entries. An "r" that is not an unsigned number leaves the revision
// unset.
std::vector<TouchedEntry> collect_touched_keys(const Value& touched) {
  std::vector<TouchedEntry> entries;
  const Array* items = touched.as_array();
  if (items == nullptr) return entries;
  const std::size_t scanned = std::min(items->size(), kTouchedScanLimit);
  for (std::size_t i = 0; i < scanned; ++i) {
    const Value& item = (*items)[i];
    if (item.as_map() == nullptr) continue;
    const auto k = map_get_str(item, "k");
    if (!k) continue;
    TouchedEntry entry;
    entry.k = std::string(*k);
    if (const auto f = map_get_str(item, "f")) entry.f = std::string(*f);
    if (const Value* r = map_get(item, "r")) entry.r = r->as_u64();
    // One character decides the mode, so "create" and "c" are the same; a missing or empty "m"
    // keeps the entry's default.
    if (const auto m = map_get_str(item, "m"); m && !m->empty())
      entry.m = std::string(first_chars(*m, 1));
    if (const Value* g = map_get(item, "g"))
      entry.g = g->as_bool().value_or(false) || g->as_u64().value_or(0) > 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Judges queued edits in order until the queue is empty or one goes to the replica. Each check
// sees the tables as the commits before it left them, so of two edits built on the same revision
// of a key's field, the second is refused.
void run_edit_pipeline(LiveSession& session, SessionActions& actions) {
  // After the end nobody is left to hear a commit, and "end" already gave the final seq.
  if (session.ended || session.handover_target || session.validating) return;
  while (!session.edit_queue.empty()) {
    QueuedEdit edit = std::move(session.edit_queue.front());
    session.edit_queue.pop_front();
    if (const auto refusal = check_edit(session, edit)) {
      refuse_edit(session, edit.n, edit.c, refusal->reason, refusal->by, actions);
      continue;
    }
    if (session.replica) {
      send_validate(session, edit, actions);
      // Parked only after sending, as the move empties `edit`. While it is set, later calls return
      // early, so one verdict at most is outstanding.
      session.validating = std::move(edit);
      session.validating_by = session.replica;
      return;
    }
    apply_edit(session, std::move(edit), actions);
  }
}

// Commits without checking again, so the caller must have run check_edit first. All touched
// entries get the same seq.
void apply_edit(LiveSession& session, QueuedEdit edit, SessionActions& actions) {
  const std::uint64_t q = ++session.seq;
  std::size_t& table_bytes = session.key_table_bytes;
  for (const TouchedEntry& entry : edit.touched) {
    if (entry.m == kRead) continue;
    const auto [revision, fresh] = session.revisions.try_emplace(entry.k);
    if (fresh) table_bytes += key_entry_bytes(entry.k.size());
    if (entry.m == kFieldChange) {
      // `writes` is left alone here: that is what lets a delete built on an older revision go
      // ahead after mere field changes.
      revision->second.rev = q;
      revision->second.by = edit.c;
      if (entry.f) {
        std::string field = prop_key(entry.k, *entry.f);
        // Measured before the field name is moved into the table.
        const std::size_t bytes = key_entry_bytes(field.size());
        const auto [prop, fresh_prop] =
            session.props.insert_or_assign(std::move(field), PropRevision{q, edit.c});
        if (fresh_prop) table_bytes += bytes;
      }
      continue;
    }
    const bool deletes = entry.m == kDelete;
    revision->second = KeyRevision{q, edit.c, deletes};
    if (entry.m == kCreate) {
      // A key made anew starts without the fields of its earlier life.
      const std::string from = prop_key(entry.k, "");
      // The table is sorted, so the fields of one key lie side by side from this prefix on. Their
      // bytes are taken off the total before the range is erased.
      auto end = session.props.lower_bound(from);
      for (; end != session.props.end() && end->first.starts_with(from); ++end)
        table_bytes -= std::min(table_bytes, key_entry_bytes(end->first.size()));
      session.props.erase(session.props.lower_bound(from), end);
    }
    // Deletes count as whole writes too. Only a new entry adds bytes, since overwriting one leaves
    // the table's size as it was.
    if (session.writes.insert_or_assign(entry.k, q).second)
      table_bytes += key_entry_bytes(entry.k.size());
    if (deletes) {
      if (const auto hold = session.holds.find(entry.k); hold != session.holds.end()) {
        erase_hold(session, hold);
        broadcast(session, holds_message({}, {entry.k}), std::nullopt, actions);
      }
    }
  }

  LogEntry entry{
      std::move(edit.label), std::move(edit.ops), touched_value(edit.touched), q, edit.n, edit.c};
  // The author hears its own commit too: that is how it learns the edit's seq. One envelope is
  // shared by every member's Send.
  broadcast(session, commit_message(entry), std::nullopt, actions);
  // Logged last, because the entry is moved away and the commit message is built from it.
  append_to_log(session, std::move(entry));
}

// Used for both the forecast in key_table_growth and the accounting in apply_edit, so that the
// limit and the running total measure the same thing.
std::size_t key_entry_bytes(std::size_t key_size) {
  return key_size + kKeyEntryBytes;
}

std::size_t pending_edit_bytes(const Envelope& edit) {
  return sizeof(Envelope) + edit.t.size() + edit.s.size() + held_bytes(edit.b);
}

std::size_t log_entry_bytes(const LogEntry& entry) {
  return sizeof(LogEntry) + entry.label.size() + held_bytes(entry.ops) + held_bytes(entry.touched);
}

void append_to_log(LiveSession& session, LogEntry entry) {
  session.log_bytes += log_entry_bytes(entry);
  session.log.push_back(std::move(entry));
  trim_log(session);
}

// Drops the oldest entries until both limits hold. With a log_limit of 3, a fourth commit pushes
// out the first; an entry that alone exceeds kMaxLogBytes is dropped as well, leaving the log
// empty.
void trim_log(LiveSession& session) {
  while (!session.log.empty() &&
         (session.log.size() > session.config.log_limit || session.log_bytes > kMaxLogBytes)) {
    session.log_bytes -= std::min(session.log_bytes, log_entry_bytes(session.log.front()));
    session.log.pop_front();
  }
}

void refuse_edit(LiveSession& session, std::uint64_t n, ClientId author, std::string_view reason,
                 std::optional<ClientId> by, SessionActions& actions) {
  BodyBuilder body;
  body.add("n", Value(n)).add("reason", Value(reason));
  if (by) {
    body.add("by", Value(*by));
    if (const auto who = session.clients.find(*by); who != session.clients.end())
      body.add("by_name", Value(who->second.name));
  }
  Envelope e = new_envelope(kKindRefuse);
  e.n = n;
  e.b = body.done();
  const auto found = session.clients.find(author);
  // An author who has left the table gets neither a message nor a kept refusal. For others the
  // body is kept, so resend_refusals can repeat it.
  if (found == session.clients.end()) return;
  std::deque<KeptRefusal>& kept = found->second.refusals;
  kept.push_back(KeptRefusal{n, e.b});
  while (kept.size() > kKeptRefusalsLimit) kept.pop_front();
  send_to_client(session.clients, author, e, actions);
}

// Puts the edit back at the front, so it is judged before those that came after it. The reset is
// still needed, since a moved-from optional keeps counting as set.
void take_back_judged_edit(LiveSession& session) {
  if (session.validating) session.edit_queue.push_front(std::move(*session.validating));
  session.validating.reset();
  session.validating_by.reset();
}

void handle_valid(LiveSession& session, const Value& body, SessionActions& actions) {
  if (!session.validating) return;
  // During a hand-over nothing may be committed, so the verdict is ignored and the edit waits in
  // the queue again.
  if (session.handover_target) {
    take_back_judged_edit(session);
    return;
  }
  // The slot is freed before the verdict is read, so an approval, a refusal and a mismatched
  // answer all let the next run_edit_pipeline go on.
  QueuedEdit edit = std::move(*session.validating);
  session.validating.reset();
  session.validating_by.reset();
  // A missing "n" or "c" compares unequal, so an incomplete answer counts as a mismatch and
  // refuses the edit.
  const bool matches = body.as_map() != nullptr && map_get_u64(body, "n") == edit.n &&
                       map_get_u64(body, "c") == std::uint64_t{edit.c};
  if (!matches) {
    refuse_edit(session, edit.n, edit.c, kRefuseInvalid, std::nullopt, actions);
    return;
  }
  const Value* ok = map_get(body, "ok");
  // Only a true boolean approves; a missing "ok" or a value of another type is a refusal.
  if (ok != nullptr && ok->as_bool() == true) {
    apply_edit(session, std::move(edit), actions);
    return;
  }
  const std::string_view reason = map_get_str(body, "reason").value_or(kRefuseInvalid);
  refuse_edit(session, edit.n, edit.c, first_chars(reason, kDisplayTextChars), std::nullopt,
              actions);
}

Envelope commit_message(const LogEntry& entry) {
  Envelope e = new_envelope(kKindCommit);
  e.c = entry.c;
  e.n = entry.n;
  e.q = entry.q;
  e.b = BodyBuilder()
            .add("c", Value(entry.c))
            .add("n", Value(entry.n))
            .add("label", Value(entry.label))
            .add("ops", entry.ops)
            .add("touched", entry.touched)
            .done();
  return e;
}

std::vector<Envelope> resend_refusals(const SessionClient& client, std::uint64_t from) {
  std::vector<Envelope> out;
  for (const KeptRefusal& kept : client.refusals) {
    // `from` is included: with refusals kept for 3, 5 and 8, a `from` of 5 returns 5 and 8, in the
    // order they were made.
    if (kept.n < from) continue;
    Envelope e = new_envelope(kKindRefuse);
    e.n = kept.n;
    e.b = kept.body;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace live
