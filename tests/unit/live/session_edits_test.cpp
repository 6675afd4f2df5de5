// The edit pipeline seen by members on the wire: the checks in their order, flood limits, the
// rate, the replica's verdicts and the log.

#include <gtest/gtest.h>

#include "live/session/edits.h"
#include "session_members.h"

namespace live::testing {
namespace {

// Host page 1 (client 1), editors A (client 2) and B (client 3), viewer V (client 4).
struct Board {
  SessionHarness h{members_config()};
  ConnectionId host = h.open_host_page();
  // The client numbers in the tests follow this order of joining; members_config() admits members
  // without the host's approval.
  ConnectionId a = member(h, "A");
  ConnectionId b = member(h, "B");
  ConnectionId v = member(h, "V");
  // One counter serves the different authors. Each sender's numbers still rise, which the pipeline
  // needs, because an edit not newer than the sender's last is dropped.
  std::uint64_t next_n = 1;

  // V joins like A and B, so the host has to turn it into a viewer; the drain hides that change
  // from the tests.
  Board() {
    h.send(host, message(kKindRole, body({{"c", Value(4)}, {"role", Value("viewer")}})));
    h.drain();
  }

  // Sends an edit from `who` with a fresh n and gives the n.
  std::uint64_t send_edit(ConnectionId who, Value keys) {
    const std::uint64_t n = next_n++;
    h.send(who, edit(n, std::move(keys)));
    return n;
  }
};

// The board's history before each case, all by B: "live" created (q1), its field "color" changed
// (q2), "dead" created (q3) and deleted (q4); "locked" locked by the host; "held" held by B.
void prepare(Board& s) {
  // No replica is connected, so each edit commits as it is sent and takes the next q.
  s.send_edit(s.b, touched({{"live", "c"}}));
  s.send_edit(s.b, touched({{.k = "live", .m = "p", .f = "color"}}));
  s.send_edit(s.b, touched({{"dead", "c"}}));
  s.send_edit(s.b, touched({{"dead", "d"}}));
  s.h.send(s.host, message(kKindLock, body({{"keys", Value::array({Value("locked")})}})));
  s.h.send(s.b, message(kKindHold, body({{"keys", Value::array({Value("held")})}})));
  s.h.drain();
  // The lock and the hold take no sequence number. From here a commit must be number 5, and a
  // refusal must leave seq at 4.
  ASSERT_EQ(s.h.session.seq, 4u);
}

// Names the author without a connection id, since each case builds a new Board and looks the id up
// there.
enum class Author { a, b, host, viewer };

struct CheckCase {
  const char* what;
  Author author;
  Value keys;
  std::optional<std::string_view> reason;  // none: committed
  std::optional<ClientId> by = std::nullopt;
};

// r is the revision the author claims to have seen. "live" was last written whole at 1, while its
// field "color" and the key itself stand at 2, so d compares with 1, p on "color" with 2 and s
// with 2. A field or key without a write stands at 0: p with 1 and s with 5 are "changed", with
// nobody to blame. Elsewhere by is 3, client B.
TEST(EditChecks, FollowTheirOrderAndAnswerTheAuthorAlone) {
  const CheckCase cases[] = {
      // Revisions by letter.
      {"c on a live key", Author::a, touched({{"live", "c"}}), "exists", 3},
      {"c on a deleted key", Author::a, touched({{"dead", "c"}}), std::nullopt},
      {"c on a new key", Author::a, touched({{"new", "c"}}), std::nullopt},
      {"d on a deleted key", Author::a, touched({{"dead", "d"}}), "deleted", 3},
      {"d at the last whole write, after a field change", Author::a,
       touched({{.k = "live", .m = "d", .r = 1}}), std::nullopt},
      {"d below the last whole write", Author::a, touched({{.k = "live", .m = "d", .r = 0}}),
       "changed", 3},
      {"d without r", Author::a, touched({{"live", "d"}}), std::nullopt},
      {"d on a key never seen", Author::a, touched({{.k = "never", .m = "d", .r = 5}}),
       std::nullopt},
      {"p on a deleted key", Author::a, touched({{.k = "dead", .m = "p", .r = 4, .f = "x"}}),
       "deleted", 3},
      {"p at the field's revision", Author::a,
       touched({{.k = "live", .m = "p", .r = 2, .f = "color"}}), std::nullopt},
      {"p below the field's revision", Author::a,
       touched({{.k = "live", .m = "p", .r = 1, .f = "color"}}), "changed", 3},
      {"p with r 0 on a field never changed", Author::a,
       touched({{.k = "live", .m = "p", .r = 0, .f = "size"}}), std::nullopt},
      {"p with r 1 on a field never changed", Author::a,
       touched({{.k = "live", .m = "p", .r = 1, .f = "size"}}), "changed"},
      {"p without f is not checked", Author::a, touched({{.k = "live", .m = "p", .r = 99}}),
       std::nullopt},
      {"p without r is not checked", Author::a, touched({{.k = "live", .m = "p", .f = "color"}}),
       std::nullopt},
      {"p on a key never seen", Author::a, touched({{.k = "never", .m = "p", .r = 0, .f = "x"}}),
       std::nullopt},
      {"s without r on a live key", Author::a, touched({{"live", "s"}}), std::nullopt},
      {"s at the key's revision", Author::a, touched({{.k = "live", .r = 2}}), std::nullopt},
      {"s below the key's revision", Author::a, touched({{.k = "live", .r = 1}}), "changed", 3},
      {"s on a deleted key", Author::a, touched({{"dead", "s"}}), "deleted", 3},
      {"s with r 0 on a key never seen", Author::a, touched({{.k = "free", .r = 0}}), std::nullopt},
      {"s with r 5 on a key never seen", Author::a, touched({{.k = "free", .r = 5}}), "changed"},
      {"r below the key's revision", Author::a, touched({{.k = "live", .m = "r", .r = 1}}),
       "changed", 3},
      {"another letter with r 5 on a key never seen", Author::a,
       touched({{.k = "free", .m = "x", .r = 5}}), "changed"},
      {"a letter written as a word counts by its first character", Author::a,
       touched({{"live", "create"}}), "exists", 3},
      // Locks stop every letter and every author.
      {"s on a locked key", Author::a, touched({{"locked", "s"}}), "locked"},
      {"r on a locked key", Author::a, touched({{"locked", "r"}}), "locked"},
      {"the host on a locked key", Author::host, touched({{"locked", "s"}}), "locked"},
      // Holds stop whole writes, deletes and reads marked g, by anybody but the holder.
      {"s on a key held by another", Author::a, touched({{"held", "s"}}), "held", 3},
      {"d on a key held by another", Author::a, touched({{"held", "d"}}), "held", 3},
      {"r with g on a key held by another", Author::a,
       touched({{.k = "held", .m = "r", .g = true}}), "held", 3},
      {"r without g on a key held by another", Author::a, touched({{"held", "r"}}), std::nullopt},
      {"c on a key held by another", Author::a, touched({{"held", "c"}}), std::nullopt},
      {"p on a key held by another", Author::a, touched({{.k = "held", .m = "p", .f = "x"}}),
       std::nullopt},
      {"another letter on a key held by another", Author::a, touched({{"held", "x"}}),
       std::nullopt},
      {"s by the holder", Author::b, touched({{"held", "s"}}), std::nullopt},
      // The order of the checks: role, then locks, then holds, then revisions.
      {"a viewer's edit", Author::viewer, touched({{"locked", "s"}}), "role"},
      {"a lock after a hold in the list", Author::a, touched({{"held", "s"}, {"locked", "s"}}),
       "locked"},
      {"a hold after a revision failure in the list", Author::a,
       touched({{"live", "c"}, {"held", "s"}}), "held", 3},
      {"the first revision failure decides", Author::a,
       touched({{"dead", "s"}, {.k = "live", .r = 1}}), "deleted", 3},
  };
  for (const CheckCase& c : cases) {
    Board s;
    prepare(s);
    const ConnectionId author = c.author == Author::a      ? s.a
                                : c.author == Author::b    ? s.b
                                : c.author == Author::host ? s.host
                                                           : s.v;
    const std::uint64_t n = s.send_edit(author, c.keys);
    const auto got = s.h.take(author);
    // B if A is the author, else A: an editor other than the author, who must see a commit but no
    // refusal.
    const auto others = s.h.take(author == s.a ? s.b : s.a);
    if (!c.reason) {
      ASSERT_EQ(commit_qs(got), std::vector<std::uint64_t>{5}) << c.what;
      EXPECT_EQ(commit_qs(others), std::vector<std::uint64_t>{5}) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].t, kKindRefuse) << c.what;
    EXPECT_EQ(got[0].n, n) << c.what;
    // The name can be fixed as B, because prepare() has B write the whole history and place the
    // hold.
    BodyBuilder expected;
    expected.add("n", Value(n)).add("reason", Value(*c.reason));
    if (c.by) expected.add("by", Value(*c.by)).add("by_name", Value("B"));
    EXPECT_EQ(got[0].b, expected.done()) << c.what;
    EXPECT_TRUE(others.empty()) << c.what;
    EXPECT_EQ(s.h.session.seq, 4u) << c.what;
  }
}

// A commit goes to the host, the viewer and the author too. It repeats label and ops, but the
// touched entries keep just k, m and f: the r of "x" and the g of "y" are gone.
TEST(EditCommit, ReachesEveryMemberWithTheTouchedKeysWithoutRevisionsOrReads) {
  Board s;
  const ConnectionId replica = replica_member(s.h);
  s.h.disconnect(replica);  // a replica that left no longer judges
  Envelope e =
      edit(7, touched({{.k = "x", .m = "p", .r = 0, .f = "f"}, {.k = "y", .m = "r", .g = true}}),
           "move");
  s.h.send(s.a, e);
  for (const ConnectionId id : {s.host, s.a, s.b, s.v}) {
    const auto got = s.h.take(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(got[0].t, kKindCommit);
    EXPECT_EQ(got[0].c, 2u);
    EXPECT_EQ(got[0].n, 7u);
    EXPECT_EQ(got[0].q, 1u);
    EXPECT_EQ(got[0].b,
              body({{"c", Value(2)},
                    {"n", Value(7)},
                    {"label", Value("move")},
                    {"ops", Value::array({Value(7)})},
                    {"touched",
                     Value::array({body({{"k", Value("x")}, {"m", Value("p")}, {"f", Value("f")}}),
                                   body({{"k", Value("y")}, {"m", Value("r")}})})}}));
  }
}

// The edits commit as c 1, p 2, d 3, c 4 and p 5; the hold takes no number. If the second create
// kept "color" at its old revision 2, the last edit with r 0 would be refused as "changed" and not
// commit as 5.
TEST(EditCommit, ADeleteClearsItsKeysHoldAndACreateForgetsTheOldFields) {
  Board s;
  s.send_edit(s.b, touched({{"k", "c"}}));
  s.send_edit(s.b, touched({{.k = "k", .m = "p", .f = "color"}}));
  s.h.send(s.b, message(kKindHold, body({{"keys", Value::array({Value("k")})}})));
  s.h.drain();
  s.send_edit(s.b, touched({{"k", "d"}}));
  EXPECT_EQ(s.h.kinds(s.a), (std::vector<std::string>{"holds", "commit"}));
  EXPECT_FALSE(s.h.session.holds.contains("k"));
  // Made anew, the key's field starts again from revision 0.
  s.send_edit(s.b, touched({{"k", "c"}}));
  s.h.drain();
  s.send_edit(s.a, touched({{.k = "k", .m = "p", .r = 0, .f = "color"}}));
  EXPECT_EQ(commit_qs(s.h.take(s.a)), std::vector<std::uint64_t>{5});
}

// The clock stands still while the edits are sent, so the bucket does not refill: of the first 301
// edits 100 are taken and 201 wait, and the last of them warns. Two members join by the same code,
// to show who gets a new key when the flooder is removed.
TEST(EditQueue, TheFloodWarnsOnceAnEpisodeAndRemovesTheSenderPastAThousand) {
  SessionHarness h{members_config(true, false)};
  const ConnectionId host = h.open_host_page();
  const std::string code = h.invite(host);
  const ConnectionId keyed_a = h.join(code);  // client 2
  const ConnectionId flooder = member(h, "F");
  const ConnectionId keyed_b = h.join(code);  // client 4
  h.drain();
  std::uint64_t n = 0;
  // The first 100 are taken at once; every later one waits.
  for (int i = 0; i < 300; ++i) h.send(flooder, edit(++n));
  EXPECT_TRUE(of_kind(h.take(flooder), kKindWarn).empty());
  h.send(flooder, edit(++n));  // the 201st pending
  auto got = h.take(flooder);
  ASSERT_EQ(of_kind(got, kKindWarn).size(), 1u);
  EXPECT_EQ(of_kind(got, kKindWarn)[0].b, body({{"reason", Value("flood")}}));
  for (int i = 0; i < 50; ++i) h.send(flooder, edit(++n));
  EXPECT_TRUE(of_kind(h.take(flooder), kKindWarn).empty());

  // Two seconds of drains bring the queue below 100: the next episode warns again.
  h.tick_at(1000);
  h.tick_at(2000);
  // The queue stood at 251, and each tick takes 100, which leaves 51.
  EXPECT_LT(h.session.clients.at(3).edits.size(), 100u);
  h.drain();
  const std::size_t pending = h.session.clients.at(3).edits.size();
  // Tops the queue up from 51 to 201, one past the 200 that pass without a warning. The tokens of
  // this moment are already spent, so each of these edits waits.
  for (std::size_t i = pending; i <= 200; ++i) h.send(flooder, edit(++n));
  EXPECT_EQ(of_kind(h.take(flooder), kKindWarn).size(), 1u);

  // Up to 1000 pending edits are kept; the 1001st removes the sender.
  while (h.session.clients.at(3).edits.size() < 1000) h.send(flooder, edit(++n));
  h.drain();
  const std::size_t mark = h.mark();
  h.send(flooder, edit(++n));
  // The sender is told and closed first, then the others hear of it by client number, and last the
  // two who joined by the code get a new key. The host gets none, so the peer message stays its
  // last.
  EXPECT_EQ(h.timeline(mark),
            (std::vector<std::string>{"3:removed", "3:#close:removed", "1:peer", "2:peer", "4:peer",
                                      "2:#rekey", "2:rekey", "4:#rekey", "4:rekey"}));
  EXPECT_EQ(h.peer(flooder).seen.back().b, body({{"reason", Value("flood")}}));
  EXPECT_EQ(h.peer(host).seen.back().b, body({{"c", Value(3)}, {"state", Value("removed")}}));
  // Its waiting edits go with it.
  const std::uint64_t seq = h.session.seq;
  // By 30 seconds the bucket would be full again, so leftovers of the 1,000 pending edits would
  // commit here and raise seq.
  h.tick_at(30'000);
  EXPECT_EQ(h.session.seq, seq);
  (void)keyed_a;
  (void)keyed_b;
}

// Tokens come back by elapsed time: 250 ms at 100 a second are 25, which takes seq from 100 to 125
// and then to 150.
TEST(EditQueue, EditsAreTakenAtAHundredASecondWithBurstsOfAHundred) {
  Board s;
  for (std::uint64_t n = 1; n <= 150; ++n) s.h.send(s.a, edit(n));
  struct Step {
    Millis at;
    std::uint64_t seq;
  };
  // 100 at once; then 25 a quarter second later and the rest after another quarter.
  const Step steps[] = {{0, 100}, {250, 125}, {500, 150}};
  for (const Step& step : steps) {
    s.h.tick_at(step.at);
    EXPECT_EQ(s.h.session.seq, step.seq) << step.at;
  }
  // A long pause fills the bucket only up to the burst.
  s.h.now = 60'000;
  // Sending runs the pipeline without a tick. Of these 250 edits the full bucket pays for 100, so
  // seq goes from 150 to 250 and not to 400.
  for (std::uint64_t n = 151; n <= 400; ++n) s.h.send(s.a, edit(n));
  EXPECT_EQ(s.h.session.seq, 250u);
}

// Numbers are compared with the sender's last one, 5: a repeated 5 and a 3 vanish before they cost
// anything. Edit 5 took one token of 100, leaving 99, and edit 6 commits as 2, so no sequence
// number was lost either.
TEST(EditQueue, AnEditNotNewerThanTheLastIsDroppedWithoutAWordOrAToken) {
  Board s;
  s.h.send(s.a, edit(5));
  s.h.drain();
  s.h.send(s.a, edit(5));
  s.h.send(s.a, edit(3));
  EXPECT_TRUE(s.h.take(s.a).empty());
  EXPECT_EQ(s.h.session.seq, 1u);
  EXPECT_EQ(s.h.session.clients.at(2).tokens, 99.0);
  s.h.send(s.a, edit(6));
  EXPECT_EQ(commit_qs(s.h.take(s.a)), std::vector<std::uint64_t>{2});
}

// The limit counts list positions, not entries kept: 99,999 numbers and "last" fill the 100,000,
// and "beyond" comes one too late.
TEST(EditQueue, CollectsAtMostTheFirstHundredThousandTouchedItems) {
  Array items;
  for (int i = 0; i < 99'999; ++i) items.push_back(Value(i));  // skipped, but counted
  items.push_back(body({{"k", Value("last")}, {"m", Value("x")}}));
  items.push_back(body({{"k", Value("beyond")}}));
  const auto entries = collect_touched_keys(Value::array(items));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].k, "last");

  struct EntryCase {
    Value item;
    std::optional<std::string> k;
    std::string m;
    bool g;
    std::optional<std::uint64_t> r;
  };
  // Odd parts fall back and do not fail: an m that is missing, empty or not text counts as "s", a
  // negative r as absent, and of two r the first wins. The first character of m is a whole UTF-8
  // character, here two bytes. For g the number 2 counts as true, 0 and text do not. A k that is
  // not text drops the item.
  const EntryCase cases[] = {
      {body({{"k", Value(5)}}), std::nullopt, "", false, std::nullopt},
      {body({{"k", Value("a")}}), "a", "s", false, std::nullopt},
      {body({{"k", Value("a")}, {"m", Value("")}}), "a", "s", false, std::nullopt},
      {body({{"k", Value("a")}, {"m", Value(1)}}), "a", "s", false, std::nullopt},
      {body({{"k", Value("a")}, {"m", Value("\xC3\xA9t\xC3\xA9")}}), "a", "\xC3\xA9", false,
       std::nullopt},
      {body({{"k", Value("a")}, {"g", Value(2)}}), "a", "s", true, std::nullopt},
      {body({{"k", Value("a")}, {"g", Value(0)}}), "a", "s", false, std::nullopt},
      {body({{"k", Value("a")}, {"g", Value("yes")}}), "a", "s", false, std::nullopt},
      {body({{"k", Value("a")}, {"r", Value(-1)}}), "a", "s", false, std::nullopt},
      {body({{"k", Value("a")}, {"r", Value(7)}, {"r", Value(8)}}), "a", "s", false, 7},
  };
  for (const EntryCase& c : cases) {
    const auto got = collect_touched_keys(Value::array({c.item}));
    if (!c.k) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].k, *c.k);
    EXPECT_EQ(got[0].m, c.m);
    EXPECT_EQ(got[0].g, c.g);
    EXPECT_EQ(got[0].r, c.r);
  }
  EXPECT_TRUE(collect_touched_keys(Value("not an array")).empty());
}

// The limit has to be in the config before the harness is built from it. Five commits with room
// for three leave 3, 4 and 5.
TEST(EditLog, KeepsTheNewestCommitsUpToTheLimit) {
  SessionConfig config = members_config();
  config.log_limit = 3;
  SessionHarness h{config};
  const ConnectionId host = h.open_host_page();
  for (std::uint64_t n = 1; n <= 5; ++n) h.send(host, edit(n));
  ASSERT_EQ(h.session.log.size(), 3u);
  EXPECT_EQ(h.session.log.front().q, 3u);
  EXPECT_EQ(h.session.log.back().q, 5u);
}

// The lock gives each edit the same sure refusal. After 1,005 of them the first five are gone, so
// the list runs from 6 to 1005.
TEST(Refusals, AtMostAThousandAreKeptAndTheOldestGoFirst) {
  Board s;
  s.h.send(s.host, message(kKindLock, body({{"keys", Value::array({Value("k")})}})));
  for (std::uint64_t n = 1; n <= 1005; ++n) {
    // At 100 a second one token returns in 10 ms, which is what each edit costs. With the clock
    // still, edits past the first 100 would wait in the queue and not be refused yet.
    s.h.now = n * 10;  // the rate lets every one of them through
    s.h.send(s.a, edit(n, touched({{"k", "s"}})));
  }
  const auto& kept = s.h.session.clients.at(2).refusals;
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().n, 6u);
  EXPECT_EQ(kept.back().n, 1005u);
}

// The replica judges one edit at a time.
struct Judged : Board {
  // The base Board is built first, with its four clients, so the replica is number 5.
  ConnectionId replica = replica_member(h);  // client 5
};

// Three edits are sent, but the replica gets just the first. Each verdict settles one and brings
// the next in order of arrival: 1 and 2 of A, then 1 of B. One of the three commits, so seq ends
// at 1.
TEST(Replica, JudgesOneEditAtATimeAndItsVerdictCommitsOrRefuses) {
  Judged s;
  s.h.send(s.a, edit(1, Value::array(), "one"));
  s.h.send(s.a, edit(2));
  s.h.send(s.b, edit(1));
  auto asked = s.h.take(s.replica);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].t, kKindValidate);
  // q is the number the edit takes if it commits; the envelope's c stays 0, and the author is
  // named in the body.
  EXPECT_EQ(asked[0].q, 1u);
  EXPECT_EQ(asked[0].c, 0u);
  EXPECT_EQ(asked[0].b, body({{"c", Value(2)},
                              {"n", Value(1)},
                              {"label", Value("one")},
                              {"ops", Value::array({Value(1)})}}));
  EXPECT_TRUE(s.h.take(s.a).empty());

  const auto verdict = [&](Value b) { s.h.send(s.replica, message(kKindValid, std::move(b))); };
  verdict(body({{"n", Value(1)}, {"c", Value(2)}, {"ok", Value(true)}}));
  EXPECT_EQ(commit_qs(s.h.take(s.a)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(s.h.take(s.replica).back().t, kKindValidate);  // the commit, then edit 2 of client 2
  // A verdict that names another edit refuses the one being judged.
  verdict(body({{"n", Value(1)}, {"c", Value(2)}, {"ok", Value(true)}}));
  EXPECT_EQ(s.h.take(s.a).at(0).b, body({{"n", Value(2)}, {"reason", Value("invalid")}}));
  verdict(
      body({{"n", Value(1)}, {"c", Value(3)}, {"ok", Value(false)}, {"reason", Value("bad op")}}));
  EXPECT_EQ(s.h.take(s.b).back().b, body({{"n", Value(1)}, {"reason", Value("bad op")}}));
  EXPECT_EQ(s.h.session.seq, 1u);
  EXPECT_FALSE(s.h.session.validating);
}

// Anything short of an exact match refuses: the body must be a map whose n and c are the numbers
// of the judged edit and whose ok is the boolean true.
TEST(Replica, VerdictsThatDoNotNameTheEditRefuseItAsInvalid) {
  // The c of the last body is 0x100000002. Cut to 32 bits it would be 2, the right client, so it
  // has to be compared at full width.
  const Value bodies[] = {
      Value("ok"),
      body({{"c", Value(2)}, {"ok", Value(true)}}),
      body({{"n", Value(1)}, {"ok", Value(true)}}),
      body({{"n", Value("1")}, {"c", Value(2)}, {"ok", Value(true)}}),
      body({{"n", Value(1)}, {"c", Value(2)}, {"ok", Value(1)}}),
      body({{"n", Value(1)}, {"c", Value(0x1'0000'0002ull)}, {"ok", Value(true)}}),
  };
  for (const Value& verdict : bodies) {
    Judged s;
    s.h.send(s.a, edit(1));
    s.h.drain();
    s.h.send(s.replica, message(kKindValid, verdict));
    const auto got = s.h.take(s.a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].b, body({{"n", Value(1)}, {"reason", Value("invalid")}}));
  }
}

// A verdict counts by who sends it. The same correct body is ignored from the replaced replica and
// from the author, leaves the edit waiting, and commits it when client 6 sends it.
TEST(Replica, OnlyTheCurrentReplicaIsHeard) {
  Judged s;
  const ConnectionId second = replica_member(s.h);  // client 6 takes over as the replica
  s.h.send(s.a, edit(1));
  EXPECT_TRUE(s.h.take(s.replica).empty());
  ASSERT_EQ(s.h.kinds(second), std::vector<std::string>{"validate"});
  const Value ok = body({{"n", Value(1)}, {"c", Value(2)}, {"ok", Value(true)}});
  s.h.send(s.replica, message(kKindValid, ok));
  s.h.send(s.a, message(kKindValid, ok));
  EXPECT_TRUE(s.h.take(s.a).empty());
  s.h.send(second, message(kKindValid, ok));
  EXPECT_EQ(commit_qs(s.h.take(s.a)), std::vector<std::uint64_t>{1});
}

TEST(Replica, ANewReplicaIsAskedAboutTheEditTheReplacedOneWasJudging) {
  Judged s;
  s.h.send(s.a, edit(1));
  s.h.drain();  // replica 5 was asked
  // Opened by hand, because replica_member() leaves no welcome to be read, and here the order of
  // welcome and validate is checked.
  const ConnectionId second = s.h.open(kViaLocal, true);
  s.h.send(second, message(kKindHello, hello_body({{"role", Value("replica")}})));
  EXPECT_EQ(s.h.kinds(second), (std::vector<std::string>{"welcome", "validate"}));
  const Value ok = body({{"n", Value(1)}, {"c", Value(2)}, {"ok", Value(true)}});
  s.h.send(s.replica, message(kKindValid, ok));  // the replaced replica has no say any more
  EXPECT_EQ(s.h.session.seq, 0u);
  s.h.send(second, message(kKindValid, ok));
  EXPECT_EQ(commit_qs(s.h.take(s.a)), std::vector<std::uint64_t>{1});
}

// If the old replica's leaving were taken for the loss of the current one, edit 1 would go back to
// the queue and the tick would commit it without a verdict. Once the second replica leaves too,
// just that has to happen.
TEST(Replica, TheReplacedReplicaLeavingDoesNotDisturbTheNewOnesJudgement) {
  Judged s;
  s.h.send(s.a, edit(1));
  const ConnectionId second = s.h.open(kViaLocal, true);
  s.h.send(second, message(kKindHello, hello_body({{"role", Value("replica")}})));
  s.h.send(s.a, edit(2));
  s.h.disconnect(s.replica);
  s.h.tick();
  // Edit 1 is with the new replica; nothing commits until it answers, and it is asked once.
  EXPECT_EQ(s.h.session.seq, 0u);
  EXPECT_EQ(of_kind(s.h.take(second), kKindValidate).size(), 1u);
  s.h.disconnect(second);
  s.h.tick();
  EXPECT_EQ(commit_qs(s.h.take(s.a)), (std::vector<std::uint64_t>{1, 2}));
}

// Edit 1 is out with the replica while edit 2 is queued, so on its way back it has to go in front
// of 2. The leaving itself commits nothing; the tick does.
TEST(Replica, ItsLeavingPutsTheJudgedEditBackForTheHostsOwnChecks) {
  Judged s;
  s.h.send(s.a, edit(1));
  s.h.send(s.a, edit(2));
  s.h.drain();
  s.h.disconnect(s.replica);
  EXPECT_TRUE(s.h.take(s.b).empty());  // a replica's leaving is not announced
  // The next run of the pipeline commits both edits in their order.
  s.h.tick();
  const auto got = s.h.take(s.b);
  ASSERT_EQ(commit_qs(got), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(got[0].n, 1u);
  EXPECT_EQ(got[1].n, 2u);
  EXPECT_FALSE(s.h.session.replica);
}

// While edit 1 is judged, the edit of L stays queued, and L is forgotten just past 600,000 ms
// after it left. The verdict on edit 1 moves the queue on to L's edit, which has no author left to
// answer.
TEST(Replica, AnEditWhoseAuthorWasForgottenMeanwhileIsRefusedGone) {
  Judged s;
  s.h.send(s.a, edit(1));
  const ConnectionId lan = member(s.h, "L", false);  // client 6
  s.h.send(lan, edit(1));
  s.h.disconnect(lan);
  s.h.tick_at(600'001);  // client 6 is forgotten
  ASSERT_FALSE(s.h.session.clients.contains(6));
  s.h.send(s.replica,
           message(kKindValid, body({{"n", Value(1)}, {"c", Value(2)}, {"ok", Value(true)}})));
  // Edit 1 of client 2 commits; edit 1 of client 6 is refused "gone" and never judged.
  EXPECT_EQ(s.h.session.seq, 1u);
  EXPECT_FALSE(s.h.session.validating);
  EXPECT_TRUE(of_kind(s.h.take(s.replica), kKindValidate).empty());
}

// The edit must be in neither place where an accepted one could be: waiting in the queue or out
// for judgement.
TEST(Replica, AReplicasEditIsDropped) {
  Judged s;
  s.h.send(s.replica, edit(1));
  s.h.drain();
  EXPECT_TRUE(s.h.session.edit_queue.empty());
  EXPECT_FALSE(s.h.session.validating);
}

}  // namespace
}  // namespace live::testing
