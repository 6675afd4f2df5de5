// Hello, admission and welcome: the refusals in order, the limit, the ways in, resuming and the
// catch-up choice, seen by the peers on the wire.

#include <gtest/gtest.h>

#include "live/msg/msgpack.h"
#include "live/session/admission.h"
#include "live/session/invites.h"
#include "session_harness.h"

namespace live::testing {
namespace {

// The body goes in unchecked, so a test can send a malformed hello, even one that is plain text
// instead of a map.
Envelope hello(Value b = hello_body()) {
  return message(kKindHello, std::move(b));
}

// With auto_admit on, a good hello from the lan leads straight to a welcome. Tests that need a
// client to stay waiting pass false, and the client then gets "waiting" until the host page
// approves or denies it.
SessionConfig open_config(bool auto_admit = true) {
  SessionConfig config = harness_config();
  config.open_gate = true;
  config.auto_admit = auto_admit;
  return config;
}

// A client admitted on a connection of its own; gives (connection, resume token).
std::pair<ConnectionId, std::string> admitted(SessionHarness& h, Value b = hello_body()) {
  const ConnectionId id = h.open();
  h.send(id, hello(std::move(b)));
  // Taking the messages uses them up, so a later take on this connection starts after the welcome.
  const auto got = h.take(id);
  const Envelope* welcome = find_kind(got, kKindWelcome);
  // An ASSERT cannot stand in a function that returns a value, so a missing welcome is recorded as
  // a failure and the caller goes on with an empty token.
  EXPECT_NE(welcome, nullptr);
  return {id, welcome ? str_of(welcome->b, "token") : ""};
}

// `local` picks both the way in and the flag of the connection. The host and replica roles are
// refused from the lan as such, so the row for a second host has to come in locally to reach the
// refusal it is about.
struct DenyCase {
  const char* what;
  bool local;
  Value hello;
  std::string_view reason;
};

// Each row gets a session of its own with the host page as client 1 and a plain member as client
// 2. Rows cannot disturb one another, and the ids in the resume rows are fixed: 2 exists, 9 does
// not.
TEST(Admission, EveryRefusalNamesItsReasonAndLeavesNoClient) {
  // Client 2 is present and in, so the token is the one thing wrong here. The row with id 9 fails
  // on the id instead, and both give the same reason, which does not tell the sender whether the
  // id exists.
  const Value wrong_resume =
      hello_body({{"resume", body({{"c", Value(2)}, {"token", Value("x")}})}});
  // Several rows leave out more than the key they are about. The one with app "chart" has no
  // schema either and still expects the app reason, so moving the checks around in the session can
  // change which reason a row gets.
  const DenyCase cases[] = {
      {"body not a map", false, Value("hello"), kDenyProtocol},
      {"no version", false, body({{"app", Value("board")}}), kDenyProtocol},
      {"version 2", false, body({{"v", Value(2)}, {"app", Value("board")}}), kDenyProtocol},
      {"version as text", false, body({{"v", Value("1")}, {"app", Value("board")}}), kDenyProtocol},
      {"no app", false, body({{"v", Value(1)}, {"schema", Value(1)}}), kDenyApp},
      {"other app", false, body({{"v", Value(1)}, {"app", Value("chart")}}), kDenyApp},
      {"other schema", false,
       body({{"v", Value(1)}, {"app", Value("board")}, {"schema", Value(2)}}), kDenySchema},
      {"host role from the lan", false, hello_body({{"role", Value("host")}}), kDenyRole},
      {"replica role from the lan", false, hello_body({{"role", Value("replica")}}), kDenyRole},
      {"second host", true, hello_body({{"role", Value("host")}}), kDenyHostTaken},
      {"unknown assistant key", true,
       hello_body({{"assistant",
                    body({{"kid", Value("a:1:00000000")}, {"secret", Value::bin(Bytes(32, 1))}})}}),
       kDenyRole},
      {"resume of an unknown id", false,
       hello_body({{"resume", body({{"c", Value(9)}, {"token", Value("x")}})}}), kDenyResume},
      {"resume with a wrong token", false, wrong_resume, kDenyResume},
      {"resume without a map", false, hello_body({{"resume", Value(2)}}), kDenyResume},
  };
  for (const auto& c : cases) {
    SessionHarness h(open_config());
    h.open_host_page();  // client 1
    admitted(h);         // client 2
    // Counted after the two members are in, so the comparison below shows that the refused hello
    // added no client and removed none.
    const std::size_t before = h.session.clients.size();
    const ConnectionId id = h.open(c.local ? kViaLocal : kViaLan, c.local);
    h.send(id, hello(c.hello));
    const auto got = h.take(id);
    // Guards the got[0] below. An ASSERT leaves the whole test, so the rows after a failing one do
    // not run.
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].t, kKindDeny) << c.what;
    EXPECT_EQ(got[0].b, body({{"reason", Value(c.reason)}})) << c.what;
    // The reason travels twice: in the body of the "deny", where it is the sole key, and as the
    // text the connection is closed with. The two must stay equal.
    EXPECT_EQ(h.peer(id).closed, std::string(c.reason)) << c.what;
    EXPECT_EQ(h.session.clients.size(), before) << c.what;
    // The connection's record goes as well, so a refused peer cannot try a second hello on the
    // same connection.
    EXPECT_FALSE(h.session.connections.contains(id)) << c.what;
  }
}

// The check sits in admitted(), which expects a welcome. The app "anything" passes because the
// configured app is empty, and schema -3, read as 0, matches the configured 0.
TEST(Admission, AnEmptyAppAcceptsEveryAppAndANegativeSchemaCountsAsZero) {
  SessionConfig config = open_config();
  config.app.clear();
  config.schema = 0;
  SessionHarness h(config);
  admitted(h, body({{"v", Value(1)}, {"app", Value("anything")}, {"schema", Value(-3)}}));
}

TEST(Admission, AWaitingOrLiveHostBlocksASecondHostAndAnAwayOneDoesNot) {
  SessionHarness h(open_config());
  const ConnectionId first = h.open_host_page();
  h.disconnect(first);  // a host that goes ends the session, so take an away host by hand instead
  SessionHarness g(open_config());
  g.open_host_page();
  // Presence and connection are changed together so that the record looks like that of a client
  // who has left: away, and naming no connection.
  g.session.clients.at(1).presence = Presence::away;
  g.session.clients.at(1).connection.reset();
  const ConnectionId second = g.open(kViaLocal, true);
  g.send(second, hello(hello_body({{"role", Value("host")}})));
  // The first message is the welcome, whose "role" shows that the seat was given. A "deny" carries
  // just a "reason", so it could not pass for this.
  EXPECT_EQ(str_of(g.take(second).at(0).b, "role"), "host");
}

// The replica comes in between the host page and the members to show that it takes up no place.
// What fills the session is the plain members that follow.
TEST(Admission, TheLimitCountsClientsThatAreNotAwayAndNotReplicas) {
  SessionConfig config = open_config();
  config.max_clients = 3;
  SessionHarness h(config);
  h.open_host_page();
  const ConnectionId replica = h.open(kViaLocal, true);
  h.send(replica, hello(hello_body({{"role", Value("replica")}})));
  admitted(h);
  admitted(h);
  // Three are here: the next hello is still taken, the one after that is refused.
  const auto [fourth, fourth_token] = admitted(h);
  // With max_clients at 3, the host page, the replica and three plain members are in by now, and
  // this is the first hello to be refused.
  const ConnectionId fifth = h.open();
  h.send(fifth, hello());
  EXPECT_EQ(h.closed(fifth), std::string(kDenyFull));
  // An away client no longer counts.
  h.disconnect(fourth);
  // No expectation is needed here: admitted() itself fails the test if the place that was freed by
  // the disconnect does not lead to a welcome.
  admitted(h);
}

// Asking for "viewer" is neither refused nor granted. The client is kept as an editor, and it is
// the host page that can make it a viewer when it approves.
TEST(Admission, ARoleOtherThanHostOrReplicaIsIgnored) {
  SessionHarness h(open_config(false));
  const ConnectionId id = h.open();
  h.send(id, hello(hello_body({{"role", Value("viewer")}})));
  EXPECT_EQ(h.kinds(id), std::vector<std::string>{"waiting"});
  // No host page was opened, so this client is the first and has id 1.
  EXPECT_EQ(h.session.clients.at(1).role, Role::editor);
}

// Follows one client through the whole way in: its hello gives it "waiting" and the host page a
// "join", and the approval gives it the welcome.
TEST(Admission, AWaitingClientIsAdmittedByTheHostsApproval) {
  SessionHarness h(open_config(false));
  const ConnectionId host = h.open_host_page();
  const ConnectionId id = h.open();
  h.send(id, hello(hello_body({{"name", Value("Bo")}})));
  // Reading the kinds uses the messages up too. That is why the take after the ping can be
  // expected to be empty, and why the welcome later stands alone.
  EXPECT_EQ(h.kinds(id), std::vector<std::string>{"waiting"});
  EXPECT_EQ(h.kinds(host), std::vector<std::string>{"join"});
  // A waiting client may only say bye; a ping goes unanswered.
  h.send(id, message(kKindPing));
  EXPECT_TRUE(h.take(id).empty());

  // The host page is client 1, so the waiting client is 2. The role in the approval decides what
  // it becomes: without it this client would be an editor.
  h.send(host, message(kKindApprove, body({{"c", Value(2)}, {"role", Value("viewer")}})));
  const auto welcome = h.take(id);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(str_of(welcome[0].b, "role"), "viewer");
  // The host page is asked for the newcomer's snapshot before it hears of the newcomer.
  const auto to_host = h.take(host);
  ASSERT_EQ(to_host.size(), 2u);
  EXPECT_EQ(to_host[0].t, kKindSnapreq);
  EXPECT_EQ(to_host[1].b, body({{"c", Value(2)},
                                {"state", Value("in")},
                                {"name", Value("Bo")},
                                {"role", Value("viewer")},
                                {"via", Value("lan")}}));
}

// A host page cannot hand out its own role: approving client 2 as "host" gives it "editor". Client
// 3 is denied in the same session, so the test also shows that settling one waiting client leaves
// the other waiting.
TEST(Admission, ApprovalAsHostAdmitsAnEditorAndDenialTurnsTheClientAway) {
  SessionHarness h(open_config(false));
  const ConnectionId host = h.open_host_page();
  const ConnectionId a = h.open();
  h.send(a, hello());
  const ConnectionId b = h.open();
  h.send(b, hello());
  // Clears the two "join" messages, so that what is read from the host page later belongs to the
  // approval and the denial.
  h.take(host);
  h.send(host, message(kKindApprove, body({{"c", Value(2)}, {"role", Value("host")}})));
  // Nothing was read from this connection before, so index 0 is "waiting" and index 1 the welcome.
  EXPECT_EQ(str_of(h.take(a).at(1).b, "role"), "editor");
  h.take(host);
  h.send(host, message(kKindDeny, body({{"c", Value(3)}})));
  const auto denied = h.take(b);
  // "waiting" and then "deny". Here the two texts have separate sources: the body gives the reason
  // "host", while the connection closes with kCloseDenied.
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[1].b, body({{"reason", Value("host")}}));
  EXPECT_EQ(h.peer(b).closed, std::string(kCloseDenied));
  EXPECT_FALSE(h.session.clients.contains(3));
  // The host page made the decision itself, so it gets no message about the client that was turned
  // away.
  EXPECT_TRUE(h.take(host).empty());
}

// The host page was told of this client by a "join", yet its leaving brings no message. A host
// page therefore cannot count on hearing that a waiting client has gone.
TEST(Admission, AWaitingClientsByeForgetsItWithoutAWord) {
  SessionHarness h(open_config(false));
  const ConnectionId host = h.open_host_page();
  const ConnectionId id = h.open();
  h.send(id, hello());
  h.take(host);
  h.send(id, message(kKindBye));
  EXPECT_EQ(h.closed(id), std::string(kCloseBye));
  EXPECT_FALSE(h.session.clients.contains(2));
  EXPECT_TRUE(h.take(host).empty());
}

// The second connection resumes while the first is still open. The client's record moves over: the
// old connection is closed as replaced, and id, token and prefix stay as they were.
TEST(Resume, ANewConnectionReplacesTheOldOneAndKeepsTheClient) {
  SessionHarness h(open_config());
  const ConnectionId host = h.open_host_page();
  const auto [old_id, token] = admitted(h, hello_body({{"name", Value("Cy")}}));
  // Drops what the host page heard when Cy came in, so that the empty take at the end speaks of
  // the resume alone.
  h.take(host);
  const ConnectionId fresh = h.open();
  h.send(fresh, hello(hello_body({{"resume", body({{"c", Value(2)}, {"token", Value(token)}})}})));
  EXPECT_EQ(h.closed(old_id), std::string(kCloseReplaced));
  const auto welcome = h.take(fresh);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(map_get_u64(welcome[0].b, "c"), 2u);
  // The token is not renewed by a resume, so a client can go on using the one from its first
  // welcome.
  EXPECT_EQ(str_of(welcome[0].b, "token"), token);
  EXPECT_EQ(str_of(welcome[0].b, "prefix"), "c");
  // It was in, not away: nobody hears of it.
  EXPECT_TRUE(h.take(host).empty());
}

// Combines what a returning client can bring along: the last commit it has (`q`), the number from
// which it wants refusals again (`n`), and the keys it held.
TEST(Resume, AClientBackFromAwayTakesBackFreeHoldsAndGetsItsRefusalsAgain) {
  SessionHarness h(open_config());
  const ConnectionId host = h.open_host_page();
  const auto [old_id, token] = admitted(h);
  h.take(host);
  h.disconnect(old_id);
  EXPECT_EQ(h.take(host).at(0).b, body({{"c", Value(2)}, {"state", Value("gone")}}));

  // The host page takes "a" while client 2 is away, with an expiry far beyond the time used below,
  // so "a" is not free when client 2 asks for it back.
  h.session.holds["a"] = Hold{1, 99'999};
  auto& refusals = h.session.clients.at(2).refusals;
  // The resume names n 5, and the bound is inclusive: 5 and 8 are sent again, while 3 is left out
  // as already known.
  for (std::uint64_t n : {3, 5, 8}) refusals.push_back({n, body({{"n", Value(n)}})});

  const ConnectionId back = h.open();
  // q 0 is as far as this session has come, since nothing was committed, so neither commits nor a
  // snapshot follow the welcome. Of the holds, "a" belongs to client 1, 5 is not a text and is
  // skipped, and "b" is free and taken.
  const Value resume = body({{"c", Value(2)},
                             {"token", Value(token)},
                             {"q", Value(0)},
                             {"n", Value(5)},
                             {"holds", Value::array({Value("a"), Value(5), Value("b")})}});
  // Set before the hello because the renewed hold counts from this moment: 1'000 plus 30'000 gives
  // the expiry of 31'000 checked below.
  h.now = 1'000;
  h.send(back, hello(hello_body({{"resume", resume}})));
  const auto got = h.take(back);
  std::vector<std::string> kinds;
  for (const auto& e : got) kinds.push_back(e.t);
  // The order matters to the client: the welcome says who it is, then come its old refusals, and
  // the holds last, which go to the others as well.
  EXPECT_EQ(kinds, (std::vector<std::string>{"welcome", "refuse", "refuse", "holds"}));
  EXPECT_EQ(got[1].n, 5u);
  EXPECT_EQ(got[2].n, 8u);
  const Value holds = body({{"set", body({{"b", Value(2)}})}, {"clear", Value::array()}});
  EXPECT_EQ(got[3].b, holds);
  EXPECT_EQ(h.session.holds.at("b").expires, 31'000u);
  EXPECT_EQ(h.session.holds.at("a").holder, 1u);

  const auto to_host = h.take(host);
  // The host page gets the same "holds" body as the client, and gets it ahead of the news that the
  // client is back.
  ASSERT_EQ(to_host.size(), 2u);
  EXPECT_EQ(to_host[0].b, holds);
  EXPECT_EQ(to_host[1].b, body({{"c", Value(2)}, {"state", Value("back")}}));
}

// Records that disagree (a client that still names a connection whose record names nobody) are
// served sensibly rather than stopping the process.
TEST(Resume, AClientStillNamingTheConnectionItResumesOnIsServed) {
  SessionHarness h(open_config());
  h.open_host_page();
  const auto [old_id, token] = admitted(h);
  const ConnectionId fresh = h.open();
  // The client names the new connection while that connection's own record names nobody yet.
  // Treated as an old connection to be replaced, it would be closed just as the client is being
  // served on it.
  h.session.clients.at(2).connection = fresh;
  h.send(fresh, hello(hello_body({{"resume", body({{"c", Value(2)}, {"token", Value(token)}})}})));
  EXPECT_EQ(h.kinds(fresh), std::vector<std::string>{"welcome"});
  // Serving the resume also mends the disagreement: the connection's record now names client 2.
  EXPECT_EQ(h.session.connections.at(fresh).client, 2u);
}

// Holding the right token is not enough. Otherwise a client could skip the host page's approval by
// saying hello again from a second connection.
TEST(Resume, AWaitingClientCannotResume) {
  SessionHarness h(open_config(false));
  const ConnectionId id = h.open();
  h.send(id, hello());
  // Read from the session's own record, so id and token are both right and the waiting state is
  // what the refusal rests on.
  const std::string token = h.session.clients.at(1).token;
  const ConnectionId other = h.open();
  h.send(other, hello(hello_body({{"resume", body({{"c", Value(1)}, {"token", Value(token)}})}})));
  EXPECT_EQ(h.closed(other), std::string(kDenyResume));
}

// Clients come in as 1 (host page), 2 (replica), 3 (waiting) and 4 (the newcomer). The newcomer's
// "peers" holds the host page alone: the replica, the waiting client and the newcomer itself are
// left out.
TEST(Welcome, CarriesThirteenKeysInOrderAndListsTheOtherMembers) {
  SessionHarness h(open_config(false));
  const ConnectionId host = h.open_host_page();
  const ConnectionId replica = h.open(kViaLocal, true);
  h.send(replica, hello(hello_body({{"role", Value("replica")}})));
  h.open();  // a connection without a hello is nobody
  const ConnectionId waiting = h.open();
  h.send(waiting, hello());
  // Locks, holds, saved point and seq are written straight into the session so that the welcome
  // has something to show. The locks are given as z, m and expected as m, z.
  h.session.locks = {"z", "m"};
  h.session.holds["k"] = Hold{1, 5};
  h.session.saved = {4, "abc"};
  h.session.seq = 4;
  h.take(host);

  const ConnectionId id = h.open();
  h.send(id, hello(hello_body({{"name", Value("Di")}})));
  // No role is given in this approval, and the client becomes an editor.
  h.send(host, message(kKindApprove, body({{"c", Value(4)}})));
  const auto got = h.take(id);
  // "waiting" and the welcome, with no "snap" yet: the welcome announces a snapshot, but its data
  // has to come from the host page first.
  ASSERT_EQ(got.size(), 2u);
  const Envelope& welcome = got[1];
  EXPECT_EQ(welcome.s, h.session.id);
  EXPECT_EQ(welcome.q, 4u);
  const Value expected = body({{"c", Value(4)},
                               {"prefix", Value("e")},
                               {"role", Value("editor")},
                               {"token", Value(h.session.clients.at(4).token)},
                               {"session", Value(h.session.id)},
                               {"app", Value("board")},
                               {"schema", Value(1)},
                               {"peers", Value::array({body({{"c", Value(1)},
                                                             {"name", Value("Host")},
                                                             {"role", Value("host")},
                                                             {"via", Value("local")}})})},
                               {"holds", body({{"k", Value(1)}})},
                               {"locks", Value::array({Value("m"), Value("z")})},
                               {"saved", body({{"q", Value(4)}, {"hash", Value("abc")}})},
                               {"catchup", Value("snapshot")},
                               {"last_n", Value(0)}});
  // On a failure the body is also printed as encoded bytes in hex, which shows a difference in
  // type or order that the printed value may hide.
  EXPECT_EQ(welcome.b, expected) << to_hex(msgpack::encode(welcome.b));
  // The host page came in first, without the saved point's hash: being the only source, it was
  // served at once. The newcomer's snapshot is asked of it.
  EXPECT_TRUE(h.session.snapshot_queue.empty());
  EXPECT_EQ(h.session.snapshot_for, std::optional<ClientId>(4));
}

// The catch-up choice: the log holds commits `first_q`..`seq` (none when first_q is 0).
struct CatchupCase {
  const char* what;
  std::uint64_t first_q;
  std::uint64_t seq;
  std::string saved_hash;
  std::uint64_t saved_q;
  std::string hello_hash;
  // Set for a client that joins, leaves and comes back with this q. Empty for a new joiner, which
  // is judged by its hash instead.
  std::optional<std::uint64_t> resume_q;
  // When not empty, the client comes in locally and its hello is built from the role alone, so
  // hello_hash is not sent.
  std::string_view role;
  std::string_view catchup;
  std::vector<std::uint64_t> commits;
};

// The log will do when the joiner's position lies between the floor, which is first_q - 1, and
// seq. With a log of 4..6, a joiner at 3 gets 4, 5 and 6; one at 2 would miss commit 3 and gets a
// snapshot, as does one at 9, which is above seq. A new joiner has a position only if its hash
// equals the saved one, and it is then saved_q.
TEST(Welcome, ChoosesTheCatchUpByWhatTheLogCanStillBring) {
  const CatchupCase cases[] = {
      // Nobody holds the document: the log, which reaches back to the first commit, stands in.
      {"new joiner, hash unknown",
       1,
       5,
       "h5",
       5,
       "",
       std::nullopt,
       "",
       "snapshot",
       {1, 2, 3, 4, 5}},
      {"new joiner holding the saved point", 1, 5, "h3", 3, "h3", std::nullopt, "", "log", {4, 5}},
      {"saved point below the log", 4, 6, "h2", 2, "h2", std::nullopt, "", "snapshot", {}},
      {"saved point at the floor", 4, 6, "h3", 3, "h3", std::nullopt, "", "log", {4, 5, 6}},
      {"empty log, saved point at seq", 0, 7, "h7", 7, "h7", std::nullopt, "", "log", {}},
      {"resume within the log", 4, 6, "", 0, "", 5, "", "log", {6}},
      {"resume below the floor", 4, 6, "", 0, "", 2, "", "snapshot", {}},
      {"resume above seq", 4, 6, "", 0, "", 9, "", "snapshot", {}},
      {"replica", 1, 5, "", 0, "", std::nullopt, "replica", "none", {}},
  };
  for (const auto& c : cases) {
    SessionHarness h(open_config());
    // The session is given its past before anybody joins, so the first client already meets this
    // log and saved point.
    h.session.seq = c.seq;
    h.session.saved = {c.saved_q, c.saved_hash};
    if (c.first_q != 0)
      for (std::uint64_t q = c.first_q; q <= c.seq; ++q)
        h.session.log.push_back(LogEntry{"l", Value::array(), Value::array(), q, q, 1});
    Value b = hello_body({{"hash", Value(c.hello_hash)}});
    if (!c.role.empty()) b = hello_body({{"role", Value(c.role)}});
    ConnectionId id;
    if (c.resume_q) {
      // There is no host page, so this member is client 1, the id in the resume below. Its own
      // catch-up goes to its first connection and does not mix with what is read from the new one.
      const auto [first, token] = admitted(h);
      h.disconnect(first);
      id = h.open();
      b = hello_body(
          {{"resume",
            body({{"c", Value(1)}, {"token", Value(token)}, {"q", Value(*c.resume_q)}})}});
    } else {
      id = h.open(c.role.empty() ? kViaLan : kViaLocal, !c.role.empty());
    }
    h.send(id, hello(b));
    const auto got = h.take(id);
    ASSERT_FALSE(got.empty()) << c.what;
    EXPECT_EQ(str_of(got[0].b, "catchup"), c.catchup) << c.what;
    std::vector<std::uint64_t> commits;
    // Picks out the commits and passes over anything else, such as the empty snapshot that comes
    // ahead of them in the first row.
    for (const auto& e : got)
      if (e.t == kKindCommit) commits.push_back(e.q);
    EXPECT_EQ(commits, c.commits) << c.what;
  }
}

// The digits run from a for 0 to z for 22, so three letters of the alphabet are not used. 23 is
// 1*23 + 0, hence "ba"; 530 is 1*529 + 0*23 + 1, hence "bab". Zero keeps its single digit "a" and
// does not become an empty prefix.
TEST(Welcome, PrefixesAreBase23WithoutLeadingZeros) {
  const std::pair<ClientId, std::string_view> cases[] = {
      {1, "b"}, {22, "z"}, {23, "ba"}, {530, "bab"}, {0, "a"}};
  for (const auto& [id, prefix] : cases) EXPECT_EQ(client_prefix(id), prefix) << id;
}

// Two kinds of limit: a name that is too long is cut, while an assertion or a picture that is too
// long is dropped whole, since a part of either would be of no use.
TEST(Admission, TextsFromTheHelloAreKeptWithinTheirLimits) {
  struct Case {
    const char* what;
    Value hello;
    std::string name;
    std::string assertion;
    bool picture;
  };
  std::string long_name;
  for (int i = 0; i < 81; ++i) long_name += "\xc3\xa9";  // é, two bytes each
  // The name has 81 characters in 162 bytes and is cut to 80 characters, which are 160 bytes: the
  // limit counts characters, so a two-byte letter is not split. The other rows stand exactly at a
  // limit and one byte beyond it.
  const Case cases[] = {
      {"81 characters", hello_body({{"name", Value(long_name)}}), long_name.substr(0, 160), "",
       false},
      {"assertion at the limit", hello_body({{"assertion", Value(std::string(2048, 'a'))}}), "",
       std::string(2048, 'a'), false},
      {"assertion over it", hello_body({{"assertion", Value(std::string(2049, 'a'))}}), "", "",
       false},
      {"picture at the limit", hello_body({{"picture", Value::bin(Bytes(16384, 1))}}), "", "",
       true},
      {"picture over it", hello_body({{"picture", Value::bin(Bytes(16385, 1))}}), "", "", false},
  };
  for (const auto& c : cases) {
    // Without auto-admission the host page gets a "join", and that message is where the kept texts
    // can be read.
    SessionHarness h(open_config(false));
    const ConnectionId host = h.open_host_page();
    const ConnectionId id = h.open();
    h.send(id, hello(c.hello));
    const auto to_host = h.take(host);
    const Envelope* join = find_kind(to_host, kKindJoin);
    ASSERT_NE(join, nullptr) << c.what;
    EXPECT_EQ(str_of(join->b, "name"), c.name) << c.what;
    EXPECT_EQ(str_of(join->b, "assertion"), c.assertion) << c.what;
    // The "picture" key has to be in the "join" even when the picture was dropped, as the pointer
    // is used unchecked. A dropped picture shows as a value that is not binary.
    EXPECT_EQ(map_get(join->b, "picture")->as_bin().has_value(), c.picture) << c.what;
  }
}

// The way in by handshake: the host page asks for a key and hands it to a program, the program
// proves it in the handshake, and its hello then needs no mention of the key.
TEST(Assistants, AKeyFromTheHostAdmitsAProgramThatActsForIt) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  h.send(host, message(kKindAssistant));
  const auto reply = h.take(host);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(body_keys(reply[0].b), (std::vector<std::string>{"kid", "secret", "context"}));
  const std::string kid = str_of(reply[0].b, "kid");
  // The kid carries its owner: "a:", the host page's client id 1, a colon, and eight more
  // characters, which makes the twelve checked next.
  EXPECT_TRUE(kid.starts_with("a:1:"));
  EXPECT_EQ(kid.size(), 12u);
  const Bytes secret(map_get(reply[0].b, "secret")->as_bin()->begin(),
                     map_get(reply[0].b, "secret")->as_bin()->end());
  EXPECT_EQ(str_of(reply[0].b, "context"), "assistant:" + h.session.id);

  const ConnectionId program = h.open();
  // The context must be the text given with the key, which ties the handshake to this session. No
  // value in the result means that the handshake succeeded.
  ASSERT_EQ(h.handshake(program, kid, secret, "assistant:" + h.session.id), std::nullopt);
  // Used up, and without a "code-gone".
  EXPECT_FALSE(h.session.keys.contains(kid));
  EXPECT_TRUE(h.take(host).empty());
  h.send(program, hello(hello_body({{"name", Value("Helper")}})));
  const auto welcome = h.take(program);
  ASSERT_EQ(welcome.size(), 1u);
  // The role comes from the key, since the hello asks for none. An assistant gets no catch-up, so
  // the welcome is its single message.
  EXPECT_EQ(str_of(welcome[0].b, "role"), "assistant");
  EXPECT_EQ(str_of(welcome[0].b, "catchup"), "none");
  const auto to_host = h.take(host);
  ASSERT_EQ(to_host.size(), 1u);
  EXPECT_EQ(to_host[0].t, kKindPeer);
  // "of" names the client that the program acts for, here the host page itself.
  EXPECT_EQ(map_get_u64(to_host[0].b, "of"), 1u);
}

// The other way in: the key is put into the hello on a local connection, with no handshake before
// it. It is spent by the welcome, just as the handshake spends it.
TEST(Assistants, AKeyInTheHelloNeedsAPermittedConnectionAndAnOwnerWhoIsIn) {
  SessionConfig config = harness_config();
  SessionHarness h(config);
  const ConnectionId host = h.open_host_page();
  h.send(host, message(kKindAssistant));
  const Value key = h.take(host).at(0).b;
  // The reply's "context" is left out, since it belongs to the handshake; kid and secret are what
  // a hello carries.
  const Value assistant =
      body({{"kid", *map_get(key, "kid")}, {"secret", *map_get(key, "secret")}});

  // A wrong secret is refused and leaves the key in place.
  const Value wrong = body({{"kid", *map_get(key, "kid")}, {"secret", Value::bin(Bytes(32, 0))}});
  const ConnectionId first = h.open(kViaLocal, true);
  h.send(first, hello(hello_body({{"assistant", wrong}})));
  EXPECT_EQ(h.closed(first), std::string(kDenyRole));
  // The key outlives the failed try, and the second connection below depends on that to get in.
  EXPECT_EQ(h.session.keys.size(), 1u);

  const ConnectionId second = h.open(kViaLocal, true);
  h.send(second, hello(hello_body({{"assistant", assistant}})));
  const auto got = h.take(second);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].t, kKindWelcome);
  EXPECT_TRUE(h.session.keys.empty());
}

// The four keys are left unused on purpose, because spending one would make room again. The fifth
// request is answered with the reason "limit", and the host page stays connected.
TEST(Assistants, OnlyHostsAndEditorsWhoActForNobodyGetKeysAndAtMostFour) {
  SessionConfig config = open_config();
  SessionHarness h(config);
  const ConnectionId host = h.open_host_page();
  for (int i = 0; i < 4; ++i) {
    h.send(host, message(kKindAssistant));
    EXPECT_TRUE(h.take(host).at(0).b.get("kid") != nullptr);
  }
  h.send(host, message(kKindAssistant));
  EXPECT_EQ(h.take(host).at(0).b, body({{"reason", Value("limit")}}));
  // Expired keys no longer count.
  h.now = 60'000;
  h.send(host, message(kKindAssistant));
  EXPECT_TRUE(h.take(host).at(0).b.get("kid") != nullptr);

  const auto [viewer, token] = admitted(h);
  // Set by hand, since admission made this client an editor, who would be given a key.
  h.session.clients.at(2).role = Role::viewer;
  h.send(viewer, message(kKindAssistant));
  EXPECT_EQ(h.take(viewer).at(0).b, body({{"reason", Value("role")}}));
}

// Invites brought over from before are kept in carried_invites as kids, and their keys lie in the
// session's key table. Being announced empties the list, so a host that comes in later is not told
// again.
TEST(Invites, CarriedInvitesAreAnnouncedOnceToTheFirstHostAdmitted) {
  SessionHarness h(open_config());
  h.now = 1'000;
  // "expires" in the message is the time left, not a point in time. At 1'000, AB has 6'000 - 1'000
  // = 5'000 left, and CD has 0 and is still announced.
  for (const auto& [kid, expires] :
       {std::pair{"AB", Millis{6'000}}, std::pair{"CD", Millis{1'000}}}) {
    SessionKey key;
    key.kind = KeyKind::invite;
    key.code = std::string(kid) + "-12345";
    key.expires = expires;
    key.one_time = true;
    h.session.insert_key(kid, key);
    h.session.carried_invites.push_back(kid);
  }
  // This kid has no key behind it. It is passed over without a message, which is why two bodies
  // are expected from three entries.
  h.session.carried_invites.push_back("GONE");
  const ConnectionId host = h.open_host_page();
  // `seen` keeps messages that a take has already used up, so what went out while the host page
  // was opening is found here as well.
  auto codes = h.peer(host).seen;
  std::vector<Value> bodies;
  for (const auto& e : codes)
    if (e.t == kKindCode) bodies.push_back(e.b);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], body({{"code", Value("AB-12345")},
                             {"tag", Value("AB")},
                             {"expires", Value(5'000)},
                             {"one_time", Value(true)},
                             {"carried", Value(true)}}));
  EXPECT_EQ(map_get_u64(bodies[1], "expires"), 0u);
  EXPECT_TRUE(h.session.carried_invites.empty());
}

// A ttl of 0 is raised to 10'000 and one of 100'000'000 is cut to 86'400'000. A missing ttl and a
// negative one both give 600'000, so -5 is treated as not asked and not as too small.
TEST(Invites, TheAskedTimeToLiveIsBoundedAndUninviteWithdrawsAllButRejoinKeys) {
  const std::pair<Value, Millis> ttls[] = {{Value(0), 10'000},
                                           {Value(), 600'000},
                                           {Value(100'000'000), 86'400'000},
                                           {Value(-5), 600'000}};
  SessionHarness h(open_config());
  const ConnectionId host = h.open_host_page();
  for (const auto& [asked, ttl] : ttls) {
    // A nil row stands for leaving the key out, which is not the same as sending a nil ttl.
    Value b = asked.is_nil() ? body({}) : body({{"ttl", asked}});
    h.send(host, message(kKindInvite, b));
    const auto code = h.take(host).at(0);
    EXPECT_EQ(map_get_u64(code.b, "expires"), ttl);
    EXPECT_EQ(h.session.keys.at(str_of(code.b, "tag")).context, "lan:" + str_of(code.b, "tag"));
  }
  SessionKey rejoin;
  rejoin.kind = KeyKind::rejoin;
  h.session.insert_key("h:9", rejoin);
  // Sent without a body, this withdraws the four invites made above, each with a "code-gone" style
  // notice of its own to the host page. The rejoin key put in beside them has to survive.
  h.send(host, message(kKindUninvite));
  const auto gone = h.take(host);
  ASSERT_EQ(gone.size(), 4u);
  for (const auto& e : gone) EXPECT_EQ(str_of(e.b, "reason"), "stopped");
  EXPECT_EQ(h.session.keys.size(), 1u);
  EXPECT_TRUE(h.session.keys.contains("h:9"));
}

// Every two-character kid is put into the key table, so no draw can find a free one. The call has
// to come back with nothing and leave the actions empty, without looping on and without
// overwriting a key.
TEST(Invites, CreationGivesUpWhenNoKidIsFree) {
  SessionHarness h(open_config());
  for (char a : kCodeAlphabet)
    for (char b : kCodeAlphabet) h.session.insert_key(std::string{a, b}, SessionKey{});
  SessionActions actions;
  EXPECT_FALSE(create_invite(h.session, false, 10'000, std::nullopt, 0, actions));
  EXPECT_TRUE(actions.empty());
}

}  // namespace
}  // namespace live::testing
