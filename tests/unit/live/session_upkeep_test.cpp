// The periodic upkeep against an injected clock: each of its limits just before and at the moment
// it acts, presence batches, pings and the expiry notices.

#include <gtest/gtest.h>

#include <functional>

#include "live/session/codes.h"
#include "session_members.h"

namespace live::testing {
namespace {

// One row of the limit table. Each row runs twice, in a fresh harness with a single tick each
// time: acted must answer false at quiet and true at due. The two moments are one millisecond
// apart, so even that small a shift fails the row.
struct Boundary {
  const char* what;
  SessionConfig config;
  Millis quiet;  // the last moment at which nothing happens yet
  Millis due;    // the first moment at which it does
  // Builds the situation at time 0; gives the connection to watch.
  std::function<ConnectionId(SessionHarness&)> setup;
  // Whether the limit acted, seen from the watched connection.
  std::function<bool(SessionHarness&, ConnectionId)> acted;
};

bool received(SessionHarness& h, ConnectionId id, std::string_view kind) {
  // take hands messages over once, so a second look at the same connection would miss them.
  return find_kind(h.take(id), kind) != nullptr;
}

TEST(Upkeep, EachLimitActsAtItsMomentAndNotBefore) {
  // The presence batch, the ping pass and the invite key act at the limit itself (16, 2'000 and
  // 10'000). The other four still hold at the limit and act one millisecond later, as with 6'000
  // and 6'001 for silence.
  const Boundary cases[] = {
      {"presence batch", members_config(), 15, 16,
       [](SessionHarness& h) {
         const ConnectionId host = h.open_host_page();
         h.send(member(h, "A"), message(kKindPresence, body({{"x", Value(1)}})));
         h.drain();
         return host;
       },
       [](SessionHarness& h, ConnectionId host) { return received(h, host, kKindPresence); }},
      {"ping pass", members_config(), 1'999, 2'000,
       [](SessionHarness& h) { return h.open_host_page(); },
       [](SessionHarness& h, ConnectionId host) {
         const auto got = h.take(host);
         const Envelope* ping = find_kind(got, kKindPing);
         return ping != nullptr && ping->n == h.now;
       }},
      {"silence", members_config(), 6'000, 6'001,
       [](SessionHarness& h) {
         const ConnectionId host = h.open_host_page();
         member(h, "Quiet", false);
         return host;
       },
       [](SessionHarness& h, ConnectionId host) {
         // The whole body is compared, so client 2, the first to join after the host page, must be
         // reported gone with no further fields.
         const auto got = h.take(host);
         const Envelope* peer = find_kind(got, kKindPeer);
         return peer != nullptr && peer->b == body({{"c", Value(2)}, {"state", Value("gone")}});
       }},
      {"connection without a client", members_config(true, false), 10'000, 10'001,
       [](SessionHarness& h) { return h.open(); },
       [](SessionHarness& h, ConnectionId id) { return h.closed(id) == "timeout"; }},
      {"hold lease", members_config(), 30'000, 30'001,
       [](SessionHarness& h) {
         const ConnectionId host = h.open_host_page();
         h.send(member(h, "A"), message(kKindHold, body({{"keys", Value::array({Value("k")})}})));
         h.drain();
         return host;
       },
       [](SessionHarness& h, ConnectionId host) { return received(h, host, kKindHolds); }},
      {"away client", members_config(), 600'000, 600'001,
       [](SessionHarness& h) {
         const ConnectionId host = h.open_host_page();
         h.disconnect(member(h, "A", false));
         return host;
       },
       [](SessionHarness& h, ConnectionId) { return !h.session.clients.contains(2); }},
      {"invite key", members_config(), 9'999, 10'000,
       [](SessionHarness& h) {
         const ConnectionId host = h.open_host_page();
         h.invite(host, false, 10'000);
         return host;
       },
       [](SessionHarness& h, ConnectionId host) { return received(h, host, kKindCodeGone); }},
  };
  for (const Boundary& c : cases) {
    for (const Millis at : {c.quiet, c.due}) {
      SessionHarness h{c.config};
      const ConnectionId watched = c.setup(h);
      // The clock jumps from 0 straight to the moment, so earlier limits act in this same tick. At
      // 30'000 a ping is due as well, so acted has to look for its own kind of message.
      h.tick_at(at);
      EXPECT_EQ(c.acted(h, watched), at == c.due) << c.what << " at " << at;
    }
  }
}

TEST(Upkeep, AnExchangeInProgressIsTimedFromItsStartAndCostsTheKeyATry) {
  // The connection opens at 0, but the exchange starts at 5'000 and gets 10'000 from there. At
  // 15'000 it must still be open with no try counted; at 15'001 it is closed and the key has one
  // try.
  for (const Millis at : {Millis{15'000}, Millis{15'001}}) {
    SessionHarness h{members_config(true, false)};
    const ConnectionId host = h.open_host_page();
    const std::string code = h.invite(host);
    const auto parsed = parse_code(code);
    ASSERT_TRUE(parsed);
    const ConnectionId id = h.open();
    h.now = 5'000;
    PrgEntropy entropy("slow joiner");
    JoinerPake joiner(text(parsed->secret), std::string(kInviteContextPrefix) + parsed->kid,
                      entropy);
    // The joiner sends nothing after this message, so the exchange stays unfinished however far
    // the clock moves.
    h.send(id, message(kKindPake,
                       body({{"kid", Value(parsed->kid)}, {"m", Value::bin(joiner.message())}})));
    h.tick_at(at);
    const bool due = at == 15'001;
    EXPECT_EQ(h.closed(id), due ? std::optional<std::string>("timeout") : std::nullopt);
    EXPECT_EQ(h.session.keys.at(parsed->kid).tries, due ? 1u : 0u);
  }
}

TEST(Upkeep, TheWindowsOwnPageIsNeverSilentNorTimedOut) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId idle = h.open(kViaLocal, true);  // never says hello
  // 700'000 lies beyond every limit in the table above, the longest being 600'001, so any of them
  // that applied to these two connections would have acted.
  h.tick_at(700'000);
  EXPECT_TRUE(h.session.connections.contains(idle));
  EXPECT_EQ(h.session.clients.at(1).presence, Presence::in);
  EXPECT_FALSE(h.closed(host));
}

TEST(Upkeep, AMemberThatAnswersPingsStays) {
  SessionHarness h{members_config()};
  h.open_host_page();
  const ConnectionId lan = member(h, "A", false);
  // Steps of 8 reach each ping time exactly, as 2'000 is 250 of them, so the last pass falls on
  // 20'000. Without its answers the member would be gone at the tick at 6'008.
  for (Millis t = 8; t <= 20'000; t += 8) {
    h.tick_at(t);
    for (const Envelope& e : h.take(lan)) {
      if (e.t != kKindPing) continue;
      Envelope pong = message(kKindPong);
      pong.n = e.n;
      h.send(lan, pong);
    }
  }
  EXPECT_EQ(h.session.clients.at(2).presence, Presence::in);
  EXPECT_EQ(h.session.last_ping_at, 20'000u);
}

TEST(Upkeep, PingsGoToEveryBoundConnectionWaitingOrIn) {
  SessionHarness h{members_config(false)};
  const ConnectionId host = h.open_host_page();
  const ConnectionId waiting = member(h, "W");
  const ConnectionId unbound = h.open();
  // The first ping is due, while the 10'000 allowed to a connection without a client are far from
  // over. The empty inbox of unbound therefore means it was left out, not closed.
  h.tick_at(2'000);
  EXPECT_EQ(h.kinds(host), std::vector<std::string>{"ping"});
  EXPECT_EQ(h.kinds(waiting), std::vector<std::string>{"ping"});
  EXPECT_TRUE(h.take(unbound).empty());
}

// Host page (client 1), A (2), B (3), C (4), replica (5).
struct Watched {
  // Fields are initialised in the order they are declared: the harness has to come first, and the
  // order of the others settles the client ids that the tests write as plain numbers.
  SessionHarness h{members_config()};
  ConnectionId host = h.open_host_page();
  ConnectionId a = member(h, "A");
  ConnectionId b = member(h, "B");
  ConnectionId c = member(h, "C");
  ConnectionId replica = replica_member(h);
};

// Builds the expected body in the order given. Order counts when maps are compared, so callers
// list the ids in ascending order, as the batch does.
Value peers_of(std::initializer_list<std::pair<ClientId, Value>> peers) {
  Map entries;
  for (const auto& [id, value] : peers) entries.emplace_back(Value(id), value);
  return body({{"peers", Value::map(std::move(entries))}});
}

TEST(Presence, ChangesGoOutTogetherToEveryoneButTheirAuthorAndTheReplica) {
  Watched w;
  // C sends before A, yet 2 is expected before 4: a batch is ordered by client id and not by
  // arrival.
  w.h.send(w.c, message(kKindPresence, Value("c1")));
  w.h.send(w.a, message(kKindPresence, Value("a1")));
  w.h.tick_at(16);
  const std::pair<ConnectionId, Value> expected[] = {
      {w.host, peers_of({{2, Value("a1")}, {4, Value("c1")}})},
      {w.a, peers_of({{4, Value("c1")}})},
      {w.b, peers_of({{2, Value("a1")}, {4, Value("c1")}})},
      {w.c, peers_of({{2, Value("a1")}})},
  };
  for (const auto& [id, b] : expected) {
    const auto got = w.h.take(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got[0].t, kKindPresence);
    EXPECT_EQ(got[0].b, b) << id;
  }
  EXPECT_TRUE(w.h.take(w.replica).empty());
}

TEST(Presence, TicksEveryEightMillisecondsBatchOnEverySecondTickWithTheLatestValue) {
  Watched w;
  std::vector<Millis> batches;
  for (Millis t = 8; t <= 64; t += 8) {
    // The changes arrive halfway between two ticks. No batch is due at 8, so the 9 sent before it
    // is replaced and never goes out; the batch at 16 carries 17.
    w.h.now = t - 4;
    w.h.send(w.a, message(kKindPresence, Value(t)));
    w.h.send(w.a, message(kKindPresence, Value(t + 1)));  // the later value wins
    w.h.tick_at(t);
    const auto got = w.h.take(w.b);
    if (got.empty()) continue;
    batches.push_back(t);
    EXPECT_EQ(got.at(0).b, peers_of({{2, Value(t + 1)}})) << t;
  }
  EXPECT_EQ(batches, (std::vector<Millis>{16, 32, 48, 64}));
}

TEST(Presence, AChangeOfAnAwayClientWaitsUntilItIsBack) {
  Watched w;
  w.h.send(w.a, message(kKindPresence, Value("away soon")));
  // Set directly, so that no disconnect adds messages of its own. The batch at 16 must keep the
  // change, not drop it, for the one at 32 to deliver it.
  w.h.session.clients.at(2).presence = Presence::away;
  w.h.tick_at(16);
  EXPECT_TRUE(w.h.take(w.b).empty());
  w.h.session.clients.at(2).presence = Presence::in;
  w.h.tick_at(32);
  EXPECT_EQ(w.h.take(w.b).at(0).b, peers_of({{2, Value("away soon")}}));
}

TEST(KeyExpiry, InvitesAndRelayKeysAreAnnouncedAndAssistantKeysGoSilently) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  h.invite(host, false, 10'000);
  h.send(host, message(kKindKey, body({{"kid", Value("r1")},
                                       {"secret", Value::bin(Bytes(16, 7))},
                                       {"context", Value("relay:x")},
                                       {"ttl", Value(20'000)}})));
  h.send(host, message(kKindAssistant));
  h.drain();
  ASSERT_EQ(h.session.keys.size(), 3u);  // the host page shook no hands, so it has no rejoin key
  std::string invite_kid;
  for (const auto& [kid, key] : h.session.keys)
    if (key.kind == KeyKind::invite) invite_kid = kid;

  struct Step {
    Millis at;
    std::vector<std::string> gone;  // the kids announced
  };
  const Step steps[] = {{10'000, {invite_kid}}, {20'000, {"r1"}}, {60'000, {}}};
  // One session runs through all the steps, so a notice repeated later would fail. The last step
  // expects no notice, yet the keys must be empty afterwards: the assistant's key has gone by
  // 60'000.
  for (const Step& step : steps) {
    h.tick_at(step.at);
    std::vector<std::string> gone;
    for (const Envelope& e : h.take(host)) {
      if (e.t != kKindCodeGone) continue;
      EXPECT_EQ(str_of(e.b, "reason"), "expired");
      gone.push_back(str_of(e.b, "kid"));
    }
    EXPECT_EQ(gone, step.gone) << step.at;
  }
  EXPECT_TRUE(h.session.keys.empty());
}

TEST(Upkeep, AnEndedSessionTicksToNothing) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  h.send(host, message(kKindEnd));
  // tick is called directly to see what it returns, at a time when a live session would have pings
  // due.
  EXPECT_TRUE(h.session.tick(1'000'000).empty());
}

}  // namespace
}  // namespace live::testing
