// Handing a session over on the wire: the checks of the request, the tickets it refreshes, the
// state it streams to the target in pieces, and the "move" that follows the target's "moved".

#include <gtest/gtest.h>

#include "live/msg/msgpack.h"
#include "live/session/state.h"
#include "session_members.h"

namespace live::testing {
namespace {

// Without a value the body is an empty map. Any kind of value is passed on unchanged, so that
// malformed requests can be sent too.
Envelope handover_to(std::optional<Value> to) {
  return message(kKindHandover, to ? body({{"to", *to}}) : Value::map());
}

// The state carried by the "handover" pieces among `messages`, joined in order.
Bytes joined_state(const std::vector<Envelope>& messages) {
  Bytes out;
  for (const Envelope& e : of_kind(messages, kKindHandover)) {
    // Each piece must have a binary "data", as neither lookup is checked. The pieces are joined in
    // the order received; their "i" is not consulted.
    const ByteView piece = *map_get(e.b, "data")->as_bin();
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// Admits a waiting joiner through the host, then drops the messages collected so far for everyone.
// It hands back the joiner's connection so that it can wrap a join inside an initialiser.
ConnectionId approve(SessionHarness& h, ConnectionId host, ConnectionId joiner) {
  h.send(host, message(kKindApprove, body({{"c", Value(client_of(h, joiner))}})));
  h.drain();
  return joiner;
}

TEST(Handover, ARequestThatNamesNoFitTargetIsAnsweredToTheSenderAlone) {
  struct Case {
    const char* what;
    std::optional<Value> to;
    // The "to" expected in the answer. It repeats the number asked for, or is 0 when the request
    // held no usable one: missing, a text or negative.
    std::uint64_t answered_to;
  };
  // Host page 1, second host 2, editor 3, assistant 4, replica 5, away editor 6.
  const Case cases[] = {
      {"no to", std::nullopt, 0},
      {"to as text", Value("3"), 0},
      {"to negative", Value(-3), 0},
      {"the sender itself", Value(1), 1},
      {"an unknown client", Value(99), 99},
      {"another host", Value(2), 2},
      {"an assistant", Value(4), 4},
      {"the replica", Value(5), 5},
      {"a client that is away", Value(6), 6},
  };
  // A new session for each case, so that a target wrongly accepted in one cannot affect the next.
  for (const auto& c : cases) {
    SessionHarness h{members_config()};
    const ConnectionId host = h.open_host_page();
    const ConnectionId second = member(h, "Second host");
    // Roles are written straight into the session by client id, so these lines depend on the order
    // in which the members join.
    h.session.clients.at(2).role = Role::host;
    const ConnectionId editor = member(h, "Editor");
    member(h, "Assistant");
    h.session.clients.at(4).role = Role::assistant;
    replica_member(h);
    const ConnectionId away = member(h, "Away");
    // The client stays in the table as away. Its id is therefore known, and it is refused for
    // having no connection.
    h.disconnect(away);
    h.drain();

    h.send(host, handover_to(c.to));
    const auto got = h.take(host);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].t, kKindHandoverOff) << c.what;
    EXPECT_EQ(got[0].b, body({{"to", Value(c.answered_to)}, {"reason", Value("unknown")}}))
        << c.what;
    EXPECT_TRUE(h.take(second).empty()) << c.what;
    EXPECT_TRUE(h.take(editor).empty()) << c.what;
    // A refused request must leave nothing pending, since a pending target makes the session
    // ignore later requests.
    EXPECT_FALSE(h.session.handover_target) << c.what;
  }
}

TEST(Handover, OnlyAHostMayAskAndOnlyOnce) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId editor = member(h, "E");
  const ConnectionId viewer = member(h, "V");
  h.session.clients.at(3).role = Role::viewer;
  // Client 2 is an editor, so its request is ignored even though client 3 is a fit target, as the
  // host's own request below shows.
  h.send(editor, handover_to(Value(3)));
  EXPECT_FALSE(h.session.handover_target);
  EXPECT_TRUE(h.take(viewer).empty());

  h.send(host, handover_to(Value(3)));  // a viewer may take over
  EXPECT_EQ(h.session.handover_target, std::optional<ClientId>(3));
  EXPECT_FALSE(of_kind(h.take(viewer), kKindHandover).empty());
  // Client 2 would be a fit target too, but client 3 is already pending. The request is dropped in
  // silence: the host gets no refusal, and the first target stays.
  h.send(host, handover_to(Value(2)));
  EXPECT_TRUE(h.take(host).empty());
  EXPECT_TRUE(h.take(editor).empty());
  EXPECT_EQ(h.session.handover_target, std::optional<ClientId>(3));
}

TEST(Handover, StreamsTheStateWithTheTargetAsHostAndPausesEdits) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId target = member(h, "T");
  // One edit is applied first, which brings the sequence number to 1 before the state is exported.
  h.send(host, edit(1, touched({{"k", "c"}})));
  h.drain();
  h.send(host, handover_to(Value(2)));
  const auto got = h.take(target);
  ASSERT_EQ(got.size(), 1u);
  // The small state fits in one piece. Being the first, it also carries the sender, the total size
  // and the relay flag.
  EXPECT_EQ(body_keys(got[0].b),
            (std::vector<std::string>{"from", "i", "of", "data", "bytes", "relay"}));
  EXPECT_EQ(map_get_u64(got[0].b, "from"), 1u);
  EXPECT_EQ(map_get(got[0].b, "relay")->as_bool(), false);
  EXPECT_EQ(got[0].c, 0u);
  EXPECT_EQ(got[0].q, 0u);
  const Bytes state = joined_state(got);
  EXPECT_EQ(map_get_u64(got[0].b, "bytes"), state.size());
  // The export is repeated here with client 2 as the new host, and must match byte for byte what
  // was sent.
  EXPECT_EQ(state, encode_state(export_state(h.session, 2)));
  const auto decoded = msgpack::decode(state);
  ASSERT_TRUE(decoded.has_value());
  const auto roles = map_get_array(*decoded, "clients");
  ASSERT_EQ(roles.size(), 2u);
  // Roles are swapped in the exported state: client 1, the host until now, is written as an editor
  // and the target as the host.
  EXPECT_EQ(str_of(roles[0], "role"), "editor");
  EXPECT_EQ(str_of(roles[1], "role"), "host");

  h.send(host, edit(2, touched({{"j", "c"}})));
  h.tick_at(100);
  // The second edit stays in the queue and the sequence number stays at 1, even after a tick.
  // Applied now, it would be missing from the state that the target already has.
  EXPECT_EQ(h.session.seq, 1u);
  EXPECT_EQ(h.session.edit_queue.size(), 1u);
}

TEST(Handover, RefreshesEveryTicketThatItsOwnerDoesNotHoldOnAKeyedConnection) {
  SessionHarness h{members_config(true, false)};
  const ConnectionId host = h.open_host_page();  // 1, local: no keys, no ticket
  const std::string code = h.invite(host);
  h.join(code);  // 2, keyed, keeps its ticket
  // The ticket is copied right after each join, because the helper gives the latest one only.
  const Bytes kept = h.last_ticket();
  const ConnectionId gone = h.join(code);  // 3, keyed, then away
  const Bytes old = h.last_ticket();
  h.disconnect(gone);
  member(h, "Target");  // 4, local
  replica_member(h);    // 5, local
  h.drain();
  h.session.clients.at(5).ticket = Bytes(32, 5);  // a replica's ticket is never replaced

  h.send(host, handover_to(Value(4)));
  // Client 1 had no ticket and gets one. Client 2 keeps its own, as it is connected with keys.
  // Client 3 has keys but is away, so its old ticket is replaced. Client 4 is the target and needs
  // none, and the replica's is left alone.
  const auto& clients = h.session.clients;
  EXPECT_EQ(clients.at(1).ticket.size(), 32u);
  EXPECT_EQ(clients.at(2).ticket, kept);
  EXPECT_EQ(clients.at(3).ticket.size(), 32u);
  EXPECT_NE(clients.at(3).ticket, old);
  // Tickets are made per client; one shared by two clients could not tell them apart.
  EXPECT_NE(clients.at(3).ticket, clients.at(1).ticket);
  EXPECT_TRUE(clients.at(4).ticket.empty());
  EXPECT_EQ(clients.at(5).ticket, Bytes(32, 5));
}

TEST(Handover, TheRelayFlagSaysWhetherTheSessionHasRelayPeers) {
  struct Case {
    const char* what;
    // Makes the host register a key whose context starts with "relay:", without anyone joining
    // over the relay.
    bool relay_key;
    // Makes a peer join over the relay, without a relay key being registered. Together with the
    // field above this shows that either one alone sets the flag.
    bool relay_member;
    bool flag;
  };
  const Case cases[] = {
      {"neither", false, false, false},
      {"a relay key with nobody on the relay", true, false, true},
      {"a member on the relay", false, true, true},
  };
  for (const auto& c : cases) {
    SessionHarness h{members_config()};
    const ConnectionId host = h.open_host_page();
    const ConnectionId target = member(h, "T");
    if (c.relay_key)
      h.send(host, message(kKindKey, body({{"kid", Value("r1")},
                                           {"secret", Value(Bytes(16, 1))},
                                           {"context", Value("relay:room")}})));
    if (c.relay_member) {
      const ConnectionId peer = h.open(kViaRelay);
      h.send(peer, message(kKindHello, hello_body()));
    }
    // Clears what the key and the joining caused, so that the target's first message is the first
    // piece of the state.
    h.drain();
    h.send(host, handover_to(Value(2)));
    const auto got = h.take(target);
    ASSERT_FALSE(got.empty()) << c.what;
    EXPECT_EQ(map_get(got[0].b, "relay")->as_bool(), c.flag) << c.what;
  }
}

// A session whose encoded hand-over state is `filler` bytes of one lock's name plus the rest.
std::vector<Envelope> hand_over_with_filler(std::size_t filler) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId target = member(h, "T");
  // The name goes straight into the session's set of locks, which gives exact control over the
  // size of the state.
  h.session.locks.insert(std::string(filler, 'x'));
  h.drain();
  h.send(host, handover_to(Value(2)));
  return h.take(target);
}

TEST(Handover, TheStateGoesInPiecesOf262144Bytes) {
  // Above 65,535 bytes the lock's name has a header of fixed size, so the state grows byte for
  // byte with it.
  constexpr std::size_t kBase = 100'000;
  // A first run measures how many bytes the rest of the state adds, so the test does not depend on
  // the size of the other fields.
  const auto probe = hand_over_with_filler(kBase);
  const std::size_t base_bytes = map_get_u64(probe.at(0).b, "bytes").value();
  // If the probe's state were 100,300 bytes, 161,844 would be missing to 262,144, and the filler
  // would become 261,844.
  const std::size_t exact = kBase + (262'144 - base_bytes);

  struct Case {
    std::size_t filler;
    std::vector<std::size_t> pieces;
  };
  // The two sides of the limit: a state of exactly one full piece must not be followed by an empty
  // one, and one byte more makes a second piece of a single byte.
  const Case cases[] = {
      {exact, {262'144}},
      {exact + 1, {262'144, 1}},
  };
  for (const auto& c : cases) {
    const auto got = hand_over_with_filler(c.filler);
    ASSERT_EQ(got.size(), c.pieces.size()) << c.filler;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(map_get_u64(got[i].b, "i"), i);
      EXPECT_EQ(map_get_u64(got[i].b, "of"), got.size());
      EXPECT_EQ(map_get(got[i].b, "data")->as_bin()->size(), c.pieces[i]);
      // The total size and the relay flag go with the first piece only.
      if (i > 0) {
        EXPECT_EQ(body_keys(got[i].b), (std::vector<std::string>{"from", "i", "of", "data"}));
      }
    }
    const Bytes state = joined_state(got);
    EXPECT_EQ(map_get_u64(got[0].b, "bytes"), state.size());
    EXPECT_TRUE(msgpack::decode(state).has_value());
  }
}

// Host page 1 (local), sealed joiner 2, local member 3, target 4 (local), replica 5, a waiting
// member 6 and a sealed joiner 7 that went away. The hand-over to 4 is pending.
struct Moving {
  // Members are initialised in the order they are declared, and each joins the session as it is
  // built. The order therefore gives the client ids 1 to 7 that the tests rely on, and the harness
  // has to come first.
  SessionHarness h{members_config(false, false)};
  ConnectionId host = h.open_host_page();
  std::string code = h.invite(host);
  ConnectionId sealed = approve(h, host, h.join(code));
  ConnectionId local = approve(h, host, member(h, "Local"));
  ConnectionId target = approve(h, host, member(h, "Target"));
  ConnectionId replica = replica_member(h);
  // Not approved, unlike the others, so it stays in the waiting state.
  ConnectionId waiting = member(h, "Waiting");
  ConnectionId away = approve(h, host, h.join(code));

  Moving() {
    // Client 7 leaves before the request, so it is already away when the hand-over starts.
    h.disconnect(away);
    h.send(host, handover_to(Value(4)));
    h.drain();
  }

  // Takes plain values, not texts and numbers, so that a test can send the wrong kind. Without a
  // room the key is left out.
  Envelope moved(Value addrs, Value port, std::optional<Value> room = std::nullopt) {
    BodyBuilder b;
    b.add("addrs", std::move(addrs)).add("port", std::move(port));
    if (room) b.add("room", *room);
    return message(kKindMoved, b.done());
  }
};

Value texts(std::initializer_list<std::string> items) {
  Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return Value::array(std::move(out));
}

TEST(Move, GoesToEveryConnectedParticipantWithATicketOnlyWhereTheConnectionIsNotKeyed) {
  Moving m;
  // Guards the fixture: the request names client 4 by number, so a change in the joining order
  // would hand over to someone else.
  ASSERT_EQ(client_of(m.h, m.target), 4u);
  const std::size_t mark = m.h.mark();
  m.h.send(m.target, m.moved(texts({"192.168.1.4"}), Value(7000), Value("ROOM")));
  // The target itself, the replica, the waiting member and the one that is away get nothing.
  EXPECT_EQ(m.h.timeline(mark), (std::vector<std::string>{"1:move", "2:move", "3:move"}));
  const auto& clients = m.h.session.clients;
  // Builds the expected body, with the ticket that the named client now has in the session, or
  // without the key for nullopt.
  const auto body_for = [&](std::optional<ClientId> ticket_of) {
    BodyBuilder b;
    b.add("addrs", texts({"192.168.1.4"}))
        .add("port", Value(7000))
        .add("host", Value(4))
        .add("room", Value("ROOM"));
    if (ticket_of) b.add("ticket", Value(clients.at(*ticket_of).ticket));
    return b.done();
  };
  // Clients 1 and 3 are on local connections without keys and are given their tickets here. Client
  // 2 is on a keyed connection and kept the ticket it already had, so its message has none.
  EXPECT_EQ(m.h.peer(m.host).seen.back().b, body_for(1));
  EXPECT_EQ(m.h.peer(m.sealed).seen.back().b, body_for(std::nullopt));
  EXPECT_EQ(m.h.peer(m.local).seen.back().b, body_for(3));
  EXPECT_TRUE(m.h.session.session_moved);

  // Moved is final: a second "moved" and a new hand-over are ignored; edits wait for good.
  const std::size_t after = m.h.mark();
  m.h.send(m.target, m.moved(texts({"10.0.0.1"}), Value(7001)));
  m.h.send(m.host, handover_to(Value(3)));
  m.h.send(m.host, edit(1));
  m.h.tick_at(1'000);
  // Only the absence of another "move" is checked, so other messages may still appear in the
  // timeline.
  for (const std::string& item : m.h.timeline(after))
    EXPECT_EQ(item.find("move"), std::string::npos) << item;
  // The edit was sent and a tick has passed, yet nothing was applied: the pause from the hand-over
  // does not end with the move.
  EXPECT_EQ(m.h.session.seq, 0u);
  EXPECT_EQ(m.h.session.handover_target, std::optional<ClientId>(4));
  // Nor does the target's leaving call the hand-over off now.
  m.h.disconnect(m.target);
  EXPECT_TRUE(of_kind(m.h.take(m.host), kKindHandoverOff).empty());
}

TEST(Move, KeepsTheUsableAddressesAndPassesOnlyAFittingRoom) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("10.0.0." + std::to_string(i));
  // Of these five, only the last two are usable. The first is one byte over the limit of 64, the
  // second is empty and the third is a number; the final one is exactly 64 bytes long.
  Array mixed{Value(std::string(65, 'a')), Value(""), Value(5), Value("fe80::1"),
              Value(std::string(64, 'b'))};
  struct Case {
    const char* what;
    Value addrs;
    std::optional<Value> room;
    Value kept_addrs;
    std::optional<Value> kept_room;
  };
  Array first16;
  for (int i = 0; i < 16; ++i) first16.emplace_back(twenty[i]);
  Array all20;
  for (const std::string& a : twenty) all20.emplace_back(a);
  // A room that does not fit is left out and the move still goes ahead, whereas an empty text
  // counts as fitting and is passed on as it is.
  const Case cases[] = {
      {"twenty addresses", Value::array(all20), std::nullopt, Value::array(first16), std::nullopt},
      {"too long, empty and numbers skipped", Value::array(mixed), Value(""),
       texts({"fe80::1", std::string(64, 'b')}), Value("")},
      {"room of 64 bytes", texts({"a"}), Value(std::string(64, 'r')), texts({"a"}),
       Value(std::string(64, 'r'))},
      {"room of 65 bytes", texts({"a"}), Value(std::string(65, 'r')), texts({"a"}), std::nullopt},
      {"room not a text", texts({"a"}), Value(5), texts({"a"}), std::nullopt},
  };
  for (const auto& c : cases) {
    Moving m;
    // 65,535 is the highest port accepted, so these cases also cover the upper end of the range.
    m.h.send(m.target, m.moved(c.addrs, Value(65'535), c.room));
    const auto got = m.h.take(m.sealed);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(*map_get(got[0].b, "addrs"), c.kept_addrs) << c.what;
    const Value* room = map_get(got[0].b, "room");
    // Presence is compared first, as the lookup gives null for a missing room and the values can
    // be compared only when both exist.
    EXPECT_EQ(room != nullptr, c.kept_room.has_value()) << c.what;
    if (room && c.kept_room) {
      EXPECT_EQ(*room, *c.kept_room) << c.what;
    }
  }
}

TEST(Move, IsNotSentForAMovedWithoutAnAddressOrAPortInRange) {
  struct Case {
    const char* what;
    Value addrs;
    std::optional<Value> port;
  };
  // An array holding only numbers has no usable address left once they are skipped. Ports 0 and
  // 65536 lie just outside the range on either side.
  const Case cases[] = {
      {"only numbers as addresses", Value::array({Value(1), Value(2)}), Value(7000)},
      {"addrs not an array", Value("10.0.0.1"), Value(7000)},
      {"port 0", texts({"10.0.0.1"}), Value(0)},
      {"port 65536", texts({"10.0.0.1"}), Value(65'536)},
      {"port -1", texts({"10.0.0.1"}), Value(-1)},
      {"port as text", texts({"10.0.0.1"}), Value("7000")},
      {"no port", texts({"10.0.0.1"}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs its own fixture, because the good "moved" at its end makes the move final.
    Moving m;
    // The body is put together here because the fixture's helper always adds a port, and one case
    // has to leave it out.
    BodyBuilder b;
    b.add("addrs", c.addrs);
    if (c.port) b.add("port", *c.port);
    const std::size_t mark = m.h.mark();
    m.h.send(m.target, message(kKindMoved, b.done()));
    EXPECT_TRUE(m.h.timeline(mark).empty()) << c.what;
    EXPECT_FALSE(m.h.session.session_moved) << c.what;
    // Still pending: a good "moved" afterwards goes through.
    m.h.send(m.target, m.moved(texts({"10.0.0.1"}), Value(7000)));
    EXPECT_TRUE(m.h.session.session_moved) << c.what;
  }
}

TEST(Move, IsHeardOnlyFromThePendingTarget) {
  Moving m;
  const std::size_t mark = m.h.mark();
  // Neither another member nor the host that asked for the hand-over can complete it; only client
  // 4 can.
  m.h.send(m.local, m.moved(texts({"10.0.0.1"}), Value(7000)));
  m.h.send(m.host, m.moved(texts({"10.0.0.1"}), Value(7000)));
  EXPECT_TRUE(m.h.timeline(mark).empty());
  EXPECT_FALSE(m.h.session.session_moved);

  // A second session in which no hand-over was asked for: with no pending target, a well-formed
  // "moved" has no effect either.
  SessionHarness h{members_config()};
  h.open_host_page();
  const ConnectionId editor = member(h, "E");
  h.send(editor, message(kKindMoved, body({{"addrs", texts({"10.0.0.1"})}, {"port", Value(1)}})));
  EXPECT_FALSE(h.session.session_moved);
}

}  // namespace
}  // namespace live::testing
