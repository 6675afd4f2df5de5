// Holds and locks as the members see them: who may take, renew and release, and what everybody is
// told.

#include <gtest/gtest.h>

#include "session_members.h"

namespace live::testing {
namespace {

// Checks holds and locks through what the members of a room receive and what the session's tables
// contain afterwards. A member sends a list of keys; the session skips entries that are not text
// or change nothing, and announces the rest in one message with what was added and what was
// removed. The small builders here make the request bodies and the expected announcements, which
// are compared whole, so the order of keys counts. Queues are drained after the setup, so that
// only the step under test is seen.
Value keys_of(std::initializer_list<Value> keys) {
  return body({{"keys", Value::array(keys)}});
}

Value text_list(std::initializer_list<std::string_view> keys) {
  Array items;
  for (const std::string_view key : keys) items.emplace_back(key);
  return Value::array(std::move(items));
}

// The pairs stay in the order given, which has to match the order in which the session announces
// them.
Value holds_set(std::initializer_list<std::pair<std::string_view, ClientId>> set) {
  Map entries;
  for (const auto& [key, holder] : set) entries.emplace_back(Value(key), Value(holder));
  return Value::map(std::move(entries));
}

TEST(Holds, FreeKeysAreTakenInTheirOrderAndEverybodyIsToldOnce) {
  Room r;
  r.h.send(r.b, message(kKindHold, keys_of({Value("taken")})));
  r.h.drain();
  // The number 5 is not text and "taken" belongs to client 3, so "z" and "a" remain, in the order
  // asked for and not sorted. The sender gets the announcement as well.
  r.h.send(r.a, message(kKindHold, keys_of({Value("z"), Value(5), Value("taken"), Value("a")})));
  for (const ConnectionId id : {r.host, r.a, r.b}) {
    const auto got = r.h.take(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].t, kKindHolds);
    EXPECT_EQ(got[0].b, body({{"set", holds_set({{"z", 2}, {"a", 2}})}, {"clear", text_list({})}}));
  }
  EXPECT_EQ(r.h.session.holds.at("taken").holder, 3u);
}

TEST(Holds, KeysHeldByOthersOrRenewedAnnounceNothing) {
  Room r;
  r.h.send(r.a, message(kKindHold, keys_of({Value("k")})));
  r.h.drain();
  r.h.send(r.b, message(kKindHold, keys_of({Value("k")})));
  // Renewing at 20'000 moves the expiry to 50'000, so a hold lasts 30'000 from its latest request.
  // The try by the other member in between neither takes the key nor tells anyone.
  r.h.now = 20'000;
  r.h.send(r.a, message(kKindHold, keys_of({Value("k")})));
  EXPECT_TRUE(r.h.take(r.host).empty());
  EXPECT_EQ(r.h.session.holds.at("k").expires, 50'000u);
  // A hold is still good at its exact expiry and is cleared by the first upkeep after it, at
  // 50'001.
  r.h.tick_at(50'000);
  EXPECT_TRUE(of_kind(r.h.take(r.host), kKindHolds).empty());
  r.h.tick_at(50'001);
  const auto cleared = of_kind(r.h.take(r.host), kKindHolds);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].b, body({{"set", holds_set({})}, {"clear", text_list({"k"})}}));
}

TEST(Holds, AtMostTheFirstTenThousandKeysOfOneHoldAreConsidered) {
  Room r;
  Array keys;
  // One key more than the limit, k0 to k10000. Only the last is dropped; the rest of the request
  // still takes effect.
  for (int i = 0; i < 10'001; ++i) keys.emplace_back("k" + std::to_string(i));
  r.h.send(r.a, message(kKindHold, body({{"keys", Value::array(keys)}})));
  EXPECT_EQ(r.h.session.holds.size(), 10'000u);
  EXPECT_FALSE(r.h.session.holds.contains("k10000"));
}

struct ReleaseCase {
  const char* what;
  Value body;
  std::optional<Value> cleared;  // none: nothing announced
};

TEST(Holds, ReleaseFreesOnlyTheSendersOwnHolds) {
  const ReleaseCase cases[] = {
      {"all", body({{"all", Value(true)}}), text_list({"a", "b"})},
      {"all with keys too", body({{"all", Value(true)}, {"keys", text_list({"a"})}}),
       text_list({"a", "b"})},
      {"all false falls through to keys", body({{"all", Value(false)}, {"keys", text_list({"a"})}}),
       text_list({"a"})},
      {"all as a number falls through to keys",
       body({{"all", Value(1)}, {"keys", text_list({"b"})}}), text_list({"b"})},
      {"another's key and a free key", body({{"keys", text_list({"theirs", "free"})}}),
       std::nullopt},
      {"no keys", body({}), std::nullopt},
      {"not a map", Value("all"), std::nullopt},
  };
  // Each case starts in a new room, as a release changes the holds that the next case would rely
  // on.
  for (const ReleaseCase& c : cases) {
    Room r;
    // Taken as "b" then "a", while releasing all announces "a" then "b": that list is in key
    // order, not in the order of taking. Only a true boolean counts as all; false or 1 leaves the
    // choice to the keys.
    r.h.send(r.a, message(kKindHold, keys_of({Value("b"), Value("a")})));
    r.h.send(r.b, message(kKindHold, keys_of({Value("theirs")})));
    r.h.drain();
    r.h.send(r.a, message(kKindRelease, c.body));
    const auto got = r.h.take(r.b);
    if (!c.cleared) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].b, body({{"set", holds_set({})}, {"clear", *c.cleared}})) << c.what;
    EXPECT_TRUE(r.h.session.holds.contains("theirs")) << c.what;
  }
  Room r;
  r.h.send(r.a, message(kKindRelease, body({{"all", Value(true)}})));
  EXPECT_TRUE(r.h.take(r.b).empty()) << "release of everything without holds";
}

TEST(Locks, OnlyChangesAreAnnouncedAndOnlyTheHostMayLock) {
  Room r;
  r.h.send(r.host, message(kKindLock, keys_of({Value("a")})));
  r.h.drain();
  // The steps share one room and build on each other, so their order matters. It starts with "a"
  // locked.
  struct Step {
    ConnectionId from;
    std::string_view kind;
    Value keys;
    std::optional<Value> announced;
  };
  const Step steps[] = {
      {r.host, kKindLock, keys_of({Value("a")}), std::nullopt},
      {r.host, kKindLock, keys_of({Value("a"), Value(5), Value("b")}),
       body({{"add", text_list({"b"})}, {"del", text_list({})}})},
      {r.a, kKindLock, keys_of({Value("c")}), std::nullopt},
      {r.a, kKindUnlock, keys_of({Value("a")}), std::nullopt},
      {r.host, kKindUnlock, keys_of({Value("c"), Value("b"), Value("a")}),
       body({{"add", text_list({})}, {"del", text_list({"b", "a"})}})},
      {r.host, kKindUnlock, keys_of({Value("a")}), std::nullopt},
  };
  // The member's lock of "c" has no effect, so the host's later unlock of "c", "b" and "a" reports
  // only "b" and "a", in the order asked for.
  for (const Step& step : steps) {
    r.h.send(step.from, message(step.kind, step.keys));
    const auto got = r.h.take(r.b);
    if (!step.announced) {
      EXPECT_TRUE(got.empty()) << step.kind;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << step.kind;
    EXPECT_EQ(got[0].t, kKindLocks);
    EXPECT_EQ(got[0].b, *step.announced);
  }
  EXPECT_TRUE(r.h.session.locks.empty());
}

TEST(Locks, AtMostTheFirstHundredThousandKeysOfOneLockAreConsidered) {
  Room r;
  Array keys;
  // The limit for locks is ten times that for holds, and again only the key beyond it, k100000, is
  // left out.
  for (int i = 0; i < 100'001; ++i) keys.emplace_back("k" + std::to_string(i));
  r.h.send(r.host, message(kKindLock, body({{"keys", Value::array(keys)}})));
  EXPECT_EQ(r.h.session.locks.size(), 100'000u);
  EXPECT_FALSE(r.h.session.locks.contains("k100000"));
}

}  // namespace
}  // namespace live::testing
