// Catch-up by snapshot seen on the wire: who is asked, what the joiner receives and in which
// order, the bounds of its pieces, and how the queue goes on when a source fails.

#include <gtest/gtest.h>

#include <algorithm>

#include "live/session/catchup.h"
#include "session_members.h"

namespace live::testing {
namespace {

// Gives no value when "for" is missing or is not a number, so a caller can tell that from a client
// id.
std::optional<std::uint64_t> asked_for(const Envelope& e) {
  return map_get_u64(e.b, "for");
}

// The "snapreq"s among `messages`, as the joiners they ask about.
std::vector<std::uint64_t> requests(const std::vector<Envelope>& messages) {
  std::vector<std::uint64_t> out;
  // value() throws on a request without a "for", which fails the test instead of dropping the
  // request from the list.
  for (const Envelope& e : of_kind(messages, kKindSnapreq)) out.push_back(asked_for(e).value());
  return out;
}

// Without `q` the key is left out altogether, which is not the same as sending 0: the session then
// takes the snapshot to be as new as its own seq.
Envelope snap_answer(ClientId joiner, std::optional<std::uint64_t> q, ByteView data,
                     std::string_view enc = "yjs") {
  BodyBuilder b;
  b.add("for", Value(joiner));
  if (q) b.add("q", Value(*q));
  b.add("data", Value::bin(data)).add("enc", Value(enc));
  return message(kKindSnap, b.done());
}

// Commits 1..count by the host page, one key each ("k1", "k2", ...).
void commit_edits(SessionHarness& h, ConnectionId host, std::uint64_t count) {
  // On a fresh session edit n becomes commit n and touches just "kn", so a snapshot at q covers
  // exactly q keys. A test that counts keys relies on this, and on nothing being committed before.
  for (std::uint64_t n = 1; n <= count; ++n)
    h.send(host, edit(n, touched({{.k = "k" + std::to_string(n)}})));
  h.drain();
}

// Piece 0 of 0, with no "data", means that there is no snapshot to be had. A document that is
// merely empty comes as piece 0 of 1 with empty data instead.
Value none_body() {
  return body({{"i", Value(0)}, {"of", Value(0)}});
}

// A replica is preferred although its id, 2, is higher than the host page's. Without a replica it
// is the lowest id among the hosts: of 2 and 5, client 2 is asked and client 5 hears nothing.
TEST(SnapshotSource, IsTheReplicaElseTheLowestHostThatIsIn) {
  {
    SessionHarness h{members_config()};
    const ConnectionId host = h.open_host_page();
    const ConnectionId replica = replica_member(h);
    member(h, "J");
    EXPECT_EQ(requests(h.peer(replica).seen), std::vector<std::uint64_t>{3});
    EXPECT_TRUE(requests(h.peer(host).seen).empty());
  }
  {
    // Five members without a host are each served at once; then 2 and 5 are hosts.
    SessionHarness h{members_config()};
    std::vector<ConnectionId> members;
    for (const char* name : {"One", "Two", "Three", "Four", "Five"})
      members.push_back(member(h, name));
    // The roles change after the five have joined, so none of them was a source while the others
    // came in. members[i] is client i + 1.
    h.session.clients.at(2).role = Role::host;
    h.session.clients.at(5).role = Role::host;
    member(h, "J");
    EXPECT_EQ(requests(h.peer(members[1]).seen), std::vector<std::uint64_t>{6});
    EXPECT_TRUE(requests(h.peer(members[4]).seen).empty());
  }
}

// A joiner cannot be its own source, so a host who comes in alone is treated like a joiner without
// any host. Both get the empty snapshot at once and are not left waiting.
TEST(SnapshotSource, WithoutOneTheJoinerGetsAnEmptySnapshotAndTheLogWhenItIsWhole) {
  struct Case {
    const char* what;
    bool joiner_is_host;    // the lowest host, itself the joiner; else no host at all
    std::uint64_t first_q;  // the log holds first_q..max(first_q, 5)
    std::vector<std::uint64_t> commits;
  };
  const Case cases[] = {
      {"joiner is the host, log from q 1", true, 1, {1, 2, 3, 4, 5}},
      {"joiner is the host, log from q 12", true, 12, {}},
      {"no host, log from q 1", false, 1, {1, 2, 3, 4, 5}},
      {"no host, log from q 12", false, 12, {}},
  };
  for (const auto& c : cases) {
    SessionHarness h{members_config()};
    // With first_q 1 the log holds 1..5 and is whole. With 12, seq is 12 and the log holds that
    // one commit; sent to a joiner with an empty document it would lack 1..11, so it is held back.
    h.session.seq = std::max<std::uint64_t>(c.first_q, 5);
    for (std::uint64_t q = c.first_q; q <= h.session.seq; ++q)
      h.session.log.push_back(LogEntry{"l", Value::array(), Value::array(), q, q, 1});
    const ConnectionId id = h.open(kViaLocal, true);
    h.send(id, message(kKindHello,
                       c.joiner_is_host ? hello_body({{"role", Value("host")}}) : hello_body()));
    const auto got = h.take(id);
    ASSERT_GE(got.size(), 2u) << c.what;
    EXPECT_EQ(got[0].t, kKindWelcome) << c.what;
    EXPECT_EQ(got[1].t, kKindSnap) << c.what;
    EXPECT_EQ(got[1].b, none_body()) << c.what;
    // The empty snapshot stands at q 0, so the commits that follow it start with 1 and leave no
    // gap.
    EXPECT_EQ(got[1].q, 0u) << c.what;
    EXPECT_EQ(commit_qs(got), c.commits) << c.what;
    EXPECT_EQ(got.size(), 2 + c.commits.size()) << c.what;
  }
}

// Client ids are 1 for the host page and 2, 3 and 4 for A, B and C. One request is in flight at a
// time, and the next goes out when the answer has been passed on or the joiner has left.
TEST(SnapshotQueue, ServesJoinersOneAtATimeInTheOrderTheyCame) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId a = member(h, "A");
  const ConnectionId b = member(h, "B");
  const ConnectionId c = member(h, "C");
  // A is missing here because the joiner being served has left the queue and stands in
  // snapshot_for.
  EXPECT_EQ(h.session.snapshot_queue, (std::deque<ClientId>{3, 4}));

  const std::size_t mark = h.mark();
  h.send(host, snap_answer(2, std::nullopt, text("doc")));
  // A's whole catch-up, then (and only then) B's request.
  EXPECT_EQ(h.timeline(mark), (std::vector<std::string>{"2:snap", "1:snapreq"}));
  EXPECT_EQ(requests(h.peer(host).seen), (std::vector<std::uint64_t>{2, 3}));

  // B leaves before its answer: C's request goes out at once.
  const std::size_t before_leave = h.mark();
  h.disconnect(b);
  const auto after = h.timeline(before_leave);
  // Only the last entry is looked at, since B's leaving may bring other messages before the
  // request for C.
  EXPECT_EQ(after.back(), "1:snapreq");
  EXPECT_EQ(requests(h.peer(host).seen), (std::vector<std::uint64_t>{2, 3, 4}));
  h.send(host, snap_answer(4, std::nullopt, text("doc")));
  EXPECT_EQ(h.kinds(c), std::vector<std::string>{"snap"});
  EXPECT_FALSE(h.session.snapshot_for);
  (void)a;
}

// An answer counts when two things fit: it comes from the client that was asked, and its "for" is
// the joiner in flight. Anything else must leave the request open, or the real answer would find
// nothing to serve.
TEST(SnapshotAnswer, OnlyTheAskedSourcesAnswerForTheJoinerAskedAboutCounts) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId other = member(h, "Other host");
  const ConnectionId joiner = member(h, "J");
  h.session.clients.at(2).role = Role::host;  // a second host that was not asked
  ASSERT_EQ(h.session.snapshot_for, std::optional<ClientId>(2));
  // Other (client 2) was itself waiting for a snapshot; finish its turn first.
  h.send(host, snap_answer(2, std::nullopt, {}));
  h.drain();
  ASSERT_EQ(h.session.snapshot_for, std::optional<ClientId>(3));

  // The joiner in flight is 3. These name 4, name 2, whose turn is over, give "3" as a text, use a
  // body that is no map, or leave "for" out.
  const Envelope ignored[] = {
      snap_answer(4, std::nullopt, text("x")),  // "for" off by one
      snap_answer(2, std::nullopt, text("x")),      message(kKindSnap, body({{"for", Value("3")}})),
      message(kKindSnap, Value::array({Value(3)})), message(kKindSnap, Value::map()),
  };
  for (const Envelope& e : ignored) h.send(host, e);
  h.send(other, snap_answer(3, std::nullopt, text("x")));  // right joiner, source not asked
  EXPECT_TRUE(h.take(joiner).empty());
  EXPECT_EQ(h.session.snapshot_for, std::optional<ClientId>(3));

  h.send(host, snap_answer(3, std::nullopt, text("x")));
  EXPECT_EQ(h.kinds(joiner), std::vector<std::string>{"snap"});
  // With nothing in flight, another answer changes nothing.
  h.send(host, snap_answer(3, std::nullopt, text("x")));
  EXPECT_TRUE(h.take(joiner).empty());
}

// Seq is 4 in each row. An answer at 1000 is brought down to 4, one at 2 is followed by commits 3
// and 4, and one without q counts as 4. The "revs" and the "snap" carry the q used, not the q
// claimed.
TEST(SnapshotAnswer, ItsQIsCappedAtSeqAndOnlyLaterCommitsFollow) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> q;
    std::uint64_t used_q;
    std::vector<std::uint64_t> commits;
  };
  const Case cases[] = {
      {"q far above seq", 1000, 4, {}},
      {"q below seq", 2, 2, {3, 4}},
      {"no q", std::nullopt, 4, {}},
  };
  for (const auto& c : cases) {
    SessionHarness h{members_config()};
    const ConnectionId host = h.open_host_page();
    commit_edits(h, host, 4);
    const ConnectionId joiner = member(h, "J");
    h.send(host, snap_answer(2, c.q, text("doc")));
    const auto got = h.take(joiner);
    std::vector<std::string> kinds;
    for (const Envelope& e : got) kinds.push_back(e.t);
    std::vector<std::string> expected{"revs", "snap"};
    for (std::size_t i = 0; i < c.commits.size(); ++i) expected.push_back("commit");
    EXPECT_EQ(kinds, expected) << c.what;
    EXPECT_EQ(got.at(0).q, c.used_q) << c.what;
    EXPECT_EQ(got.at(1).q, c.used_q) << c.what;
    EXPECT_EQ(commit_qs(got), c.commits) << c.what;
    // The revisions are those of the keys that the snapshot covers.
    const Map* keys = map_get(got.at(0).b, "keys")->as_map();
    EXPECT_EQ(keys->size(), c.used_q) << c.what;
  }
}

// The number of pieces is the size divided by 262'144, rounded up, but at least one: empty data
// still needs a piece to tell the joiner that the snapshot is complete. 262'145 bytes give a full
// piece and one of a single byte.
TEST(SnapshotAnswer, DataGoesInPiecesOf262144Bytes) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {262'144, {262'144}},
      {262'145, {262'144, 1}},
      {2 * 262'144 + 7, {262'144, 262'144, 7}},
  };
  for (const auto& c : cases) {
    SessionHarness h{members_config()};
    const ConnectionId host = h.open_host_page();
    const ConnectionId joiner = member(h, "J");
    Bytes data(c.bytes);
    // Neighbouring bytes differ by 7, modulo 256, so a byte lost or doubled at a seam shows when
    // the pieces are joined. The pattern repeats from one full piece to the next, and "i" is what
    // checks their order.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    h.send(host, snap_answer(2, std::nullopt, data, "yjs-v2"));
    const auto got = of_kind(h.take(joiner), kKindSnap);
    ASSERT_EQ(got.size(), c.pieces.size()) << c.bytes;
    Bytes joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Value& b = got[i].b;
      // The encoding and the total size go with the first piece alone. "bytes" is the size of the
      // whole data, not of that piece.
      const std::vector<std::string> keys =
          i == 0 ? std::vector<std::string>{"i", "of", "data", "enc", "bytes"}
                 : std::vector<std::string>{"i", "of", "data"};
      EXPECT_EQ(body_keys(b), keys) << c.bytes << " piece " << i;
      EXPECT_EQ(map_get_u64(b, "i"), i) << c.bytes;
      EXPECT_EQ(map_get_u64(b, "of"), got.size()) << c.bytes;
      const ByteView piece = *map_get(b, "data")->as_bin();
      EXPECT_EQ(piece.size(), c.pieces[i]) << c.bytes << " piece " << i;
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(str_of(got[0].b, "enc"), "yjs-v2");
    EXPECT_EQ(map_get_u64(got[0].b, "bytes"), c.bytes);
    EXPECT_EQ(joined, data) << c.bytes;
  }
}

// Only "for" has to be right. Data that is not binary and an encoding that is not a text count as
// empty, and the joiner gets one empty piece, so a faulty source does not hold up the queue.
TEST(SnapshotAnswer, MistypedDataOrEncodingStillServeTheJoiner) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId joiner = member(h, "J");
  h.send(host,
         message(kKindSnap, body({{"for", Value(2)}, {"data", Value("text")}, {"enc", Value(5)}})));
  const auto got = h.take(joiner);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].b, body({{"i", Value(0)},
                            {"of", Value(1)},
                            {"data", Value::bin({})},
                            {"enc", Value("")},
                            {"bytes", Value(0)}}));
}

// Revisions are split by count as the data is by size, except that nothing covered means no "revs"
// at all. 10'001 keys give a message of 10'000 and one of 1.
TEST(SnapshotAnswer, RevisionsGoInByteOrderAtMost10000AMessage) {
  struct Case {
    std::size_t covered;
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {{0, {}}, {3, {3}}, {10'000, {10'000}}, {10'001, {10'000, 1}}};
  for (const auto& c : cases) {
    SessionHarness h{members_config()};
    const ConnectionId host = h.open_host_page();
    const ConnectionId joiner = member(h, "J");
    // Above the answer's q of 40, so that q is used as given and "later", at 41, is a real commit
    // that the snapshot does not cover. The keys made below have revisions 1 to 40.
    h.session.seq = 50;
    for (std::size_t i = 0; i < c.covered; ++i)
      h.session.revisions["key" + std::to_string(i)] = KeyRevision{1 + i % 40, 1, i % 3 == 0};
    // Never sent: a revision of 0, and one above the snapshot's q.
    h.session.revisions["zero"] = KeyRevision{0, 1, false};
    h.session.revisions["later"] = KeyRevision{41, 1, false};
    h.send(host, snap_answer(2, 40, {}));
    const auto got = h.take(joiner);
    const auto revs = of_kind(got, kKindRevs);
    ASSERT_EQ(revs.size(), c.batches.size()) << c.covered;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < revs.size(); ++i) {
      EXPECT_EQ(revs[i].q, 40u);
      const Map* keys = map_get(revs[i].b, "keys")->as_map();
      ASSERT_NE(keys, nullptr);
      EXPECT_EQ(keys->size(), c.batches[i]) << c.covered;
      for (const auto& [k, v] : *keys) names.emplace_back(k.as_str().value());
    }
    // The names are collected across the messages, so the order has to hold over the seam too. It
    // is byte order, not number order: "key10" comes before "key2".
    EXPECT_TRUE(std::ranges::is_sorted(names)) << c.covered;
    EXPECT_EQ(names.size(), c.covered);
    // Every "revs" comes before the first piece.
    EXPECT_EQ(got.back().t, kKindSnap) << c.covered;
  }
}

// The revisions are put in out of order and must come out by their bytes. The first byte of é is
// 0xc3; compared as a signed char it would be negative and would land before "a".
TEST(SnapshotAnswer, KeysThatArePrefixesComeFirst) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId joiner = member(h, "J");
  h.session.seq = 3;
  h.session.revisions["b"] = KeyRevision{1, 1, false};
  h.session.revisions["ab"] = KeyRevision{2, 1, false};
  h.session.revisions["a"] = KeyRevision{3, 1, false};
  h.session.revisions["\xc3\xa9"] = KeyRevision{3, 1, false};  // above every ASCII byte
  h.send(host, snap_answer(2, std::nullopt, {}));
  const auto got = h.take(joiner);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got[0].t, kKindRevs);
  EXPECT_EQ(*map_get(got[0].b, "keys"),
            body({{"a", Value(3)}, {"ab", Value(2)}, {"b", Value(1)}, {"\xc3\xa9", Value(3)}}));
}

// Clients are 1 (host page), 2 (replica), 3 (J) and 4 (K). Losing the source costs J nothing: it
// stays in flight, is not put behind K, and K's request waits for the host page's answer about J.
TEST(SnapshotRecovery, ASourceThatLeavesIsReplacedByTheNext) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId replica = replica_member(h);
  const ConnectionId joiner = member(h, "J");
  const ConnectionId second = member(h, "K");
  EXPECT_EQ(requests(h.peer(replica).seen), std::vector<std::uint64_t>{3});

  h.disconnect(replica);
  // The same joiner, still first, is asked of the host page now.
  EXPECT_EQ(requests(h.take(host)), std::vector<std::uint64_t>{3});
  EXPECT_EQ(h.session.snapshot_queue, std::deque<ClientId>{4});
  h.send(host, snap_answer(3, std::nullopt, text("doc")));
  EXPECT_EQ(h.kinds(joiner), std::vector<std::string>{"snap"});
  EXPECT_EQ(requests(h.take(host)), std::vector<std::uint64_t>{4});
  (void)second;
}

// The replica is asked at 0 and may take 30'000, so the tick at 30'001 is the first to pass it
// over. The host page is asked at that tick and gets its own thirty seconds, up to 60'001, which
// is why the last tick is at 60'002.
TEST(SnapshotRecovery, ASourceThatDoesNotAnswerIsPassedOverAfterThirtySeconds) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId replica = replica_member(h);
  const ConnectionId joiner = member(h, "J");
  const ConnectionId second = member(h, "K");
  h.drain();

  h.tick_at(30'000);
  EXPECT_TRUE(requests(h.take(host)).empty()) << "still within the limit";
  h.tick_at(30'001);
  // Passed over: the host page is asked about the same joiner.
  EXPECT_EQ(requests(h.take(host)), std::vector<std::uint64_t>{3});
  // The replica's late answer no longer counts.
  h.send(replica, snap_answer(3, std::nullopt, text("late")));
  EXPECT_TRUE(of_kind(h.take(joiner), kKindSnap).empty());

  // The host page does not answer either: no source is left, and the joiner is served at once.
  h.tick_at(60'002);
  const auto got = h.take(joiner);
  const auto snaps = of_kind(got, kKindSnap);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].b, none_body());
  // The next joiner starts afresh with the replica.
  EXPECT_EQ(requests(h.take(replica)), std::vector<std::uint64_t>{4});
  // Sources are passed over for one joiner only. K is asked of the replica again, although the
  // replica did not answer for J.
  EXPECT_EQ(h.session.snapshot_for, std::optional<ClientId>(4));
  (void)second;
}

// A is client 2 and in flight, B is client 3 and queued. When A goes, its request is given up and
// B's goes out without waiting for the host page to answer about A.
TEST(SnapshotRecovery, AJoinerThatLeavesGivesUpItsTurn) {
  SessionHarness h{members_config()};
  const ConnectionId host = h.open_host_page();
  const ConnectionId first = member(h, "A");
  member(h, "B");
  h.disconnect(first);
  h.take(host);
  // `seen` still holds the requests that the take above used up, so both can be checked together
  // and in order.
  EXPECT_EQ(requests(h.peer(host).seen), (std::vector<std::uint64_t>{2, 3}));
  // A's answer arriving after all is for nobody now.
  h.send(host, snap_answer(2, std::nullopt, text("doc")));
  EXPECT_EQ(h.session.snapshot_for, std::optional<ClientId>(3));
}

}  // namespace
}  // namespace live::testing
