// The engine's entries and its gate: what passes without a handshake, what is closed, and the
// connection table's life.

#include <gtest/gtest.h>

#include "session_harness.h"

namespace live::testing {
namespace {

// Makes a hello from the harness's usual body unless the test passes its own, which is how a
// token, a role or a resume gets in.
Envelope hello(Value b = hello_body()) {
  return message(kKindHello, std::move(b));
}

TEST(Gate, AMessageForAConnectionNeverOpenedDoesNothingButSetTheTime) {
  PrgEntropy entropy("gate");
  LiveSession session(harness_config(), entropy);
  // Connection 42 is not in the table, so the frame yields no action at all, not even a Close. The
  // third argument still becomes the session's time.
  EXPECT_TRUE(session.on_frame(42, hello(), 1234).empty());
  EXPECT_EQ(session.now, 1234u);
  EXPECT_TRUE(session.clients.empty());
}

TEST(Gate, AfterTheEndEveryMessageIsAnsweredByOneClose) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const ConnectionId other = h.open();
  h.disconnect(host);  // the host's page going ends the session
  ASSERT_TRUE(h.session.ended);
  // The host's going closes the other connection by itself, before that one has sent anything.
  EXPECT_EQ(h.closed(other), std::string(kCloseEnded));
  // Id 99 was never opened. While the session runs, such a frame is dropped without an action;
  // once it has ended, both ids get the Close, addressed to whichever id sent the frame.
  for (const ConnectionId id : {other, ConnectionId{99}}) {
    const SessionActions actions = h.session.on_frame(id, hello(), 5);
    ASSERT_EQ(actions.size(), 1u);
    const auto* close = std::get_if<actions::Close>(&actions[0]);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->reason, kCloseEnded);
    EXPECT_EQ(close->connection, id);
  }
}

TEST(Gate, AnythingButAHandshakeBeforeTheGateClosesAndForgetsTheConnection) {
  PrgEntropy entropy("gate");
  LiveSession session(harness_config(), entropy);
  session.on_connection_open(3, false, kViaLan, 0);
  const SessionActions first = session.on_frame(3, message(kKindPing), 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::get<actions::Close>(first[0]).reason, kCloseHandshakeExpected);
  // The same ping now yields nothing, because the first Close also took connection 3 out of the
  // table. A connection that was closed but kept would be answered by a second Close.
  EXPECT_TRUE(session.on_frame(3, message(kKindPing), 2).empty());
}

// Who may say hello without a handshake.
struct GateCase {
  const char* what;
  std::string_view via;
  bool local;
  bool open_gate;
  // Empty means that the session has no shared token.
  std::string config_token;
  // With nullopt the hello has no "token" key at all; an empty string sends the key with an empty
  // value.
  std::optional<std::string> hello_token;
  bool passes;
};

TEST(Gate, WhoMaySayHelloWithoutAHandshake) {
  // The last three rows are near misses. One differs in its final byte only, one has the right
  // token as its prefix, and one matches an empty token against an empty setting, which a bare
  // equality test would let through.
  const GateCase cases[] = {
      {"the window's own page", kViaLocal, true, false, "", std::nullopt, true},
      {"a lan peer", kViaLan, false, false, "", std::nullopt, false},
      {"a relay peer", kViaRelay, false, false, "", std::nullopt, false},
      {"an open gate", kViaLan, false, true, "", std::nullopt, true},
      {"the shared token", kViaLan, false, false, "s3cret-token", "s3cret-token", true},
      {"last byte differs", kViaLan, false, false, "s3cret-token", "s3cret-tokeN", false},
      {"one byte longer", kViaLan, false, false, "s3cret-token", "s3cret-token!", false},
      {"a token where none is set", kViaLan, false, false, "", "", false},
  };
  for (const auto& c : cases) {
    SessionConfig config = harness_config();
    config.open_gate = c.open_gate;
    config.token = text(c.config_token);
    // With automatic admission a hello that passes is answered by a welcome at once, so the first
    // message shows the gate's decision and not a host's.
    config.auto_admit = true;
    SessionHarness h(config);
    const ConnectionId id = h.open(c.via, c.local);
    h.send(id,
           hello(c.hello_token ? hello_body({{"token", Value(*c.hello_token)}}) : hello_body()));
    const auto got = h.take(id);
    if (c.passes) {
      ASSERT_FALSE(got.empty()) << c.what;
      EXPECT_EQ(got[0].t, kKindWelcome) << c.what;
    } else {
      EXPECT_TRUE(got.empty()) << c.what;
      // A refused hello is closed with the same reason as any other message sent before a
      // handshake, and it leaves no client behind.
      EXPECT_EQ(h.peer(id).closed, std::string(kCloseHandshakeExpected)) << c.what;
      EXPECT_TRUE(h.session.clients.empty()) << c.what;
    }
  }
}

TEST(Gate, TheSharedTokenAlsoGivesTheHostRole) {
  SessionConfig config = harness_config();
  config.token = text("s3cret-token");
  SessionHarness h(config);
  const ConnectionId id = h.open();
  h.send(id, hello(hello_body({{"role", Value("host")}, {"token", Value("s3cret-token")}})));
  const auto got = h.take(id);
  ASSERT_FALSE(got.empty());
  // The hello asks for the role and the answer tells which one was granted, so this reads the
  // session's decision, not the request.
  EXPECT_EQ(str_of(got[0].b, "role"), "host");
}

TEST(Gate, AGatedConnectionMustOpenWithAHello) {
  SessionHarness h;
  const ConnectionId id = h.open(kViaLocal, true);
  h.send(id, message(kKindPing));
  // This connection is local and so needs no handshake. That is why the reason is the missing
  // hello, not the missing handshake that an ungated connection is closed with.
  EXPECT_EQ(h.closed(id), std::string(kCloseHelloExpected));
  EXPECT_TRUE(h.take(id).empty());
}

TEST(Gate, ReopeningAnIdMakesItsClientLeaveSoNothingReachesTheNewPeer) {
  SessionConfig config = harness_config();
  config.open_gate = true;
  config.auto_admit = true;
  SessionHarness h(config);
  const ConnectionId host = h.open_host_page();
  const ConnectionId first = h.open();
  h.send(first, hello());
  // Both inboxes are emptied here, so the checks below see only what the reopening and later
  // hellos cause.
  h.take(first);
  h.take(host);
  h.reopen(first);
  // The host page is client 1 and the first joiner client 2. Reopening must cut the link on both
  // sides: the client's record stays but loses its connection, and the id's new entry starts
  // without a client.
  EXPECT_FALSE(h.session.clients.at(2).connection.has_value());
  EXPECT_FALSE(h.session.connections.at(first).client.has_value());

  const ConnectionId third = h.open();
  h.send(third, hello());  // announced to every connected client
  EXPECT_TRUE(h.take(first).empty());
  // Client 2 went ("peer" gone), then client 3 came in and waits for its snapshot.
  EXPECT_EQ(h.kinds(host), (std::vector<std::string>{"peer", "snapreq", "peer"}));
  // The new peer on the old id is a connection of its own: its hello makes a new client.
  h.send(first, hello());
  EXPECT_EQ(h.kinds(first), std::vector<std::string>{"welcome"});
  // Ids are not reused: 1 is the host, 2 has left and 3 is the third connection's client, so the
  // next is 4.
  EXPECT_EQ(h.session.connections.at(first).client, 4u);
}

TEST(Gate, ClosingTheOldConnectionOfAResumedClientDoesNotMakeItLeave) {
  SessionConfig config = harness_config();
  config.open_gate = true;
  config.auto_admit = true;
  SessionHarness h(config);
  const ConnectionId host = h.open_host_page();
  const ConnectionId first = h.open();
  h.send(first, hello());
  const std::string token = str_of(h.take(first).at(0).b, "token");
  const ConnectionId second = h.open();
  // The resume names client 2 and proves it with the token from its first answer, which moves the
  // client to the second connection.
  h.send(second, hello(hello_body({{"resume", body({{"c", Value(2)}, {"token", Value(token)}})}})));
  h.take(host);
  EXPECT_EQ(h.closed(first), std::string(kCloseReplaced));
  // The old connection's end is reported after client 2 has moved on. The session has to see that
  // the client now belongs to another connection, or this late event would mark a present member
  // as gone and tell the host.
  h.disconnect(first);
  EXPECT_EQ(h.session.clients.at(2).presence, Presence::in);
  EXPECT_TRUE(h.take(host).empty());
}

TEST(Broadcast, ReachesEveryConnectedMemberButTheSkippedOneInIdOrder) {
  PrgEntropy entropy("broadcast");
  LiveSession session(harness_config(), entropy);
  auto add = [&](ClientId id, Presence presence, std::optional<ConnectionId> connection,
                 Role role = Role::editor) {
    SessionClient c;
    c.id = id;
    c.presence = presence;
    c.connection = connection;
    c.role = role;
    session.clients[id] = c;
  };
  // Clients are added out of order, with 5 first, so the expected result can only come from
  // ordering by client id.
  add(5, Presence::in, 50);
  add(1, Presence::in, 10, Role::host);
  add(3, Presence::waiting, 30);
  add(4, Presence::away, std::nullopt);
  add(2, Presence::in, 20);
  add(6, Presence::in, std::nullopt, Role::host);
  SessionActions actions;
  broadcast(session, message("x"), ClientId{2}, actions);
  std::vector<ConnectionId> to;
  for (const auto& a : actions) to.push_back(std::get<actions::Send>(a).connection);
  // Clients 1 and 5 remain, on connections 10 and 50: 2 is skipped, 3 is still waiting, and 4 and
  // 6 have no connection.
  EXPECT_EQ(to, (std::vector<ConnectionId>{10, 50}));

  actions.clear();
  // Clients 1 and 6 are both hosts, but only 1 has a connection to send to.
  notify_hosts(session, message("x"), actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<actions::Send>(actions[0]).connection, 10u);
}

TEST(RandomHexId, GivesTwoLowerCaseHexDigitsPerByte) {
  PrgEntropy entropy("hex");
  const std::string id = random_hex_id(entropy, 8);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace live::testing
