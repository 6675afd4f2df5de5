// Joining through the gate: the key exchange against invites, relay, rejoin and assistant keys,
// wrong tries, one-time use and expiry, all through the executor and a joiner on the wire.

#include <gtest/gtest.h>

#include "session_harness.h"

namespace live::testing {
namespace {

// Runs whole sessions through the harness to pin down how the key exchange admits, refuses and
// counts. Each test opens a host page, has it issue an invite or register a key, then lets
// connections run the two-round "pake" exchange and checks close reasons, the host's notices or
// the session's key table. Tests that need something to happen between the rounds build the
// joiner's messages by hand, because the harness's handshake runs both rounds in one call.
// Messages wait in a queue per peer until taken, so the host's queue is emptied before a step
// whose notices are counted.
std::string kid_of(std::string_view code) {
  return parse_code(code)->kid;
}

// The same code with its last secret symbol changed.
std::string wrong_code(std::string_view code) {
  std::string wrong(code);
  const auto at = kCodeAlphabet.find(wrong.back());
  // The kid is untouched, so the try reaches the right key and fails on the secret instead of
  // being refused as unknown. The modulo turns the alphabet's last symbol into its first, which
  // keeps the result a well-formed code.
  wrong.back() = kCodeAlphabet[(at + 1) % kCodeAlphabet.size()];
  return wrong;
}

TEST(SealedJoin, ACodeLetsAJoinerInAndEverythingAfterTheExchangeIsSealed) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const std::string code = h.invite(host);
  ASSERT_EQ(code.size(), 8u);

  const ConnectionId joiner = h.open();
  ASSERT_EQ(h.join_with_code(joiner, code), std::nullopt);
  EXPECT_TRUE(h.executor.keyed(joiner));
  EXPECT_EQ(h.last_audience().size(), kAudienceLength);
  EXPECT_EQ(h.last_audience().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  h.send(joiner, message(kKindHello, hello_body({{"name", Value("Ada")}})));
  // On the wire the answer is a sealed frame, not an envelope.
  ASSERT_FALSE(h.peer(joiner).queue.empty());
  // This is a reference into the queue, read without take, because take would open the frame with
  // the joiner's keys. It has to be decoded before kinds pops the item below. The exchange's own
  // replies were already taken, so the front item is the answer to the hello.
  const Bytes& raw = std::get<outbound::Data>(h.peer(joiner).queue.front()).bytes;
  EXPECT_FALSE(decode_envelope(raw).has_value());
  EXPECT_EQ(h.kinds(joiner), std::vector<std::string>{"waiting"});

  const auto to_host = h.take(host);
  const Envelope* join = find_kind(to_host, kKindJoin);
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(body_keys(join->b), (std::vector<std::string>{"c", "name", "device", "via", "kid",
                                                          "proof", "assertion", "picture", "aud"}));
  EXPECT_EQ(str_of(join->b, "name"), "Ada");
  EXPECT_EQ(str_of(join->b, "via"), "lan");
  EXPECT_EQ(str_of(join->b, "kid"), kid_of(code));
  EXPECT_EQ(str_of(join->b, "aud"), h.last_audience());

  // The host approves by echoing the "c" it was given in the join message; until then the joiner
  // has been told only that it is waiting.
  h.send(host, message(kKindApprove, body({{"c", *map_get(join->b, "c")}})));
  const auto welcomed = h.take(joiner);
  ASSERT_EQ(welcomed.size(), 1u);
  EXPECT_EQ(welcomed[0].t, kKindWelcome);
  EXPECT_EQ(welcomed[0].s, h.session.id);

  Envelope ping = message(kKindPing);
  // The pong has to carry the same number back, which also shows that sealed frames work in both
  // directions after the welcome.
  ping.n = 7;
  h.send(joiner, ping);
  const auto pong = h.take(joiner);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].t, kKindPong);
  EXPECT_EQ(pong[0].n, 7u);
  // A keyed client has a rejoin key under its id.
  EXPECT_TRUE(h.session.keys.contains("h:2"));
}

// The invite is one-time with a lifetime of 120 s, so that the replacement can be checked for
// inheriting both settings.
TEST(Handshake, TheThirdWrongTryBurnsTheInviteAndAFreshOneReplacesIt) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const std::string code = h.invite(host, /*one_time=*/true, 120'000);
  const std::string old_kid = kid_of(code);

  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Every try comes from a new connection, since a wrong one closes its connection. The count
    // therefore has to live with the key and not with the connection.
    const ConnectionId joiner = h.open();
    EXPECT_EQ(h.join_with_code(joiner, wrong_code(code)), std::string(kWrongCode)) << attempt;
    EXPECT_FALSE(h.session.connections.contains(joiner));
    // The first two wrong tries must be silent for the host. The third is left out here because
    // take would swallow the notices that are checked after the loop.
    if (attempt < 3) {
      EXPECT_TRUE(h.take(host).empty());
    }
  }
  const auto notices = h.take(host);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].t, kKindCodeGone);
  EXPECT_EQ(notices[0].b, body({{"kid", Value(old_kid)}, {"reason", Value("wrong-tries")}}));
  EXPECT_EQ(notices[1].t, kKindCode);
  EXPECT_EQ(body_keys(notices[1].b),
            (std::vector<std::string>{"code", "tag", "expires", "one_time", "reason", "replaces"}));
  EXPECT_EQ(str_of(notices[1].b, "reason"), "wrong-tries");
  EXPECT_EQ(str_of(notices[1].b, "replaces"), old_kid);
  // The clock still stands at 0, so the expiry equals the lifetime: 0 + 120'000.
  EXPECT_EQ(map_get_u64(notices[1].b, "expires"), 120'000u);
  EXPECT_EQ(map_get(notices[1].b, "one_time")->as_bool(), true);
  const std::string fresh = str_of(notices[1].b, "code");
  EXPECT_EQ(str_of(notices[1].b, "tag"), kid_of(fresh));

  // The burnt code is now refused as unknown, not as wrong, because its kid no longer names a key.
  EXPECT_EQ(h.join_with_code(h.open(), code), std::string(kCloseUnknownCode));
  EXPECT_EQ(h.join_with_code(h.open(), fresh), std::nullopt);
}

// The tries run wrong, wrong, right, wrong, wrong. Without the reset the fourth would be the third
// wrong one in total and would burn the invite.
TEST(Handshake, ASuccessBetweenWrongTriesStartsTheCountAgain) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const std::string code = h.invite(host);
  EXPECT_EQ(h.join_with_code(h.open(), wrong_code(code)), std::string(kWrongCode));
  EXPECT_EQ(h.join_with_code(h.open(), wrong_code(code)), std::string(kWrongCode));
  EXPECT_EQ(h.join_with_code(h.open(), code), std::nullopt);
  EXPECT_EQ(h.join_with_code(h.open(), wrong_code(code)), std::string(kWrongCode));
  EXPECT_EQ(h.join_with_code(h.open(), wrong_code(code)), std::string(kWrongCode));
  // Read before the next success, which would start the count again. Two is the highest count an
  // invite can show, as the third wrong try removes it.
  EXPECT_EQ(h.session.keys.at(kid_of(code)).tries, 2u);
  EXPECT_EQ(h.join_with_code(h.open(), code), std::nullopt);
}

TEST(Handshake, AOneTimeInviteIsUsedUpByItsFirstJoiner) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const std::string code = h.invite(host, /*one_time=*/true);
  EXPECT_EQ(h.join_with_code(h.open(), code), std::nullopt);
  // No hello was sent, so there is no join message among the notices. The single notice also shows
  // that a used invite, unlike a burnt one, gets no replacement.
  const auto notices = h.take(host);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].t, kKindCodeGone);
  EXPECT_EQ(notices[0].b, body({{"kid", Value(kid_of(code))}, {"reason", Value("used")}}));
  EXPECT_EQ(h.join_with_code(h.open(), code), std::string(kCloseUnknownCode));
}

// Both joiners finish the first round before either confirms, so answering a first message must
// not use up the invite. Only a good confirmation does.
TEST(Handshake, TwoJoinersRacingOnAOneTimeInviteAdmitOnlyTheFirstToConfirm) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const auto parsed = *parse_code(h.invite(host, /*one_time=*/true));
  const std::string context = std::string(kInviteContextPrefix) + parsed.kid;
  PrgEntropy entropy("racers");
  const ConnectionId first = h.open();
  const ConnectionId second = h.open();
  JoinerPake a(text(parsed.secret), context, entropy);
  JoinerPake b(text(parsed.secret), context, entropy);
  h.send(first,
         message(kKindPake, body({{"kid", Value(parsed.kid)}, {"m", Value::bin(a.message())}})));
  h.send(second,
         message(kKindPake, body({{"kid", Value(parsed.kid)}, {"m", Value::bin(b.message())}})));
  auto state_a = a.finish(*map_get(h.take(first).at(0).b, "m")->as_bin());
  auto state_b = b.finish(*map_get(h.take(second).at(0).b, "m")->as_bin());
  ASSERT_TRUE(state_a && state_b);

  h.send(first,
         message(kKindPake,
                 body({{"m", Value::bin(key_confirmation(*state_a, PakeSide::joiner).view())}})));
  EXPECT_EQ(h.kinds(first), std::vector<std::string>{"pake"});
  // The second confirmation is computed from the right secret too. It is refused only because the
  // first one has used up the key in the meantime.
  h.send(second,
         message(kKindPake,
                 body({{"m", Value::bin(key_confirmation(*state_b, PakeSide::joiner).view())}})));
  // The take must come before the check of closed, since that field is filled in only when the
  // close item is taken from the queue.
  EXPECT_TRUE(h.take(second).empty());
  EXPECT_EQ(h.peer(second).closed, std::string(kCloseUnknownCode));
  EXPECT_FALSE(h.executor.keyed(second));
}

TEST(Handshake, AnInviteIsAcceptedOnlyBeforeItExpires) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const std::string code = h.invite(host, false, 10'000);
  // The invite was made at 0 with a lifetime of 10'000, so 9'999 is the last moment at which it is
  // accepted and 10'000 is already too late.
  h.now = 9'999;
  EXPECT_EQ(h.join_with_code(h.open(), code), std::nullopt);
  h.now = 10'000;
  EXPECT_EQ(h.join_with_code(h.open(), code), std::string(kCloseUnknownCode));
}

TEST(Handshake, AKeyThatExpiresDuringTheExchangeAdmitsNobodyAndCountsNoTry) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const auto parsed = *parse_code(h.invite(host, false, 10'000));
  PrgEntropy entropy("late");
  JoinerPake joiner(text(parsed.secret), std::string(kInviteContextPrefix) + parsed.kid, entropy);
  const ConnectionId id = h.open();
  h.now = 9'000;
  h.send(id, message(kKindPake,
                     body({{"kid", Value(parsed.kid)}, {"m", Value::bin(joiner.message())}})));
  auto state = joiner.finish(*map_get(h.take(id).at(0).b, "m")->as_bin());
  ASSERT_TRUE(state);
  // The first round was answered at 9'000. Expiry is thus checked again when the confirmation
  // arrives, and not only when the kid is looked up.
  h.now = 10'000;
  h.send(id, message(kKindPake,
                     body({{"m", Value::bin(key_confirmation(*state, PakeSide::joiner).view())}})));
  EXPECT_EQ(h.closed(id), std::string(kCloseUnknownCode));
  // The secret was right, so the late confirmation must not count as a guess.
  EXPECT_EQ(h.session.keys.at(parsed.kid).tries, 0u);
}

// First messages that are refused before any secret is tried; none of them counts a wrong try.
struct FirstMessageCase {
  // Printed with a failed check to tell the cases apart.
  const char* what;
  // When false, the kid "ZZ" is sent in place of the invite's own.
  bool known_kid;
  Bytes m;
  std::string_view reason;
};

TEST(Handshake, FirstMessagesAreRefusedByTheirFault) {
  // Each message has one fault only. This one has the full length but the host's side mark; the
  // next has the joiner's mark but is one byte short.
  Bytes side_b(kPakeMessageSize, 0x11);
  side_b[0] = kPakeSideB;
  Bytes short_a(kPakeMessageSize - 1, 0x11);
  short_a[0] = kPakeSideA;
  Bytes identity_a(kPakeMessageSize, 0);
  identity_a[0] = kPakeSideA;
  identity_a[1] = 1;  // the group's neutral element
  const FirstMessageCase cases[] = {
      {"unknown kid", false, Bytes(kPakeMessageSize, kPakeSideA), kCloseUnknownCode},
      {"side B message", true, side_b, kBadHandshake},
      {"32 bytes", true, short_a, kBadHandshake},
      {"no message", true, {}, kBadHandshake},
      {"small-order element", true, identity_a, kBadHandshake},
  };
  // A new session for each case keeps the try count and the connections of one case out of the
  // next.
  for (const auto& c : cases) {
    SessionHarness h;
    const ConnectionId host = h.open_host_page();
    const std::string kid = kid_of(h.invite(host));
    const ConnectionId id = h.open();
    // An empty m is still sent as an empty binary value, so the "no message" case tests the length
    // and not a missing entry.
    h.send(id, message(kKindPake,
                       body({{"kid", Value(c.known_kid ? kid : "ZZ")}, {"m", Value::bin(c.m)}})));
    EXPECT_EQ(h.closed(id), std::string(c.reason)) << c.what;
    EXPECT_FALSE(h.session.connections.contains(id)) << c.what;
    // For the unknown kid this checks that the session's real invite is left alone as well.
    EXPECT_EQ(h.session.keys.at(kid).tries, 0u) << c.what;
  }
}

TEST(Handshake, ARepeatedFirstMessageIsAWrongConfirmation) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const auto parsed = *parse_code(h.invite(host));
  PrgEntropy entropy("repeat");
  JoinerPake joiner(text(parsed.secret), std::string(kInviteContextPrefix) + parsed.kid, entropy);
  const ConnectionId id = h.open();
  const Envelope first =
      message(kKindPake, body({{"kid", Value(parsed.kid)}, {"m", Value::bin(joiner.message())}}));
  h.send(id, first);
  h.take(id);
  // The host already waits for a confirmation on this connection, so the message is judged as one
  // whatever kid it carries. Its m does not match, and that costs a try.
  h.send(id, first);
  EXPECT_EQ(h.closed(id), std::string(kWrongCode));
  EXPECT_EQ(h.session.keys.at(parsed.kid).tries, 1u);
}

TEST(Handshake, AConnectionThatClosesMidExchangeCountsAWrongTry) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const auto parsed = *parse_code(h.invite(host));
  PrgEntropy entropy("leaver");
  for (int i = 1; i <= 3; ++i) {
    JoinerPake joiner(text(parsed.secret), std::string(kInviteContextPrefix) + parsed.kid, entropy);
    const ConnectionId id = h.open();
    h.send(id, message(kKindPake,
                       body({{"kid", Value(parsed.kid)}, {"m", Value::bin(joiner.message())}})));
    // The host has answered but has no confirmation yet. Leaving at this point counts like a wrong
    // one, so the third departure burns the invite although every joiner knew the secret.
    h.disconnect(id);
  }
  EXPECT_FALSE(h.session.keys.contains(parsed.kid));
  // Being first in the queue, this notice also shows that the first two departures told the host
  // nothing.
  EXPECT_EQ(h.take(host).at(0).t, kKindCodeGone);
}

TEST(Handshake, BurntRelayAndRejoinKeysAreNotReplaced) {
  SessionHarness h;
  const ConnectionId host = h.open_host_page();
  const Bytes secret(16, 0x5a);
  h.send(host, message(kKindKey, body({{"kid", Value("relay-1")},
                                       {"secret", Value::bin(secret)},
                                       {"context", Value("relay:room")}})));
  ASSERT_TRUE(h.session.keys.contains("relay-1"));
  // The host gave no lifetime and the clock is at 0, so the expiry is the default itself.
  EXPECT_EQ(h.session.keys.at("relay-1").expires, kRelayTtlDefault);
  const Bytes wrong(16, 0x5b);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(h.handshake(h.open(kViaRelay), "relay-1", wrong, "relay:room"),
              std::string(kWrongCode));
  const auto notices = h.take(host);
  // One notice means that no new code follows, as it would for an invite.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].b, body({{"kid", Value("relay-1")}, {"reason", Value("wrong-tries")}}));

  // A joiner's rejoin key burns without a word to the hosts.
  const std::string code = h.invite(host);
  h.join(code);
  // Client ids are counted apart from connections: this joiner is on connection 5, after the host
  // and three refused relay tries, yet it is client 2.
  h.send(host, message(kKindApprove, body({{"c", Value(2)}})));
  const std::string rejoin = "h:2";
  ASSERT_TRUE(h.session.keys.contains(rejoin));
  // Clears the join message, so that the last check sees only what the burning of the rejoin key
  // causes.
  h.take(host);
  const std::string context = "rejoin:" + h.session.id;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(h.handshake(h.open(), rejoin, wrong, context), std::string(kWrongCode));
  EXPECT_FALSE(h.session.keys.contains(rejoin));
  EXPECT_TRUE(h.take(host).empty());
}

TEST(Handshake, ARejoinKeyLetsAClientComeBackWithoutAnInvite) {
  SessionConfig config = harness_config();
  // The joiner is welcomed without an approval, so its token can be read straight from the first
  // message.
  config.auto_admit = true;
  SessionHarness h(config);
  const ConnectionId host = h.open_host_page();
  const std::string code = h.invite(host, /*one_time=*/true);
  const ConnectionId first = h.join(code);
  // The harness keeps only the latest ticket, so it is copied before another exchange replaces it.
  const Bytes ticket = h.last_ticket();
  const auto welcome = h.take(first);
  const std::string token = str_of(welcome.at(0).b, "token");
  h.disconnect(first);

  const ConnectionId back = h.open();
  // The one-time invite is already used up; the ticket serves as the secret under the client's own
  // kid. The exchange only keys the connection, and the resume entry with the token then ties it
  // to client 2.
  ASSERT_EQ(h.handshake(back, "h:2", ticket, "rejoin:" + h.session.id), std::nullopt);
  h.send(back, message(kKindHello,
                       hello_body({{"resume", body({{"c", Value(2)}, {"token", Value(token)}})}})));
  const auto again = h.take(back);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].t, kKindWelcome);
  // The client keeps the kid of the invite it first came in with.
  EXPECT_EQ(h.session.clients.at(2).kid, kid_of(code));
}

}  // namespace
}  // namespace live::testing
