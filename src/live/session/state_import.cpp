// Starting a session again from a state map.

#include <algorithm>

#include "live/msg/envelope.h"
#include "live/session/admission.h"
#include "live/session/codes.h"
#include "live/session/edits.h"
#include "live/session/protocol_texts.h"
#include "live/session/session_texts.h"
#include "live/session/state.h"

namespace live {
namespace {

// Builds a new session from a state map, or refuses the map with a short text. import_state checks
// the format and the app, then fills a local session with clients, log, revisions and props,
// stopping at the first record that one of them refuses; as the session is handed out only at the
// end, a refusal leaves nothing half loaded. The counters are settled after the tables, since they
// must lie above what was loaded. Keys come last, because they depend on the session id and the
// clients' tickets. Many lesser fields fall back to a default instead of refusing the map.
std::unexpected<ImportError> refuse(std::string_view text) {
  return std::unexpected(ImportError{std::string(text)});
}

std::string text_of(const Value& map, std::string_view key) {
  return std::string(map_get_str(map, key).value_or(""));
}

// A non-negative integer, else 0.
std::uint64_t count_of(const Value* value) {
  return value ? value->as_u64().value_or(0) : 0;
}

// The low 32 bits of a non-negative integer, else 0.
ClientId id_of(const Value* value) {
  return static_cast<ClientId>(count_of(value));
}

// A short record is not an error: the null for a missing field reads as 0 or false further on. A
// revision record of just a key and 5 gives revision 5, author 0, not deleted and no write count.
const Value* item_at(const Array& items, std::size_t index) {
  return index < items.size() ? &items[index] : nullptr;
}

// An absent entry is an empty optional and equals no value, so a map without a version is refused
// like one with a different version.
bool is_state(const Value& state) {
  return state.as_map() != nullptr && map_get_str(state, "format") == kStateFormat &&
         map_get_u64(state, "v") == kStateVersion;
}

// A missing "app" reads as empty text and so matches a config without an app, whereas a missing
// "schema" never matches.
bool same_app(const SessionConfig& config, const Value& state) {
  return text_of(state, "app") == config.app &&
         map_get_u64(state, "schema") == std::uint64_t{config.schema};
}

std::expected<void, ImportError> import_clients(LiveSession& session, const Value& state,
                                                Millis now) {
  for (const Value& item : map_get_array(state, "clients")) {
    const Map* entries = item.as_map();
    const auto c = map_get_u64(item, "c");
    if (entries == nullptr || entries->empty() || !c) return refuse(kImportClientId);
    const ClientId id = static_cast<ClientId>(*c);
    // No client ever has id 0: it means "nobody" wherever an id is read.
    if (id == 0) return refuse(kImportClientId);

    SessionClient client;
    client.id = id;
    const Role role = parse_role(map_get_str(item, "role").value_or(""));
    // An unknown role does not refuse the state. parse_role is case-sensitive, so even "Viewer"
    // ends up as an editor here.
    client.role = role == Role::unknown ? Role::editor : role;
    client.presence = Presence::away;
    client.via = std::string(kViaLan);
    client.name = text_of(item, "name");
    client.device = text_of(item, "device");
    client.prefix = text_of(item, "prefix");
    client.token = text_of(item, "token");
    // A ticket of any other length is dropped, not refused. The client is kept, but ticket_owners
    // then passes it over and it gets no rejoin key.
    if (const Value* ticket = map_get(item, "ticket");
        ticket && ticket->as_bin() && ticket->as_bin()->size() == kTicketBytes) {
      const ByteView bytes = *ticket->as_bin();
      client.ticket.assign(bytes.begin(), bytes.end());
    }
    client.last_n = count_of(map_get(item, "last_n"));
    client.of = id_of(map_get(item, "of"));
    // Times from the old server's clock are not carried over; being away counts from the import.
    client.away_since = now;
    client.last_seen = now;
    // The edit bucket starts full and is dated now, so time before the import earns no refill.
    client.tokens = kEditBurst;
    client.tokens_at = now;
    start_allowances(client, now);
    // When two records share an id, the later one replaces the earlier whole.
    session.clients.insert_or_assign(id, std::move(client));
  }
  return {};
}

// The log must read as the session wrote it: commits numbered from 1, strictly increasing, so that
// a welcome's catch-up from the log starts at a point that existed and repeats nothing.
std::expected<void, ImportError> import_log(LiveSession& session, const Value& state) {
  std::uint64_t previous = 0;
  for (const Value& item : map_get_array(state, "log")) {
    const Map* entries = item.as_map();
    const auto q = map_get_u64(item, "q");
    // Since `previous` starts at 0, a commit numbered 0 is refused, as are 4 after 4 and 4 after
    // 5. Gaps are allowed: 7 may follow 3.
    if (entries == nullptr || entries->empty() || !q || *q <= previous || *q > kMaxImportedSeq)
      return refuse(kImportLogSeq);
    previous = *q;
    LogEntry entry;
    entry.q = *q;
    entry.c = id_of(map_get(item, "c"));
    entry.n = count_of(map_get(item, "n"));
    entry.label = text_of(item, "label");
    const Value* ops = map_get(item, "ops");
    entry.ops = ops ? *ops : Value();
    const Value* touched = map_get(item, "touched");
    entry.touched = touched ? *touched : Value::array();
    // The size is taken before the move on the next line, which may leave the entry's contents
    // empty.
    session.log_bytes += log_entry_bytes(entry);
    session.log.push_back(std::move(entry));
  }
  return {};
}

std::expected<void, ImportError> import_revisions(LiveSession& session, const Value& state) {
  for (const Value& item : map_get_array(state, "keys")) {
    const Array* fields = item.as_array();
    if (fields == nullptr) return refuse(kImportKey);
    const Value* name = item_at(*fields, 0);
    const auto key = name ? name->as_str() : std::nullopt;
    if (!key) return refuse(kImportKeyName);
    const Value* deleted = item_at(*fields, 3);
    // `second` is true only for a new key, so a repeated key overwrites its revision without
    // having its bytes counted twice.
    if (session.revisions
            .insert_or_assign(std::string(*key),
                              KeyRevision{count_of(item_at(*fields, 1)), id_of(item_at(*fields, 2)),
                                          deleted && deleted->as_bool().value_or(false)})
            .second)
      session.key_table_bytes += key_entry_bytes(key->size());
    // The write count is a separate table entry with its own share of key_table_bytes, so a key
    // with both a revision and writes is counted twice on purpose of the two tables.
    if (const std::uint64_t writes = count_of(item_at(*fields, 4)); writes != 0) {
      if (session.writes.insert_or_assign(std::string(*key), writes).second)
        session.key_table_bytes += key_entry_bytes(key->size());
    }
  }
  return {};
}

std::expected<void, ImportError> import_props(LiveSession& session, const Value& state) {
  for (const Value& item : map_get_array(state, "props")) {
    const Array* fields = item.as_array();
    if (fields == nullptr) return refuse(kImportProp);
    const Value* name = item_at(*fields, 0);
    const auto key = name ? name->as_str() : std::nullopt;
    if (!key) return refuse(kImportPropKey);
    // Props add to the same byte total as revisions and write counts, again only when the key is
    // new to this table.
    if (session.props
            .insert_or_assign(std::string(*key), PropRevision{count_of(item_at(*fields, 1)),
                                                              id_of(item_at(*fields, 2))})
            .second)
      session.key_table_bytes += key_entry_bytes(key->size());
  }
  return {};
}

// Every client with a ticket may come back by a handshake under it, as it could before.
void register_rejoin_keys(LiveSession& session) {
  for (const auto& [id, ticket] : ticket_owners(session)) {
    SessionKey key;
    key.secret = *ticket;
    // The context contains the session id, so the id must be final before these keys are made; a
    // handshake under another context would not match.
    key.context = std::string(kRejoinContextPrefix) + session.id;
    key.kind = KeyKind::rejoin;
    key.ttl = kNeverExpires;
    key.expires = kNeverExpires;
    session.insert_key(std::string(kRejoinKidPrefix) + std::to_string(id), std::move(key));
  }
}

// Invites that do not hold together are left out: the rest of the state is still good.
void import_invites(LiveSession& session, const Value& state, Millis now) {
  for (const Value& item : map_get_array(state, "invites")) {
    const auto code = map_get_str(item, "code");
    const Value* secret_value = map_get(item, "secret");
    const auto secret = secret_value ? secret_value->as_bin() : std::nullopt;
    if (!code || !secret) continue;
    const auto parsed = parse_code(*code);
    // The code already contains the secret, so the stored one serves only as a cross-check. The
    // key is then built from the parsed code alone, which keeps its kid, secret and code in
    // agreement.
    if (!parsed || !same_secret(text_bytes(parsed->secret), *secret)) continue;
    // The first holder of a kid wins, unlike with clients. This also protects the rejoin keys,
    // which are already registered at this point.
    if (session.keys.contains(parsed->kid)) continue;
    const auto left = map_get_u64(item, "left");
    if (!left || *left == 0) continue;
    const Value* one_time = map_get(item, "one_time");

    SessionKey key;
    key.secret = Bytes(parsed->secret.begin(), parsed->secret.end());
    key.context = std::string(kInviteContextPrefix) + parsed->kid;
    key.kind = KeyKind::invite;
    key.code = std::string(*code);
    // A stored time left is capped at kInviteTtlMax, so a state cannot extend an invite beyond
    // that limit.
    key.ttl = std::min(*left, kInviteTtlMax);
    key.expires = add_ms(now, key.ttl);
    key.one_time = one_time && one_time->as_bool().value_or(false);
    session.insert_key(parsed->kid, std::move(key));
    session.carried_invites.push_back(parsed->kid);
  }
}

}  // namespace

// The pointers lead into session.clients and hold only while those clients and their tickets stay
// in place.
std::vector<std::pair<ClientId, const Bytes*>> ticket_owners(const LiveSession& session) {
  std::vector<std::pair<ClientId, const Bytes*>> owners;
  for (const auto& [id, client] : session.clients)
    if (!client.ticket.empty()) owners.emplace_back(id, &client.ticket);
  return owners;
}

std::expected<LiveSession, ImportError> import_state(SessionConfig config, const Value& state,
                                                     Millis now, Entropy& entropy) {
  if (!is_state(state)) return refuse(kImportNotState);
  if (!same_app(config, state)) return refuse(kImportOtherApp);

  // `config` is moved from here on, so same_app has to read it before this line.
  LiveSession session(std::move(config), entropy);
  session.now = now;
  // An empty id would leave every rejoin key's context a bare prefix: the drawn one stays.
  if (const auto id = first_chars(map_get_str(state, "session").value_or(""), kImportedIdChars);
      !id.empty())
    session.id = std::string(id);
  const std::uint64_t seq = map_get_u64(state, "seq").value_or(0);
  if (seq > kMaxImportedSeq) return refuse(kImportLogSeq);
  const Value* saved = map_get(state, "saved");
  if (saved != nullptr) {
    session.saved.q = map_get_u64(*saved, "q").value_or(0);
    session.saved.hash = text_of(*saved, "hash");
  }
  // Entries that are not text are skipped, and repeated ones merge in the set.
  for (const Value& item : map_get_array(state, "locks"))
    if (const auto key = item.as_str()) session.locks.emplace(*key);

  if (auto done = import_clients(session, state, now); !done) return std::unexpected(done.error());
  if (auto done = import_log(session, state); !done) return std::unexpected(done.error());
  if (auto done = import_revisions(session, state); !done) return std::unexpected(done.error());
  if (auto done = import_props(session, state); !done) return std::unexpected(done.error());

  // The counters never fall behind what the state holds: a new client never takes an imported
  // client's id, and a new commit never repeats an imported commit's number. A "next_client"
  // beyond the id range means that no id is left, not its low 32 bits.
  const std::uint64_t stored_next =
      std::min(map_get_u64(state, "next_client").value_or(1), kClientIdsExhausted);
  // The last client in the ordered table has the highest id. Adding in 64 bits matters: after id
  // UINT32_MAX the result is kClientIdsExhausted, where 32 bits would wrap to 0.
  const std::uint64_t above_ids =
      session.clients.empty() ? 1 : std::uint64_t{session.clients.rbegin()->first} + 1;
  // A stored 5 with clients 2 and 9 gives 10. The floor of 1 covers a stored 0, as id 0 means
  // nobody.
  session.next_client = std::max({stored_next, above_ids, std::uint64_t{1}});
  // import_log made the numbers ascend, so the last entry holds the highest. A stored 5 with a
  // last commit 8 gives 8.
  session.seq = std::max(seq, session.log.empty() ? 0 : session.log.back().q);
  // A saved point beyond the last commit never existed: a welcome would offer catch-up from it.
  session.saved.q = std::min(session.saved.q, session.seq);
  // Trimming waits until the count has been raised from the last entry, which a trimmed log might
  // no longer hold.
  trim_log(session);

  register_rejoin_keys(session);
  import_invites(session, state, now);
  return session;
}

}  // namespace live
