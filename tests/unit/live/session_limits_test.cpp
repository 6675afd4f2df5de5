// The ceilings on what peers may make the host keep, each tried just under, at and just over its
// value: below and at the ceiling the message does what it always does, past it the peer gets the
// nearest refusal (or is removed as a flooder) and the session goes on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "live/msg/value_size.h"
#include "live/session/edits.h"
#include "session_members.h"

namespace live::testing {
namespace {

Value keys_named(const std::string& prefix, std::size_t from, std::size_t count) {
  Array keys;
  keys.reserve(count);
  for (std::size_t i = from; i < from + count; ++i) keys.emplace_back(prefix + std::to_string(i));
  return body({{"keys", Value::array(std::move(keys))}});
}

// A bin whose value holds exactly `held` bytes.
Value bin_holding(std::size_t held) {
  return Value(Bytes(held - sizeof(Value), 0x5a));
}

// Each case gives whether the session took what was asked, for an amount of the ceiling + delta.
struct CapCase {
  const char* what;
  std::function<bool(std::ptrdiff_t delta)> taken;
};

// A message longer than any that is read: refused before decoding.
bool frame_taken(std::ptrdiff_t delta) {
  static const std::unique_ptr<std::uint8_t, decltype(&std::free)> zeros(
      static_cast<std::uint8_t*>(std::calloc(kMaxInboundFrameBytes + 1, 1)), &std::free);
  SessionHarness h{members_config()};
  const ConnectionId id = h.open(kViaLocal, true);
  h.send_raw(id, ByteView(zeros.get(), kMaxInboundFrameBytes + delta));
  // Zeros are no envelope: what matters is whether the decoder was reached at all.
  const auto reason = h.closed(id);
  EXPECT_TRUE(reason.has_value());
  return reason != std::string(kTooLargeError);
}

// Keys asked for in two "hold"s (each within what one "hold" considers).
bool holds_taken(std::ptrdiff_t delta) {
  Room r;
  const std::size_t asked = kMaxHoldsPerClient + delta;
  r.h.send(r.a, message(kKindHold, keys_named("k", 0, asked / 2)));
  r.h.send(r.a, message(kKindHold, keys_named("k", asked / 2, asked - asked / 2)));
  return r.h.session.holds.size() == asked;
}

// Key text held by one client, in two keys.
bool held_key_bytes_taken(std::ptrdiff_t delta) {
  Room r;
  const std::size_t total = kMaxHeldKeyBytesPerClient + delta;
  r.h.send(r.a,
           message(kKindHold,
                   body({{"keys", Value::array({Value(std::string(total / 2, 'a')),
                                                Value(std::string(total - total / 2, 'b'))})}})));
  return r.h.session.holds.size() == 2;
}

// "hold" messages at one instant: a burst of them is taken, the rest dropped.
bool hold_messages_taken(std::ptrdiff_t delta) {
  Room r;
  const auto count = static_cast<std::size_t>(kHoldBurst) + delta;
  for (std::size_t i = 0; i < count; ++i) r.h.send(r.a, message(kKindHold, keys_named("k", i, 1)));
  return r.h.session.holds.contains("k" + std::to_string(count - 1));
}

// A presence value of that size reaches the others.
bool presence_size_taken(std::ptrdiff_t delta) {
  Room r;
  r.h.send(r.a, message(kKindPresence, bin_holding(kMaxPresenceBytes + delta)));
  r.h.tick_at(16);
  return !of_kind(r.h.take(r.b), kKindPresence).empty();
}

// Presence changes sent out at one instant (each in a batch of its own): the last one goes out
// only while the allowance lasts.
bool presence_changes_taken(std::ptrdiff_t delta) {
  Room r;
  r.h.now = 16;
  const auto count = static_cast<std::size_t>(kPresenceBurst) + delta;
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    r.h.send(r.a, message(kKindPresence, Value(i)));
    r.h.session.last_presence_at = 0;  // a batch is due at once, with no time to refill
    r.h.tick();
    delivered += of_kind(r.h.take(r.b), kKindPresence).size();
  }
  return delivered == count;
}

// Edits waiting for their turn, past the burst that is taken at once: two more whose held bytes
// add up to the amount. The client stays unless they pass the ceiling.
bool pending_edits_taken(std::ptrdiff_t delta) {
  Room r;
  std::uint64_t n = 0;
  for (; n < 100; ++n) r.h.send(r.a, edit(n + 1));  // the burst, taken at once
  r.h.drain();
  const auto heavy = [&n](std::size_t held) {
    Envelope e = edit(++n);
    // Make the edit's pending bytes exactly `held`: its body's ops carries the rest.
    const std::size_t bare = pending_edit_bytes(e) - held_bytes(*map_get(e.b, "ops"));
    for (auto& [key, value] : *e.b.as_map())
      if (key.as_str() == "ops") value = bin_holding(held - bare);
    return e;
  };
  const std::size_t total = kMaxPendingEditBytes + delta;
  r.h.send(r.a, heavy(total / 2));
  r.h.send(r.a, heavy(total - total / 2));
  EXPECT_EQ(r.h.session.clients.at(2).edits.size(), r.h.closed(r.a) ? 0u : 2u);
  return !r.h.closed(r.a).has_value();
}

// Two commits whose held bytes add up to the amount are both kept in the log.
bool log_bytes_taken(std::ptrdiff_t delta) {
  SessionHarness h;
  const auto entry = [](std::uint64_t q, std::size_t held) {
    LogEntry e{"", Value(), Value::array(), q, q, 1};
    e.ops = bin_holding(held - (log_entry_bytes(e) - held_bytes(e.ops)));
    return e;
  };
  const std::size_t total = kMaxLogBytes + delta;
  append_to_log(h.session, entry(1, total / 2));
  append_to_log(h.session, entry(2, total - total / 2));
  EXPECT_EQ(h.session.log_bytes, h.session.log.size() == 2 ? total : total - total / 2);
  return h.session.log.size() == 2;
}

// An edit that creates a key when the key tables are that close to their ceiling.
bool key_tables_taken(std::ptrdiff_t delta) {
  Room r;
  const std::string key = "fresh";
  const std::size_t growth = 2 * key_entry_bytes(key.size());  // its revision and its whole write
  r.h.session.key_table_bytes = kMaxKeyTableBytes - growth + delta;
  r.h.send(r.a, edit(1, touched({{key, "c"}})));
  const auto got = r.h.take(r.a);
  if (const Envelope* refusal = find_kind(got, kKindRefuse)) {
    EXPECT_EQ(str_of(refusal->b, "reason"), kRefuseInvalid);
    return false;
  }
  EXPECT_EQ(r.h.session.key_table_bytes, kMaxKeyTableBytes + delta);
  return r.h.session.seq == 1;
}

TEST(Limits, EachCeilingTakesUpToItsValueAndRefusesPastIt) {
  const CapCase cases[] = {
      {"inbound message bytes", frame_taken},
      {"holds of one client", holds_taken},
      {"held key bytes of one client", held_key_bytes_taken},
      {"hold messages at once", hold_messages_taken},
      {"presence value bytes", presence_size_taken},
      {"presence changes at once", presence_changes_taken},
      {"pending edit bytes of one client", pending_edits_taken},
      {"log bytes", log_bytes_taken},
      {"key table bytes", key_tables_taken},
  };
  for (const CapCase& c : cases) {
    EXPECT_TRUE(c.taken(-1)) << c.what << ", just under";
    EXPECT_TRUE(c.taken(0)) << c.what << ", at";
    EXPECT_FALSE(c.taken(1)) << c.what << ", just over";
  }
}

// Whatever a ceiling refused, the others carry on: A's flood leaves the session running for B.
TEST(Limits, APeerRemovedForItsPendingBytesLeavesTheSessionRunning) {
  Room r;
  for (std::uint64_t n = 1; n <= 100; ++n) r.h.send(r.a, edit(n));
  r.h.drain();
  for (std::uint64_t n = 101; n <= 102; ++n) {
    Envelope e = edit(n);
    for (auto& [key, value] : *e.b.as_map())
      if (key.as_str() == "ops") value = bin_holding(kMaxPendingEditBytes / 2 + 1);
    r.h.send(r.a, e);
  }
  EXPECT_EQ(r.h.closed(r.a), std::string(kCloseRemoved));
  const auto to_b = r.h.take(r.b);
  ASSERT_NE(find_kind(to_b, kKindPeer), nullptr);
  EXPECT_EQ(find_kind(to_b, kKindPeer)->b, body({{"c", Value(2)}, {"state", Value("removed")}}));
  r.h.send(r.b, edit(1));
  EXPECT_EQ(commit_qs(r.h.take(r.b)), std::vector<std::uint64_t>{101});
}

}  // namespace
}  // namespace live::testing
