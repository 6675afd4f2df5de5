// A session written out and started again: the state map entry by entry, the round trip through
// its bytes, every refusal of an import, the counters that an import reconciles, and clients and
// invites that carry over to the new session.

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "live/msg/msgpack.h"
#include "live/session/codes.h"
#include "live/session/state.h"
#include "session_members.h"

namespace live::testing {
namespace {

// The entry of a state map under `key` set to `value` (added at the end when missing).
Value with(Value state, std::string_view key, Value value) {
  // The entry is replaced in place, so the map keeps its order. The parameter is taken by value
  // because the tests derive many variants from one base state.
  Map& entries = *state.as_map();
  for (auto& [k, v] : entries) {
    if (k.as_str() == key) {
      v = std::move(value);
      return state;
    }
  }
  entries.emplace_back(Value(key), std::move(value));
  return state;
}

// Removes every entry under the key. A key that is not there leaves the state as it was.
Value without(Value state, std::string_view key) {
  std::erase_if(*state.as_map(), [key](const MapEntry& e) { return e.first.as_str() == key; });
  return state;
}

// A fresh session's state, to edit one entry at a time.
Value blank_state() {
  // Nobody has joined this harness, so the client, log, key and invite tables are all empty, and
  // app and schema match harness_config().
  SessionHarness h;
  return export_state(h.session);
}

// The ids come in the order of the records, so a comparison with a list also checks the order of
// the export. value() insists that each record has an unsigned c.
std::vector<std::uint64_t> client_ids(const Value& state) {
  std::vector<std::uint64_t> ids;
  for (const Value& c : map_get_array(state, "clients")) ids.push_back(map_get_u64(c, "c").value());
  return ids;
}

// The result points into the given state, so use it only while that state lives. It is null when
// no record has the id.
const Value* client_record(const Value& state, std::uint64_t id) {
  for (const Value& c : map_get_array(state, "clients"))
    if (map_get_u64(c, "c") == id) return &c;
  return nullptr;
}

// The session a harness runs from now on is the one imported from `state`.
void adopt(SessionHarness& h, const Value& state, Millis now) {
  // Import works out invite expiries and away times from this same instant, so the harness clock
  // is set to it below. Otherwise the first message would run at a time unrelated to those values.
  auto imported = import_state(h.session.config, state, now, h.host_entropy());
  // A fatal assertion in a helper returns from the helper only: the calling test goes on, still
  // with the harness's old session.
  ASSERT_TRUE(imported.has_value()) << imported.error().text;
  h.session = std::move(*imported);
  h.now = now;
}

// The whole map is compared, not single entries, so a field added to the format must be added here
// too. The second half shows that even the barest export is accepted by import and keeps its id.
TEST(Export, OfANewSessionHoldsOnlyItsIdAndStartingCounters) {
  SessionHarness h;
  const Value state = export_state(h.session);
  EXPECT_EQ(state, body({{"format", Value("quillmar-live-state")},
                         {"v", Value(1)},
                         {"session", Value(h.session.id)},
                         {"app", Value("board")},
                         {"schema", Value(1)},
                         {"seq", Value(0)},
                         {"next_client", Value(1)},
                         {"saved", body({{"q", Value(0)}, {"hash", Value("")}})},
                         {"locks", Value::array()},
                         {"clients", Value::array()},
                         {"log", Value::array()},
                         {"keys", Value::array()},
                         {"props", Value::array()},
                         {"invites", Value::array()}}));
  const auto imported = import_state(harness_config(), state, 0, h.host_entropy());
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->id, h.session.id);
}

// Five of the six ways to be a client are set up through messages, and the ids follow from the
// order of joining. Reordering the joins changes every number below, including those in the
// approvals.
TEST(Export, LeavesOutWaitingClientsReplicasAndClientsThatCannotComeBack) {
  SessionHarness h{members_config(false)};
  const ConnectionId host = h.open_host_page();     // 1
  replica_member(h);                                // 2
  const ConnectionId leaver = member(h, "Leaver");  // 3, approved, says bye
  member(h, "Waiting");                             // 4, never approved
  const ConnectionId away = member(h, "Away");      // 5, approved, then drops
  // Without auto-admission, approval is what separates clients 3 and 5 from 4. Client 3 then loses
  // its way back by saying bye, while 5 only drops its connection and may resume.
  h.send(host, message(kKindApprove, body({{"c", Value(3)}})));
  h.send(host, message(kKindApprove, body({{"c", Value(5)}})));
  h.send(leaver, message(kKindBye));
  h.disconnect(away);
  h.send(host, message(kKindAssistant));
  const auto replies = h.take(host);
  const Envelope* key = find_kind(replies, kKindAssistantKey);
  ASSERT_NE(key, nullptr);
  member(h, "Helper", true,  // 6, acting for the host
         {{"assistant",
           body({{"kid", Value(str_of(key->b, "kid"))}, {"secret", *map_get(key->b, "secret")}})}});

  const Value state = export_state(h.session);
  // 2 is left out as a replica, 3 because it said bye and 4 because it was never approved. Being
  // away is no reason to be left out, so 5 stays.
  EXPECT_EQ(client_ids(state), (std::vector<std::uint64_t>{1, 5, 6}));
  EXPECT_EQ(*client_record(state, 1), body({{"c", Value(1)},
                                            {"name", Value("Host")},
                                            {"device", Value("")},
                                            {"role", Value("host")},
                                            {"prefix", Value("b")},
                                            {"token", Value(h.session.clients.at(1).token)},
                                            {"last_n", Value(0)}}));
  // The entry "of" names the member an assistant acts for and is written last. The host's record
  // above, compared in full, has no such entry.
  EXPECT_EQ(body_keys(*client_record(state, 6)).back(), "of");
  EXPECT_EQ(map_get_u64(*client_record(state, 6), "of"), 1u);
  EXPECT_EQ(str_of(*client_record(state, 6), "role"), "assistant");
}

// Edits still queued or with the replica are not in the exported log. A last_n that covered them
// would claim they had been handled, so the export lowers it to one below the author's earliest
// pending edit.
TEST(Export, LastNStaysBelowEveryEditTheStateDoesNotHold) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> queued;
    std::optional<std::uint64_t> validating;
    std::uint64_t last_n;
  };
  // Client 3 has last_n 9. With 8 and 9 queued the export gives 8 - 1 = 7; with 8 queued and 5
  // being validated the lowest is 5, so it gives 4.
  const Case cases[] = {
      {"nothing pending", {}, std::nullopt, 9},
      {"edit 8 queued", {8, 9}, std::nullopt, 7},
      {"edit 5 with the replica", {8}, 5, 4},
  };
  for (const auto& c : cases) {
    SessionHarness h{members_config()};
    h.open_host_page();
    member(h, "A");
    member(h, "B");
    // The number and the pending edits are set straight in the session, so each case has exactly
    // the mix it names without having to stall real edits.
    h.session.clients.at(3).last_n = 9;
    for (const std::uint64_t n : c.queued)
      h.session.edit_queue.push_back(QueuedEdit{.n = n, .c = 3});
    // Another author's pending edit does not lower client 3's number.
    h.session.edit_queue.push_back(QueuedEdit{.n = 1, .c = 2});
    if (c.validating) h.session.validating = QueuedEdit{.n = *c.validating, .c = 3};
    const Value state = export_state(h.session);
    EXPECT_EQ(map_get_u64(*client_record(state, 3), "last_n"), c.last_n) << c.what;
  }
}

TEST(Export, AHandOverWritesTheTargetAsHostAndTheHostsAsEditors) {
  SessionHarness h{members_config()};
  h.open_host_page();
  member(h, "A");
  member(h, "B");
  member(h, "C");
  // A viewer among the members shows that a hand-over changes only two roles, the old host's and
  // the target's, and does not make everybody else an editor.
  h.session.clients.at(3).role = Role::viewer;
  const auto roles = [](const Value& state) {
    std::vector<std::string> out;
    for (const Value& c : map_get_array(state, "clients")) out.push_back(str_of(c, "role"));
    return out;
  };
  // The argument 4 is the client id of C, the target of the hand-over.
  EXPECT_EQ(roles(export_state(h.session, 4)),
            (std::vector<std::string>{"editor", "editor", "viewer", "host"}));
  // Exporting again without a target gives the old roles: the hand-over's roles are written to the
  // state only and the running session is not changed.
  EXPECT_EQ(roles(export_state(h.session)),
            (std::vector<std::string>{"host", "editor", "viewer", "editor"}));
}

// The state stores the time left and not the moment of expiry, since the importing session may run
// on another clock.
TEST(Export, InvitesCarryWhatIsLeftOfTheirTime) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  h.now = 1'000;
  const std::string lasting = h.invite(host, true, 10'000);  // expires at 11,000
  const std::string ending = h.invite(host, false, 10'000);
  const std::string expiring = h.invite(host, false, 10'000);
  // The expiries are moved by hand so that at 5,000 the three invites have 6,000, 1,000 and 0
  // left.
  h.session.keys.at(parse_code(ending)->kid).expires = 6'000;
  h.session.keys.at(parse_code(expiring)->kid).expires = 5'000;
  // A message moves the engine's clock without an upkeep that would remove the expired key.
  h.now = 5'000;
  h.send(host, message(kKindPing));
  // The expired key must still be in the table here. If upkeep had removed it, its absence from
  // the export would prove nothing about the exporter.
  ASSERT_TRUE(h.session.keys.contains(parse_code(expiring)->kid));

  const Value state = export_state(h.session);
  std::map<std::string, Value> exported;
  for (const Value& invite : map_get_array(state, "invites"))
    exported[str_of(invite, "code")] = invite;
  // An invite whose expiry equals the current time has nothing left and is not written.
  EXPECT_FALSE(exported.contains(expiring));
  ASSERT_TRUE(exported.contains(lasting));
  ASSERT_TRUE(exported.contains(ending));
  // The secret goes out as bytes, not as text; import refuses a secret given as text.
  EXPECT_EQ(exported[ending], body({{"code", Value(ending)},
                                    {"secret", Value(text(parse_code(ending)->secret))},
                                    {"one_time", Value(false)},
                                    {"left", Value(1'000)}}));
  // 11,000 - 5,000, although the invite was made to last 10,000.
  EXPECT_EQ(map_get_u64(exported[lasting], "left"), 6'000u);
  EXPECT_EQ(map_get(exported[lasting], "one_time")->as_bool(), true);
}

// A session with something in every table, reached through the wire where the wire can.
struct Busy {
  // Members are initialised in the order they are declared, and each needs the ones above it: the
  // invite needs the host, the sealed joiner needs the code. The client ids 1, 2 and 3 that the
  // tests use come from this order. The gate is closed so that the joiner has to go through the
  // key exchange and gets a ticket.
  SessionHarness h{members_config(true, false)};
  ConnectionId host = h.open_host_page();  // 1
  std::string code = h.invite(host, false, 600'000);
  ConnectionId sealed = h.join(code, hello_body({{"name", Value("Sealed")}}));  // 2, ticket
  ConnectionId plain = member(h, "Plain");                                      // 3
  // Must be read after the sealed joiner is in. The local member that joins in between gets no
  // ticket, so the last one is still that of client 2.
  Bytes ticket = h.last_ticket();

  Busy() {
    h.drain();
    // Edit numbers count per author, so host and member both send 1 and 2. The keys are given as b
    // before a, and the locks below as z before m, so that sorted output cannot come from the
    // order of arrival.
    h.send(host, edit(1, touched({{"b", "c"}, {"a", "c"}})));
    h.send(host, edit(2, touched({{.k = "a", .m = "p", .f = "color"}})));
    h.send(plain, edit(1, touched({{"gone", "c"}})));
    // Deleting the key leaves a revision marked as deleted, which is a record that the export has
    // to carry too.
    h.send(plain, edit(2, touched({{"gone", "d"}})));
    h.send(host, message(kKindLock, body({{"keys", Value::array({Value("z"), Value("m")})}})));
    // The saved point is 3 while four edits are committed, so a mix-up of the saved number and seq
    // would show.
    h.send(host, message(kKindSave, body({{"q", Value(3)}, {"hash", Value("h3")}})));
    h.invite(host, true, 90'000);
    h.drain();
    // All four edits must have been committed. A refused one would leave the tests below with
    // thinner tables than they mean to check.
    EXPECT_EQ(h.session.seq, 4u);
  }
};

TEST(StateRoundTrip, ExportEncodeDecodeImportExportGivesTheSameBytes) {
  Busy b;
  b.h.tick_at(2'500);
  const Value state = export_state(b.h.session);
  // Records of the unordered tables are written in byte order of their keys.
  std::vector<std::string> keys;
  for (const Value& record : map_get_array(state, "keys"))
    keys.emplace_back(record.as_array()->at(0).as_str().value());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "gone"}));
  const Bytes first = encode_state(state);
  const auto decoded = msgpack::decode(first);
  ASSERT_TRUE(decoded.has_value());
  // Import at the instant of the export and again much later: the bytes may not depend on when the
  // import happens.
  for (const Millis later : {Millis{2'500}, Millis{90'000}}) {
    auto imported = import_state(harness_config(), *decoded, later, b.h.host_entropy());
    ASSERT_TRUE(imported.has_value()) << imported.error().text;
    // Import sets an expiry to its own time plus what is left, and export subtracts the session's
    // clock again. With the clock at the import time the two cancel out, as in 1,000 + 5,000 -
    // 1,000 = 5,000.
    imported->now = later;
    EXPECT_EQ(encode_state(export_state(*imported)), first) << later;
  }
}

// The import fuzzer starts from a state this exporter wrote (the busy session above): it must stay
// one that imports and exports again to the same bytes, with something in every table.
TEST(StateRoundTrip, TheImportFuzzersSeedIsAStateThatRoundTrips) {
  // QM_SOURCE_DIR is a string literal from the build, joined to the path at compile time.
  const std::string path = QM_SOURCE_DIR "/fuzz/corpus/fuzz_live_import/busy-session.msgpack";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // A stream on a file that cannot be opened reads as empty instead of failing, so this is where a
  // missing seed shows up.
  ASSERT_FALSE(bytes.empty()) << path;
  const Bytes seed(bytes.begin(), bytes.end());
  const auto decoded = msgpack::decode(seed);
  ASSERT_TRUE(decoded.has_value());
  // Empty tables would round trip as well but give the fuzzer little to start from.
  for (const char* table : {"clients", "keys", "log"})
    EXPECT_FALSE(map_get_array(*decoded, table).empty()) << table;
  SessionHarness h;
  auto imported = import_state(harness_config(), *decoded, 2'500, h.host_entropy());
  ASSERT_TRUE(imported.has_value()) << imported.error().text;
  imported->now = 2'500;
  // Compared with the bytes in the file, so a change in what the exporter writes fails here until
  // the seed is written anew.
  EXPECT_EQ(encode_state(export_state(*imported)), seed);
}

// Import restores what outlives connections (ids, commits, locks, tokens, tickets, invites) and
// starts everything tied to a connection empty. The import time 700 differs from the harness's so
// that away_since can be traced to it.
TEST(StateRoundTrip, TheImportedSessionHoldsTheOldTablesWithEveryClientAway) {
  Busy b;
  const Value state = export_state(b.h.session);
  auto imported = import_state(harness_config(), state, 700, b.h.host_entropy());
  ASSERT_TRUE(imported.has_value());
  const LiveSession& s = *imported;
  EXPECT_EQ(s.id, b.h.session.id);
  EXPECT_EQ(s.seq, 4u);
  EXPECT_EQ(s.saved.q, 3u);
  EXPECT_EQ(s.saved.hash, "h3");
  EXPECT_EQ(s.locks, (std::set<std::string>{"m", "z"}));
  EXPECT_EQ(s.log.size(), 4u);
  ASSERT_EQ(s.props.size(), 1u);
  // The key is the name, a zero byte and the field: 1 + 1 + 5 = 7 bytes. Without the explicit
  // length the string would end at the zero byte.
  EXPECT_EQ(s.props.at(std::string("a\0color", 7)).rev, 2u);
  ASSERT_EQ(s.revisions.size(), 3u);
  EXPECT_TRUE(s.revisions.at("gone").deleted);
  EXPECT_EQ(s.writes, b.h.session.writes);
  // One above the highest id in use, as three clients had joined.
  EXPECT_EQ(s.next_client, 4u);
  ASSERT_EQ(s.clients.size(), 3u);
  for (const auto& [id, client] : s.clients) {
    EXPECT_EQ(client.presence, Presence::away) << id;
    EXPECT_FALSE(client.connection) << id;
    // The client record has no entry for the route, so local pages come back as "lan" too.
    EXPECT_EQ(client.via, "lan") << id;
    EXPECT_EQ(client.away_since, 700u) << id;
    EXPECT_EQ(client.token, b.h.session.clients.at(id).token) << id;
  }
  EXPECT_TRUE(s.connections.empty());
  EXPECT_TRUE(s.holds.empty());
  EXPECT_TRUE(s.snapshot_queue.empty());
  EXPECT_FALSE(s.handover_target);
  // The sealed joiner's ticket is its rejoin key; the local pages have none.
  std::vector<std::string> kids;
  for (const auto& [kid, key] : s.keys) kids.push_back(kid);
  ASSERT_EQ(kids.size(), 3u);  // two invites and one rejoin key
  // Rejoin keys are named "h:" and the client id. The ticket is the secret and the context
  // includes the session id, so both sides must agree on that id for the handshake to work.
  const SessionKey& rejoin = s.keys.at("h:2");
  EXPECT_EQ(rejoin.secret, b.ticket);
  EXPECT_EQ(rejoin.context, "rejoin:" + s.id);
  EXPECT_EQ(rejoin.kind, KeyKind::rejoin);
  // Unlike an invite, a rejoin key does not run out with time.
  EXPECT_EQ(rejoin.expires, kNeverExpires);
  EXPECT_EQ(s.carried_invites.size(), 2u);
}

// Coming back takes two steps: the ticket opens the sealed connection, then the token in "resume"
// claims the client record. Neither harness state nor connection of the old session is reused.
TEST(StateRoundTrip, AClientComesBackWithItsTicketAndToken) {
  Busy b;
  const Value state = export_state(b.h.session);
  const std::string token = b.h.session.clients.at(2).token;
  SessionHarness h{members_config(true, false)};
  adopt(h, state, 0);
  const ConnectionId id = h.open();
  // An empty result means that the handshake succeeded.
  ASSERT_EQ(h.handshake(id, "h:2", b.ticket, "rejoin:" + h.session.id), std::nullopt);
  h.send(id,
         message(
             kKindHello,
             hello_body(
                 {{"resume", body({{"c", Value(2)}, {"token", Value(token)}, {"q", Value(4)}})}})));
  const auto got = h.take(id);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].t, kKindWelcome);
  EXPECT_EQ(map_get_u64(got[0].b, "c"), 2u);
  // The client has seen up to commit 4, which is also the last one, so the log is enough and no
  // snapshot is needed.
  EXPECT_EQ(str_of(got[0].b, "catchup"), "log");
  EXPECT_EQ(h.session.clients.at(2).presence, Presence::in);
}

struct RefusalCase {
  const char* what;
  Value state;
  std::string_view error;
};

TEST(Import, RefusesEveryMalformedStateWithItsText) {
  // The base state is a valid one and each case spoils one entry, so the refusal can only come
  // from that entry.
  const Value s = blank_state();
  // 9,007,199,254,740,992, tried both as the q of a log entry and as seq.
  const Value big = Value(std::uint64_t{1} << 53);
  // The texts tell how far the check got: format and version, then app and schema, then the
  // tables. The id 1 << 32 has 32 zero low bits and would become 0 if it were narrowed before
  // being checked, so the range has to be tested on the full 64-bit value.
  const RefusalCase cases[] = {
      {"not a map", Value::array({Value("quillmar-live-state")}), "not a session state"},
      {"format capitalised", with(s, "format", Value("Quillmar-live-state")),
       "not a session state"},
      {"format as bytes", with(s, "format", Value(text("quillmar-live-state"))),
       "not a session state"},
      {"format missing", without(s, "format"), "not a session state"},
      {"v 2", with(s, "v", Value(2)), "not a session state"},
      {"v as text", with(s, "v", Value("1")), "not a session state"},
      {"v missing", without(s, "v"), "not a session state"},
      {"another app", with(s, "app", Value("sheet")), "another app or schema"},
      {"app missing", without(s, "app"), "another app or schema"},
      {"schema missing", without(s, "schema"), "another app or schema"},
      {"schema negative", with(s, "schema", Value(-1)), "another app or schema"},
      {"schema 2", with(s, "schema", Value(2)), "another app or schema"},
      {"client c negative", with(s, "clients", Value::array({body({{"c", Value(-1)}})})),
       "client id"},
      {"client empty map", with(s, "clients", Value::array({Value::map()})), "client id"},
      {"client not a map", with(s, "clients", Value::array({Value(3)})), "client id"},
      {"client without c", with(s, "clients", Value::array({body({{"name", Value("x")}})})),
       "client id"},
      {"client id 0", with(s, "clients", Value::array({body({{"c", Value(0)}})})), "client id"},
      {"client id 0 in its low bits",
       with(s, "clients", Value::array({body({{"c", Value(std::uint64_t{1} << 32)}})})),
       "client id"},
      {"log q as text", with(s, "log", Value::array({body({{"q", Value("5")}})})), "log seq"},
      {"log empty map", with(s, "log", Value::array({Value::map()})), "log seq"},
      {"log q beyond the count", with(s, "log", Value::array({body({{"q", big}})})), "log seq"},
      {"log q repeated",
       with(s, "log", Value::array({body({{"q", Value(4)}}), body({{"q", Value(4)}})})), "log seq"},
      {"log q falling",
       with(s, "log", Value::array({body({{"q", Value(5)}}), body({{"q", Value(4)}})})), "log seq"},
      {"seq beyond the count", with(s, "seq", big), "log seq"},
      {"keys item not an array", with(s, "keys", Value::array({Value("k")})), "key"},
      {"keys item empty", with(s, "keys", Value::array({Value::array()})), "key name"},
      {"keys name not a text", with(s, "keys", Value::array({Value::array({Value(5)})})),
       "key name"},
      {"props item not an array", with(s, "props", Value::array({Value("p")})), "prop"},
      {"props item empty", with(s, "props", Value::array({Value::array()})), "prop key"},
      {"props name as bytes", with(s, "props", Value::array({Value::array({Value(text("p"))})})),
       "prop key"},
  };
  for (const auto& c : cases) {
    const auto imported = import_state(harness_config(), c.state, 0);
    // Fatal, because the next line reads the error, which a successful import does not have.
    ASSERT_FALSE(imported.has_value()) << c.what;
    EXPECT_EQ(imported.error().text, c.error) << c.what;
  }
}

// Import is lenient where a default exists: a table of the wrong type counts as empty. A bad
// record inside a proper table is a different matter and is refused, as the cases above show.
TEST(Import, TakesWhatIsMissingOrMistypedAsEmpty) {
  Value s = blank_state();
  for (const char* key : {"clients", "log", "keys", "props", "invites", "locks"})
    s = with(s, key, Value("not an array"));
  // This replaces the mistyped value set by the loop. The number among the lock names is skipped
  // and the texts around it are kept.
  s = with(s, "locks", Value::array({Value("b"), Value(5), Value("a")}));
  // Key records are arrays read by position, with the name first, the deleted mark fourth and the
  // whole write fifth. What is cut off at the end takes its default, so a record may be the name
  // alone.
  s = with(s, "keys",
           Value::array({Value::array({Value("k")}),
                         Value::array({Value("w"), Value(3), Value(2), Value(true), Value(3)})}));
  s = with(s, "log", Value::array({body({{"q", Value(1)}})}));
  s = without(s, "saved");
  const auto imported = import_state(harness_config(), s, 0);
  ASSERT_TRUE(imported.has_value()) << imported.error().text;
  EXPECT_EQ(imported->locks, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(imported->revisions.at("k").rev, 0u);
  EXPECT_EQ(imported->revisions.at("k").by, 0u);
  EXPECT_FALSE(imported->revisions.at("k").deleted);
  // A missing whole write means no entry in the table, which is not the same as a write at 0.
  EXPECT_FALSE(imported->writes.contains("k"));
  EXPECT_TRUE(imported->revisions.at("w").deleted);
  EXPECT_EQ(imported->writes.at("w"), 3u);
  ASSERT_EQ(imported->log.size(), 1u);
  // A log entry needs only its q: absent ops are nil, while absent touched keys are an empty
  // array.
  EXPECT_TRUE(imported->log[0].ops.is_nil());
  EXPECT_EQ(imported->log[0].touched, Value::array());
  EXPECT_EQ(imported->saved.q, 0u);
}

TEST(Import, ReadsClientRecordsAsTheyCome) {
  // One byte short of a full ticket and exactly a full one: only the 32-byte ticket is kept.
  Bytes ticket31(31, 7);
  Bytes ticket32(32, 9);
  std::string long_id;
  // 140 bytes in all. The id is cut to 128 bytes, which is 64 whole characters.
  for (int i = 0; i < 70; ++i) long_id += "\xc3\xa9";  // 70 two-byte characters
  Value s = with(blank_state(), "session", Value(long_id));
  s = with(s, "clients",
           Value::array({
               body({{"c", Value(3)}, {"role", Value("owner")}, {"ticket", Value(ticket31)}}),
               body({{"c", Value(4)}, {"role", Value("replica")}, {"ticket", Value(ticket32)}}),
               body({{"c", Value(5)}, {"role", Value(7)}, {"of", Value(4)}, {"last_n", Value(6)}}),
               body({{"c", Value(5)}, {"role", Value("viewer")}, {"name", Value("later")}}),
           }));
  const auto imported = import_state(harness_config(), s, 0);
  ASSERT_TRUE(imported.has_value()) << imported.error().text;
  EXPECT_EQ(imported->id, long_id.substr(0, 128));
  // "owner" is not a known role, so the client becomes an editor and the import does not fail.
  EXPECT_EQ(imported->clients.at(3).role, Role::editor);
  EXPECT_TRUE(imported->clients.at(3).ticket.empty());
  // A dropped ticket must not leave a rejoin key behind.
  EXPECT_FALSE(imported->keys.contains("h:3"));
  EXPECT_EQ(imported->clients.at(4).role, Role::replica);
  // The record keeps the replica role, but a client that is away does not serve as the session's
  // replica.
  EXPECT_FALSE(imported->replica);
  // The context is built from the shortened id, the one the session really uses.
  EXPECT_EQ(imported->keys.at("h:4").context, "rejoin:" + long_id.substr(0, 128));
  // A later record of the same id replaces the earlier one.
  EXPECT_EQ(imported->clients.at(5).role, Role::viewer);
  EXPECT_EQ(imported->clients.at(5).name, "later");
  // The earlier record had "of" 4. The later one replaces it whole and does not merge, so nothing
  // of it remains.
  EXPECT_EQ(imported->clients.at(5).of, 0u);
}

TEST(Import, NeverHandsOutAnImportedIdOrCommitNumberAgain) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> next_client;
    std::vector<std::uint64_t> ids;
    std::optional<std::uint64_t> seq;
    std::vector<std::uint64_t> log_qs;
    std::uint64_t expected_next;
    std::uint64_t expected_seq;
  };
  // Held in 64 bits so that top + 1 below is 4,294,967,296 and does not wrap to 0.
  const std::uint64_t top = UINT32_MAX;
  // The next id is the larger of the stored one and the highest imported id plus one, at least 1
  // and at most top + 1. Ids 3 and 7 with a stored 1 give 8; a stored top + 6 is brought down to
  // top + 1. In the same way seq is raised to the last log entry: stored 3 with a log up to 9
  // gives 9.
  const Case cases[] = {
      {"counters as stored", 20, {3}, 10, {4}, 20, 10},
      {"next below an imported id", 1, {3, 7}, 0, {}, 8, 0},
      {"next absent", std::nullopt, {}, std::nullopt, {}, 1, 0},
      {"next 0", 0, {}, 0, {}, 1, 0},
      {"next beyond the ids", top + 6, {}, 0, {}, top + 1, 0},
      {"the last id imported", 1, {top}, 0, {}, top + 1, 0},
      {"seq below the log", 3, {}, 3, {2, 5, 9}, 3, 9},
  };
  for (const auto& c : cases) {
    Value s = blank_state();
    s = c.next_client ? with(s, "next_client", Value(*c.next_client)) : without(s, "next_client");
    s = c.seq ? with(s, "seq", Value(*c.seq)) : without(s, "seq");
    Array clients;
    for (const std::uint64_t id : c.ids) clients.push_back(body({{"c", Value(id)}}));
    s = with(s, "clients", Value::array(std::move(clients)));
    Array log;
    for (const std::uint64_t q : c.log_qs) log.push_back(body({{"q", Value(q)}}));
    s = with(s, "log", Value::array(std::move(log)));
    const auto imported = import_state(harness_config(), s, 0);
    ASSERT_TRUE(imported.has_value()) << c.what;
    EXPECT_EQ(imported->next_client, c.expected_next) << c.what;
    EXPECT_EQ(imported->seq, c.expected_seq) << c.what;
  }
}

TEST(Import, KeepsItsDrawnIdClampsTheSavedPointAndKeepsTheNewestCommits) {
  Value s = with(blank_state(), "session", Value(""));
  s = with(s, "seq", Value(5));
  s = with(s, "saved", body({{"q", Value(50)}, {"hash", Value("h")}}));
  s = with(s, "clients",
           Value::array(
               {body({{"c", Value(2)}, {"token", Value("t")}, {"ticket", Value(Bytes(32, 1))}})}));
  Array log;
  for (std::uint64_t q = 1; q <= 5; ++q) log.push_back(body({{"q", Value(q)}}));
  s = with(s, "log", Value::array(std::move(log)));
  SessionConfig config = harness_config();
  // Five commits are imported under a limit of three, so 1 and 2 are dropped from the old end.
  config.log_limit = 3;
  const auto imported = import_state(config, s, 0);
  ASSERT_TRUE(imported.has_value()) << imported.error().text;
  EXPECT_EQ(imported->id.size(), 16u);
  // The rejoin key has to be bound to the id the session ends up with, here the 16-character one
  // from the import itself.
  EXPECT_EQ(imported->keys.at("h:2").context, "rejoin:" + imported->id);
  // A saved point beyond the last commit never existed: the welcome must not offer it.
  EXPECT_EQ(imported->saved.q, 5u);
  EXPECT_EQ(imported->saved.hash, "h");
  std::vector<std::uint64_t> kept;
  for (const LogEntry& entry : imported->log) kept.push_back(entry.q);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{3, 4, 5}));
}

TEST(Import, NewClientsAndCommitsContinueAfterTheImportedOnes) {
  Value s = with(blank_state(), "clients",
                 Value::array({body({{"c", Value(7)}, {"token", Value("t")}})}));
  s = with(s, "seq", Value(3));
  // The log ends at 9 although seq says 3, so the next commit has to be 10. A 4 would put a lower
  // number after the 9.
  s = with(s, "log", Value::array({body({{"q", Value(9)}})}));
  SessionHarness h{members_config()};
  adopt(h, s, 0);
  const ConnectionId host = h.open_host_page();
  // The imported client keeps 7 although it is away, so the new host page gets the next id.
  EXPECT_EQ(client_of(h, host), 8u);
  h.send(host, edit(1));
  EXPECT_EQ(h.session.log.back().q, 10u);
}

TEST(Import, ASessionWhoseIdsHaveRunOutRefusesNewClientsFull) {
  // The largest 32-bit id is taken, which leaves no id to give out.
  Value s = with(blank_state(), "clients",
                 Value::array({body({{"c", Value(UINT32_MAX)}, {"token", Value("t")}})}));
  SessionHarness h{members_config()};
  adopt(h, s, 0);
  // The host's place is free, yet a host page needs a new id as well and is refused like any
  // joiner.
  for (const bool as_host : {true, false}) {
    const ConnectionId id = h.open(kViaLocal, true);
    h.send(id, message(kKindHello, as_host ? hello_body({{"role", Value("host")}}) : hello_body()));
    EXPECT_EQ(h.kinds(id), std::vector<std::string>{"deny"}) << as_host;
    EXPECT_EQ(h.closed(id), std::string("full")) << as_host;
  }
  // A refused hello leaves no client record, and the counter stays at its end mark and does not
  // wrap round to ids in use.
  EXPECT_EQ(h.session.clients.size(), 1u);
  EXPECT_EQ(h.session.next_client, kClientIdsExhausted);
}

TEST(Import, CarriesInvitesThatHoldTogether) {
  // The part before the dash is the key id, AB, and the part after it is the secret, CDEFG.
  const auto parsed = parse_code("AB-CDEFG").value();
  const auto invite = [&](std::string_view code, Value secret, Value left, Value one_time) {
    return body(
        {{"code", Value(code)}, {"secret", secret}, {"one_time", one_time}, {"left", left}});
  };
  const Value secret(text(parsed.secret));
  Bytes wrong = text(parsed.secret);
  // Flipping the lowest bit turns the final G into an F. The length stays right, so only a
  // comparison with the code itself can tell.
  wrong.back() ^= 1;
  const Value s =
      with(blank_state(), "invites",
           Value::array({
               invite("ab-cdefg", secret, Value(5'000), Value(true)),   // kept, as typed
               invite("AB-CDEFG", secret, Value(9'000), Value(false)),  // kid taken by the first
               invite("CD-CDEFG", Value(wrong), Value(5'000), Value(false)),      // secret differs
               invite("EF-GHJKM", Value(text("GHJKM")), Value(0), Value(false)),  // no time left
               invite("GH-JKMNP", Value("JKMNP"), Value(5'000), Value(false)),  // secret not bytes
               invite("not a code", secret, Value(5'000), Value(false)),
               invite("JK-MNPQR", Value(text("MNPQR")), Value(100'000'000), Value("yes")),
           }));
  SessionHarness h{members_config(true, false)};
  adopt(h, s, 1'000);
  // Two of the seven hold together. Of the two that share the id AB the first wins, even though
  // the second has more time left.
  EXPECT_EQ(h.session.carried_invites, (std::vector<std::string>{"AB", "JK"}));
  const SessionKey& first = h.session.keys.at("AB");
  // The code is kept as it was typed, while the key id taken from it is in capitals.
  EXPECT_EQ(first.code, "ab-cdefg");
  EXPECT_EQ(first.ttl, 5'000u);
  EXPECT_EQ(first.expires, 6'000u);
  EXPECT_EQ(first.context, "lan:AB");
  EXPECT_TRUE(first.one_time);
  // 100,000,000 ms is cut to 86,400,000 ms, which is 24 hours.
  EXPECT_EQ(h.session.keys.at("JK").ttl, 86'400'000u);
  // "yes" is a text and not a boolean, so it counts as false.
  EXPECT_FALSE(h.session.keys.at("JK").one_time);

  // The first host page admitted hears of both, once; a carried code works for a joiner.
  h.now = 2'000;
  // At 2,000 the first invite, which ends at 6,000, has 4,000 left. That remainder is what the
  // host is told below.
  const ConnectionId host = h.open(kViaLocal, true);
  h.send(host, message(kKindHello, hello_body({{"role", Value("host")}})));
  const auto codes = of_kind(h.take(host), kKindCode);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].b, body({{"code", Value("ab-cdefg")},
                              {"tag", Value("AB")},
                              {"expires", Value(4'000)},
                              {"one_time", Value(true)},
                              {"carried", Value(true)}}));
  // The list is emptied once it has been announced, so a later host page does not hear of the same
  // codes again.
  EXPECT_TRUE(h.session.carried_invites.empty());
  const ConnectionId joiner = h.open();
  // The joiner types capitals although the carried code is in lower case: the case of the letters
  // does not matter.
  EXPECT_EQ(h.join_with_code(joiner, "AB-CDEFG"), std::nullopt);
}

}  // namespace
}  // namespace live::testing
