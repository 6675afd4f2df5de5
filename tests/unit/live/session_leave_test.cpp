// Leaving, removal and the end of a session: every message, its order across connections, and
// the rekeying of the sealed connections that stay.

#include <gtest/gtest.h>

#include "live/session/leave.h"
#include "session_members.h"

namespace live::testing {
namespace {

std::string at(ConnectionId id, std::string_view label) {
  return std::to_string(id) + ":" + std::string(label);
}

// A program acting for the member on `owner`, admitted on a local connection of its own.
ConnectionId assistant_for(SessionHarness& h, ConnectionId owner) {
  h.send(owner, message(kKindAssistant));
  const auto got = h.take(owner);
  const Envelope* key = find_kind(got, kKindAssistantKey);
  EXPECT_NE(key, nullptr);
  const Value* secret = map_get(key->b, "secret");
  return member(
      h, "Helper", true,
      {{"assistant", body({{"kid", Value(str_of(key->b, "kid"))}, {"secret", *secret}})}});
}

// Host page (connection and client 1); A (2) and C (3) sealed joiners; B (4) a local member;
// A's assistant (5) on a local connection. Connection ids equal client ids.
struct Party {
  SessionHarness h{members_config(true, false)};
  ConnectionId host = h.open_host_page();
  std::string code = h.invite(host);
  ConnectionId a = h.join(code, hello_body({{"name", Value("A")}}));
  ConnectionId c = h.join(code, hello_body({{"name", Value("C")}}));
  ConnectionId b = member(h, "B");
  ConnectionId helper = assistant_for(h, a);

  Party() {
    h.send(a, message(kKindHold, body({{"keys", Value::array({Value("y"), Value("x")})}})));
    h.drain();
  }
};

TEST(Leave, ADroppedConnectionLeavesGoneAndTheClientMayComeBack) {
  Party p;
  const std::size_t mark = p.h.mark();
  p.h.disconnect(p.a);
  EXPECT_EQ(p.h.timeline(mark),
            (std::vector<std::string>{at(p.host, "holds"), at(p.c, "holds"), at(p.b, "holds"),
                                      at(p.helper, "holds"), at(p.host, "peer"), at(p.c, "peer"),
                                      at(p.b, "peer"), at(p.helper, "peer"),
                                      // A was waiting for its snapshot: C's turn comes.
                                      at(p.host, "snapreq")}));
  EXPECT_EQ(p.h.peer(p.b).seen.back().b, body({{"c", Value(2)}, {"state", Value("gone")}}));
  EXPECT_EQ(p.h.peer(p.b).seen.end()[-2].b,
            body({{"set", Value::map()}, {"clear", Value::array({Value("x"), Value("y")})}}));
  const SessionClient& a = p.h.session.clients.at(2);
  EXPECT_EQ(a.presence, Presence::away);
  EXPECT_FALSE(a.token.empty());
  EXPECT_TRUE(p.h.session.keys.contains("h:2"));
  EXPECT_EQ(p.h.session.clients.at(5).presence, Presence::in);  // its assistant stays
}

TEST(Leave, ByeAlsoRemovesTheAssistantsAndRekeysEverySealedConnection) {
  Party p;
  p.h.send(p.a, message(kKindAssistant));  // a second key, not used yet
  p.h.drain();
  const std::size_t mark = p.h.mark();
  p.h.send(p.a, message(kKindBye));
  EXPECT_EQ(p.h.timeline(mark),
            (std::vector<std::string>{
                // The assistant goes first, as removed...
                // (the member is already away and hears nothing of it)...
                at(p.helper, "removed"), at(p.helper, "#close:removed"), at(p.host, "peer"),
                at(p.c, "peer"), at(p.b, "peer"),
                // ...then every sealed connection changes its keys, in connection order...
                at(p.a, "#rekey"), at(p.a, "rekey"), at(p.c, "#rekey"), at(p.c, "rekey"),
                // ...then the member itself goes.
                at(p.a, "#close:gone"), at(p.host, "holds"), at(p.c, "holds"), at(p.b, "holds"),
                at(p.host, "peer"), at(p.c, "peer"), at(p.b, "peer"),
                // Its turn for a snapshot passes to C.
                at(p.host, "snapreq")}));
  EXPECT_EQ(p.h.peer(p.helper).seen.back().b, body({{"reason", Value("person")}}));
  EXPECT_EQ(p.h.peer(p.b).seen.end()[-3].b, body({{"c", Value(5)}, {"state", Value("removed")}}));
  EXPECT_TRUE(p.h.session.clients.at(2).token.empty());
  for (const auto& [kid, key] : p.h.session.keys) EXPECT_NE(key.kind, KeyKind::assistant) << kid;
  // The sealed peers that stay still talk after the rekey.
  Envelope ping = message(kKindPing);
  ping.n = 9;
  p.h.send(p.c, ping);
  EXPECT_EQ(p.h.take(p.c).at(0).n, 9u);
}

TEST(Leave, TheHostsRemovalTellsTheClientThenRekeysTheOthers) {
  Party p;
  const std::size_t mark = p.h.mark();
  p.h.send(p.host, message(kKindRemove, body({{"c", Value(3)}})));
  EXPECT_EQ(p.h.timeline(mark),
            (std::vector<std::string>{at(p.c, "removed"), at(p.c, "#close:removed"),
                                      at(p.host, "peer"), at(p.a, "peer"), at(p.b, "peer"),
                                      at(p.helper, "peer"), at(p.a, "#rekey"), at(p.a, "rekey")}));
  EXPECT_EQ(p.h.peer(p.c).seen.back().b, body({{"reason", Value("host")}}));
  EXPECT_EQ(p.h.peer(p.b).seen.back().b, body({{"c", Value(3)}, {"state", Value("removed")}}));
  EXPECT_FALSE(p.h.session.keys.contains("h:3"));
  EXPECT_TRUE(p.h.session.clients.at(3).token.empty());
}

TEST(Leave, TheHostPageGoingEndsTheSessionForEverybody) {
  Party p;
  p.h.send(p.host, edit(1));
  const ConnectionId unbound = p.h.open();
  p.h.drain();
  const std::size_t mark = p.h.mark();
  p.h.disconnect(p.host);
  std::vector<std::string> expected;
  for (const ConnectionId id : {p.a, p.c, p.b, p.helper}) expected.push_back(at(id, "peer"));
  for (const ConnectionId id : {p.a, p.c, p.b, p.helper}) expected.push_back(at(id, "end"));
  for (const ConnectionId id : {p.a, p.c, p.b, p.helper, unbound})
    expected.push_back(at(id, "#close:ended"));
  EXPECT_EQ(p.h.timeline(mark), expected);
  EXPECT_EQ(p.h.peer(p.b).seen.back().b, body({{"reason", Value("host-left")}, {"q", Value(1)}}));
  EXPECT_TRUE(p.h.session.ended);
  EXPECT_TRUE(p.h.session.keys.empty());
  EXPECT_TRUE(p.h.session.connections.empty());
  for (const auto& [id, client] : p.h.session.clients) EXPECT_EQ(client.presence, Presence::away);
}

// A transport that reuses a connection id has lost the peer that held it: the client bound to the
// old connection leaves as if its connection had closed.
TEST(Leave, AReopenedConnectionIdIsItsClientLeaving) {
  SessionHarness h(members_config());
  const ConnectionId host = h.open_host_page();
  const ConnectionId a = member(h, "A", false);
  h.reopen(a);
  EXPECT_EQ(h.take(host).at(0).b, body({{"c", Value(2)}, {"state", Value("gone")}}));
  EXPECT_EQ(h.session.clients.at(2).presence, Presence::away);
  EXPECT_FALSE(h.session.connections.at(a).client);

  h.reopen(host);
  EXPECT_TRUE(h.session.ended);
  // The session is over: nobody can take the host's place in it.
  const ConnectionId next = h.open(kViaLocal, true);
  h.send(next, message(kKindHello, hello_body({{"role", Value("host")}})));
  EXPECT_EQ(h.closed(next), std::string(kCloseEnded));
}

TEST(Leave, TheHostsEndHappensOnce) {
  Party p;
  p.h.send(p.host, message(kKindEnd));
  EXPECT_EQ(p.h.kinds(p.b), std::vector<std::string>{"end"});
  EXPECT_EQ(p.h.peer(p.b).seen.back().b, body({{"reason", Value("host-ended")}, {"q", Value(0)}}));
  SessionActions again;
  end_session(p.h.session, "host-ended", again);
  EXPECT_TRUE(again.empty());
  p.h.tick_at(5'000);
  EXPECT_TRUE(p.h.take(p.b).empty());
}

TEST(Leave, AHostRemovedByTheFloodLimitDoesNotEndTheSession) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId a = member(h, "A");
  for (std::uint64_t n = 1; n <= 1101; ++n) h.send(host, edit(n));
  EXPECT_EQ(h.closed(host), std::string("removed"));
  EXPECT_FALSE(h.session.ended);
  const auto peers = of_kind(h.take(a), kKindPeer);
  ASSERT_FALSE(peers.empty());
  EXPECT_EQ(peers.back().b, body({{"c", Value(1)}, {"state", Value("removed")}}));
}

TEST(Leave, AWaitingClientIsForgottenWithoutAWord) {
  SessionHarness h{members_config(false)};
  const ConnectionId host = h.open_host_page();
  const ConnectionId waiting = member(h, "W", false);
  h.take(host);
  h.disconnect(waiting);
  EXPECT_TRUE(h.take(host).empty());
  EXPECT_FALSE(h.session.clients.contains(2));
}

TEST(Leave, TheHandOverTargetLeavingCallsTheHandOverOffUntilItHasMoved) {
  for (const bool moved : {false, true}) {
    SessionHarness h{members_config()};
    const ConnectionId host = h.open_host_page();
    const ConnectionId target = member(h, "T");
    h.session.handover_target = 2;
    h.session.session_moved = moved;
    h.send(host, edit(1));
    EXPECT_EQ(h.session.seq, 0u) << "edits wait while a hand-over is pending";
    h.drain();
    h.disconnect(target);
    const auto got = h.take(host);
    if (moved) {
      EXPECT_EQ(find_kind(got, kKindHandoverOff), nullptr);
      continue;
    }
    ASSERT_EQ(got.at(0).t, kKindHandoverOff);
    EXPECT_EQ(got[0].b, body({{"to", Value(2)}, {"reason", Value("gone")}}));
    h.tick();
    EXPECT_EQ(h.session.seq, 1u);
  }
}

}  // namespace
}  // namespace live::testing
