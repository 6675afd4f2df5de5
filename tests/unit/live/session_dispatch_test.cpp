// The messages of members after their hello: who may send which kind, and the kinds that dispatch
// answers itself.

#include <gtest/gtest.h>

#include "session_members.h"

namespace live::testing {
namespace {

// Host page (client 1), editor E (2), viewer V (3), the host's assistant S (4), replica R (5), and
// W (6) who still waits for the host. There is one invite and a hold of E's.
struct Cast {
  // The initialisers run in declaration order, and the later ones talk through h and host. The
  // same order hands out the client numbers 1 to 6 that the cases below write as plain numbers.
  SessionHarness h{members_config(false)};
  ConnectionId host = h.open_host_page();
  ConnectionId e = admitted(h, "E", "editor");
  ConnectionId v = admitted(h, "V", "viewer");
  ConnectionId s = assistant();
  ConnectionId r = replica_member(h);
  ConnectionId w = member(h, "W");

  // Runs once the members above are connected. The invite and E's hold on "k" give state()
  // something to lose, and the drain leaves a test with nothing but its own messages.
  Cast() {
    h.invite(host);
    h.send(e, message(kKindHold, body({{"keys", Value::array({Value("k")})}})));
    h.drain();
  }

  // Lets a member in by hand: it connects and waits, its client number is looked up by connection,
  // and the host approves that number with the wanted role. It sends through host, which must
  // therefore be initialised before it.
  ConnectionId admitted(SessionHarness& harness, std::string_view name, std::string_view role) {
    const ConnectionId id = member(harness, name);
    const ClientId client = client_of(harness, id);
    harness.send(host, message(kKindApprove, body({{"c", Value(client)}, {"role", Value(role)}})));
    harness.drain();
    return id;
  }

  // Asks for an assistant key as the host and presents its kid and secret in the hello of S. The
  // key does the work of an approval, so no approve message follows as in admitted().
  ConnectionId assistant() {
    h.send(host, message(kKindAssistant));
    const auto got = h.take(host);
    const Envelope& key = got.at(0);
    return member(h, "S", true,
                  {{"assistant", body({{"kid", Value(str_of(key.b, "kid"))},
                                       {"secret", *map_get(key.b, "secret")}})}});
  }

  // Everything that a dropped message could have changed.
  std::string state() const {
    // Flattens the session into one string, so that two moments compare with a single ==. Locks,
    // holds and queued edits enter as counts, keys by kid, clients with number, role, presence and
    // token.
    const LiveSession& x = h.session;
    std::string out = std::to_string(x.seq) + "|" + x.saved.hash + "|" +
                      std::to_string(x.locks.size()) + "|" + std::to_string(x.holds.size()) + "|" +
                      std::to_string(x.edit_queue.size()) + "|" + (x.ended ? "ended" : "") + "|";
    for (const auto& [kid, key] : x.keys) out += kid + ",";
    for (const auto& [id, client] : x.clients)
      out += "|" + std::to_string(id) + ":" + std::string(role_name(client.role)) + ":" +
             std::to_string(static_cast<int>(client.presence)) + ":" + client.token;
    return out;
  }
};

struct DropCase {
  std::string_view kind;
  Value body;
};

// Lists the pairs of sender and message first, then plays each on a new Cast. The drop has to be
// silent: no refusal, no close and no change of state.
TEST(Dispatch, KindsFromRolesNotListedAreDroppedWithoutATrace) {
  // The bodies are well formed, so that the sender's role is what stops them. The key, for
  // example, has a 16-byte secret and a "relay:" context, which the session keeps when the host
  // sends it. Client 2 is E and 6 the waiting W.
  const DropCase host_only[] = {
      {kKindEnd, Value()},
      {kKindKey, body({{"kid", Value("r")},
                       {"secret", Value::bin(Bytes(16, 1))},
                       {"context", Value("relay:x")}})},
      {kKindLock, body({{"keys", Value::array({Value("a")})}})},
      {kKindUnlock, body({{"keys", Value::array({Value("a")})}})},
      {kKindSave, body({{"q", Value(0)}, {"hash", Value("h")}})},
      {kKindInvite, body({})},
      {kKindUninvite, body({})},
      {kKindRole, body({{"c", Value(2)}, {"role", Value("viewer")}})},
      {kKindRemove, body({{"c", Value(2)}})},
      {kKindApprove, body({{"c", Value(6)}})},
      {kKindDeny, body({{"c", Value(6)}})},
  };
  struct Sent {
    const char* who;
    // A pointer to member and not an id, because each case makes its own Cast; cast.*c.from picks
    // the connection out of that one.
    ConnectionId Cast::*from;
    DropCase message;
  };
  std::vector<Sent> cases;
  for (const auto& [who, from] : {std::pair{"editor", &Cast::e}, std::pair{"viewer", &Cast::v},
                                  std::pair{"assistant", &Cast::s}, std::pair{"replica", &Cast::r}})
    for (const DropCase& c : host_only) cases.push_back({who, from, c});
  // Kinds that nobody sends to the host, and one nobody knows.
  for (const std::string_view kind : {"hello", "pake", "commit", "refuse", "peer", "snapreq",
                                      "welcome", "validate", "no such kind"})
    cases.push_back({"host", &Cast::host, {kind, body({{"c", Value(2)}})}});
  // Edits are for everybody but the replica; verdicts only for the replica.
  cases.push_back({"replica", &Cast::r, {kKindEdit, Value()}});
  for (const auto from : {&Cast::host, &Cast::e})
    cases.push_back({"not the replica", from, {kKindValid, body({{"ok", Value(true)}})}});
  // A waiting client may only say bye.
  for (const DropCase& c : {DropCase{kKindPing, Value()}, DropCase{kKindEdit, Value()},
                            DropCase{kKindHold, body({{"keys", Value::array({Value("z")})}})},
                            DropCase{kKindPresence, Value(1)}, DropCase{kKindAssistant, Value()}})
    cases.push_back({"waiting", &Cast::w, c});

  for (const Sent& c : cases) {
    Cast cast;
    const std::string before = cast.state();
    Envelope e = message(c.message.kind, c.message.body);
    // Nobody in the Cast has sent an edit yet, so number 1 is not stale and an edit case cannot be
    // dropped on that ground.
    e.n = 1;
    // Taken after the Cast is set up, so the timeline holds what this one message causes on any
    // connection, not the joins before it.
    const std::size_t mark = cast.h.mark();
    cast.h.send(cast.*c.from, e);
    cast.h.tick();  // a presence change would show here
    EXPECT_EQ(cast.h.timeline(mark), std::vector<std::string>{}) << c.who << " " << c.message.kind;
    EXPECT_EQ(cast.state(), before) << c.who << " " << c.message.kind;
    EXPECT_FALSE(cast.h.closed(cast.*c.from)) << c.who << " " << c.message.kind;
  }
}

// The ping comes from the viewer and carries a q that must not come back: the whole envelope is
// compared with a new pong in which n alone is set.
TEST(Dispatch, APingIsAnsweredWithItsNumberOnTheSameConnection) {
  Cast cast;
  Envelope ping = message(kKindPing);
  ping.n = 77;
  ping.q = 5;
  cast.h.send(cast.v, ping);
  const auto got = cast.h.take(cast.v);
  ASSERT_EQ(got.size(), 1u);
  Envelope pong = new_envelope(kKindPong);
  pong.n = 77;
  EXPECT_EQ(got[0], pong);
}

struct KeyCase {
  const char* what;
  std::string kid;
  std::size_t secret;
  std::string context;
  bool kept;
};

// Walks the limits from both sides: a kid of 1 to 64 characters, a secret of at least 16 bytes and
// a context that starts with "relay:", colon included.
TEST(Dispatch, ARelayKeyNeedsAKidASecretAndARelayContext) {
  const KeyCase cases[] = {
      {"smallest", "r", 16, "relay:", true},
      {"longest kid", std::string(64, 'k'), 32, "relay:room", true},
      {"empty kid", "", 16, "relay:", false},
      {"kid too long", std::string(65, 'k'), 16, "relay:", false},
      {"secret too short", "r", 15, "relay:", false},
      {"context too short", "r", 16, "relay", false},
      {"context of another kind", "r", 16, "lan:xx", false},
  };
  for (const KeyCase& c : cases) {
    Cast cast;
    // A clock other than 0 shows that the expiry counts from now: without a ttl it is 1,000 +
    // 28,800,000 ms, eight hours on.
    cast.h.now = 1'000;
    cast.h.send(cast.host, message(kKindKey, body({{"kid", Value(c.kid)},
                                                   {"secret", Value::bin(Bytes(c.secret, 9))},
                                                   {"context", Value(c.context)},
                                                   {"one_time", Value("yes")}})));
    // The host hears nothing whether the key is kept or not, so the outcome has to be read from
    // the session.
    EXPECT_TRUE(cast.h.take(cast.host).empty()) << c.what;
    const auto key = cast.h.session.keys.find(c.kid);
    ASSERT_EQ(key != cast.h.session.keys.end(), c.kept) << c.what;
    if (!c.kept) continue;
    EXPECT_EQ(key->second.kind, KeyKind::relay);
    EXPECT_EQ(key->second.expires, 1'000u + 28'800'000u);
    EXPECT_FALSE(key->second.one_time);
  }
  // The same kid again replaces the key with its tries and expiry.
  Cast cast;
  const Value relay = body({{"kid", Value("r")},
                            {"secret", Value::bin(Bytes(16, 9))},
                            {"context", Value("relay:")},
                            {"ttl", Value(5)},
                            {"one_time", Value(true)}});
  cast.h.send(cast.host, message(kKindKey, relay));
  cast.h.session.keys.at("r").tries = 2;
  // The clock moves so that the new expiry, 100 + 5 = 105, differs from one counted at the first
  // message.
  cast.h.now = 100;
  cast.h.send(cast.host, message(kKindKey, relay));
  EXPECT_EQ(cast.h.session.keys.at("r").tries, 0u);
  EXPECT_EQ(cast.h.session.keys.at("r").expires, 105u);
  EXPECT_TRUE(cast.h.session.keys.at("r").one_time);
}

struct SaveCase {
  const char* what;
  Value body;
  Value saved;
};

// q is capped at the last commit, here 2: 1 stays 1, 9 becomes 2, and a missing or negative q
// becomes 2 as well. The hash is cut to 200 characters, or emptied if it is not text; at passes
// through unchanged and is null when absent.
TEST(Dispatch, SaveRecordsAPointNoLaterThanTheLastCommit) {
  const std::string long_hash(250, 'h');
  const SaveCase cases[] = {
      {"q below seq", body({{"q", Value(1)}, {"hash", Value("a")}, {"at", Value(99)}}),
       body({{"q", Value(1)}, {"hash", Value("a")}, {"at", Value(99)}})},
      {"q above seq", body({{"q", Value(9)}, {"hash", Value("a")}}),
       body({{"q", Value(2)}, {"hash", Value("a")}, {"at", Value()}})},
      {"q absent, hash long", body({{"hash", Value(long_hash)}, {"at", body({{"t", Value(1)}})}}),
       body({{"q", Value(2)},
             {"hash", Value(long_hash.substr(0, 200))},
             {"at", body({{"t", Value(1)}})}})},
      {"q negative, hash not text", body({{"q", Value(-1)}, {"hash", Value(5)}}),
       body({{"q", Value(2)}, {"hash", Value("")}, {"at", Value()}})},
  };
  for (const SaveCase& c : cases) {
    Cast cast;
    // The Cast has a replica, so these edits wait for its verdicts before they raise seq.
    cast.h.send(cast.e, edit(1));
    cast.h.send(cast.e, edit(2));
    // The replica passes both edits.
    for (const std::uint64_t n : {1, 2})
      cast.h.send(cast.r, message(kKindValid,
                                  body({{"n", Value(n)}, {"c", Value(2)}, {"ok", Value(true)}})));
    ASSERT_EQ(cast.h.session.seq, 2u);
    cast.h.drain();
    cast.h.send(cast.host, message(kKindSave, c.body));
    for (const ConnectionId id : {cast.host, cast.e, cast.r}) {
      const auto got = cast.h.take(id);
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0].t, kKindSaved);
      EXPECT_EQ(got[0].b, c.saved) << c.what;
    }
    EXPECT_EQ(cast.h.session.saved.q, *map_get_u64(c.saved, "q"));
  }
}

struct RoleCase {
  const char* what;
  ClientId target;
  Value role;
  std::optional<std::string_view> becomes;  // none: nothing changes
};

// The words "view", "viewer", "edit" and "editor" are taken, with case respected. "editor" leaves
// an assistant an assistant, yet the change is still announced. The host, the replica, a waiting
// client and an unknown number stay as they are.
TEST(Dispatch, TheHostChangesTheRolesOfEditorsViewersAndAssistantsOnly) {
  const RoleCase cases[] = {
      {"editor to viewer", 2, Value("view"), "viewer"},
      {"viewer to editor", 3, Value("edit"), "editor"},
      {"an assistant stays one", 4, Value("editor"), "assistant"},
      {"an assistant to viewer", 4, Value("viewer"), "viewer"},
      {"to host", 2, Value("host"), std::nullopt},
      {"to replica", 2, Value("replica"), std::nullopt},
      {"an unknown word", 2, Value("Editor"), std::nullopt},
      {"no word", 2, Value(), std::nullopt},
      {"the host", 1, Value("viewer"), std::nullopt},
      {"the replica", 5, Value("viewer"), std::nullopt},
      {"a waiting client", 6, Value("viewer"), std::nullopt},
      {"nobody", 0, Value("viewer"), std::nullopt},
  };
  for (const RoleCase& c : cases) {
    Cast cast;
    const std::string before = cast.state();
    cast.h.send(cast.host, message(kKindRole, body({{"c", Value(c.target)}, {"role", c.role}})));
    // E watches in each case, also when the target is somebody else, since a role change is
    // announced to other members too.
    const auto got = cast.h.take(cast.e);
    if (!c.becomes) {
      EXPECT_TRUE(got.empty()) << c.what;
      EXPECT_EQ(cast.state(), before) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].b,
              body({{"c", Value(c.target)}, {"state", Value("role")}, {"role", Value(*c.becomes)}}))
        << c.what;
    EXPECT_EQ(role_name(cast.h.session.clients.at(c.target).role), *c.becomes);
  }
  Cast cast;
  cast.h.disconnect(cast.e);
  cast.h.send(cast.host, message(kKindRole, body({{"c", Value(2)}, {"role", Value("viewer")}})));
  EXPECT_EQ(cast.h.session.clients.at(2).role, Role::editor) << "an away client";
}

// Numbers follow the joins: host 1, E 2, S 3. members_config() lets E in without an approval. The
// change of role must take S and the unused second key with it, while E itself stays.
TEST(Dispatch, AnEditorMadeViewerLosesItsAssistantsAndTheirKeys) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId editor = member(h, "E");
  h.send(editor, message(kKindAssistant));
  const auto got = h.take(editor);
  const Envelope& key = got.at(0);
  const ConnectionId helper = member(
      h, "S", true,
      {{"assistant",
        body({{"kid", Value(str_of(key.b, "kid"))}, {"secret", *map_get(key.b, "secret")}})}});
  h.send(editor, message(kKindAssistant));  // a second key, not used
  h.drain();
  h.send(host, message(kKindRole, body({{"c", Value(2)}, {"role", Value("viewer")}})));
  EXPECT_EQ(h.take(helper).back().b, body({{"reason", Value("person")}}));
  EXPECT_EQ(h.peer(helper).closed, std::string("removed"));
  EXPECT_EQ(h.take(editor).back().b, body({{"c", Value(3)}, {"state", Value("removed")}}));
  for (const auto& [kid, k] : h.session.keys) EXPECT_NE(k.kind, KeyKind::assistant) << kid;
  EXPECT_EQ(h.session.clients.at(2).presence, Presence::in);
}

// A waiting client is told, closed and forgotten without a word to the members. A client that is
// away keeps its record, and the message changes nothing.
TEST(Dispatch, RemoveTakesWaitingAndPresentClientsButNotAwayOnes) {
  {
    Cast cast;
    cast.h.send(cast.host, message(kKindRemove, body({{"c", Value(6)}})));
    EXPECT_EQ(cast.h.kinds(cast.w), std::vector<std::string>{"removed"});
    EXPECT_EQ(cast.h.peer(cast.w).closed, std::string("removed"));
    EXPECT_FALSE(cast.h.session.clients.contains(6));
    EXPECT_TRUE(cast.h.take(cast.e).empty()) << "nobody knew it was there";
  }
  {
    Cast cast;
    cast.h.disconnect(cast.v);
    cast.h.drain();
    // Read after the disconnect, because V's presence is part of the string and changes with it.
    const std::string before = cast.state();
    cast.h.send(cast.host, message(kKindRemove, body({{"c", Value(3)}})));
    EXPECT_TRUE(cast.h.take(cast.e).empty());
    EXPECT_EQ(cast.state(), before);
  }
}

// With the record cut from its connection by hand, the deny has to work on the record alone: it is
// erased, while W's open connection gets neither a message nor a close.
TEST(Dispatch, DenyForgetsAWaitingClientEvenWithoutAConnection) {
  Cast cast;
  cast.h.session.clients.at(6).connection.reset();  // W's record outlived its connection
  cast.h.send(cast.host, message(kKindDeny, body({{"c", Value(6)}})));
  EXPECT_FALSE(cast.h.session.clients.contains(6));
  EXPECT_TRUE(cast.h.take(cast.w).empty());
  EXPECT_FALSE(cast.h.closed(cast.w));
}

}  // namespace
}  // namespace live::testing
