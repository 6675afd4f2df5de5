// The executor between transports and the engine: frames opened and sealed per connection,
// failures that drop a connection, and actions carried out in order.

#include <gtest/gtest.h>

#include "session_harness.h"

namespace live::testing {
namespace {

// A joiner admitted through an invite with the host page connected; gives its connection.
ConnectionId keyed_member(SessionHarness& h, ConnectionId host) {
  // The approval names c 2 outright, so this fits a fresh harness in which the joiner holds that
  // number. The two takes at the end empty both queues, leaving later checks with just what the
  // test itself causes.
  const ConnectionId id = h.join(h.invite(host));
  h.send(host, message(kKindApprove, body({{"c", Value(2)}})));
  h.take(id);
  h.take(host);
  return id;
}

TEST(ActionExecutor, AReplayedFrameDropsTheConnectionAndTheEngineSeesItGo) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const ConnectionId id = keyed_member(h, host);
  Bytes frame = encode_envelope(message(kKindPing));
  // Sealed by hand so that the very same bytes can be sent twice. The first copy uses up its
  // counter on the receiving side, so the second is refused as "order".
  auto sealed = seal_frame(*h.peer(id).keys, FrameKind::data, frame);
  ASSERT_TRUE(sealed);
  h.send_raw(id, *sealed);
  EXPECT_EQ(h.kinds(id), std::vector<std::string>{"pong"});
  h.send_raw(id, *sealed);
  EXPECT_EQ(h.closed(id), std::string("order"));
  EXPECT_FALSE(h.executor.knows(id));
  EXPECT_EQ(h.take(host).at(0).b, body({{"c", Value(2)}, {"state", Value("gone")}}));
}

TEST(ActionExecutor, BytesThatAreNoEnvelopeDropAPlainConnection) {
  // 0xc1 is a reserved byte in MessagePack; the second case is a valid ping with one byte too
  // many. Without keys on the connection, the bytes are read as an envelope directly.
  const std::pair<Bytes, std::string_view> cases[] = {
      {Bytes{0xc1}, "bad frame: "},
      {[] {
         Bytes b = encode_envelope(message(kKindPing));
         b.push_back(0);
         return b;
       }(),
       kTrailingBytesError},
  };
  for (const auto& [bytes, reason] : cases) {
    SessionHarness h;
    const ConnectionId id = h.open();
    h.send_raw(id, bytes);
    const auto closed = h.closed(id);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->starts_with(reason)) << *closed;
    EXPECT_FALSE(h.session.connections.contains(id));
  }
}

TEST(ActionExecutor, ActionsForUnknownConnectionsAndKeysForTheLocalPageAreDiscarded) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  // 77 was never opened. The host page gets its ping unsealed, and neither the keys nor the rekey
  // leaves a trace.
  h.executor.execute({actions::InstallKeys{FrameKeys{}, host},
                      actions::Send{message(kKindPing), host},
                      actions::Send{message(kKindPing), 77}, actions::Rekey{host}});
  EXPECT_FALSE(h.executor.keyed(host));
  EXPECT_EQ(h.kinds(host), std::vector<std::string>{"ping"});
}

TEST(ActionExecutor, ASendBeforeACloseArrivesAndOneAfterItIsDropped) {
  SessionHarness h;
  const ConnectionId id = h.open();
  h.executor.execute({actions::Send{message("first"), id}, actions::Close{"bye", id},
                      actions::Send{message("late"), id}});
  EXPECT_EQ(h.kinds(id), std::vector<std::string>{"first"});
  EXPECT_EQ(h.peer(id).closed, std::string("bye"));
}

TEST(ActionExecutor, ARekeyMovesBothSidesOnAndTheSessionGoesOn) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const ConnectionId id = keyed_member(h, host);
  // The rekey comes first, so the message after it is sealed under the new key, and the peer must
  // follow the marker to read it.
  h.executor.execute({actions::Rekey{id}, actions::Send{new_envelope(kKindRekey), id}});
  EXPECT_EQ(h.kinds(id), std::vector<std::string>{"rekey"});
  EXPECT_EQ(h.peer(id).keys->recv.generation, 1u);
  Envelope ping = message(kKindPing);
  // The pong carries the ping's n back, which shows that traffic works in both directions after
  // the rekey.
  ping.n = 3;
  h.send(id, ping);
  const auto pong = h.take(id);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].n, 3u);
}

}  // namespace
}  // namespace live::testing
