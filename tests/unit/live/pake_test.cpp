/*
 * Runs both sides of the password exchange in one process, from the first SPAKE2 message to
 * confirmed keys and a sealed frame. The Spake2 tests draw from deterministic streams, one of them
 * to match published bytes; the Pake tests draw from os_entropy, so they compare the two sides
 * with each other instead. The order is fixed: the joiner's message, the host's reply, the
 * joiner's finish, then a confirmation from each side. The refusal tests change one part of an
 * otherwise good message or confirmation.
 */
#include "live/session/pake.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "live/session/frames.h"
#include "live/session/protocol_texts.h"
#include "live/session/spake2.h"
#include "live_test_support.h"

namespace live {
namespace {

using testing::from_hex;
using testing::text;
using testing::to_hex;

// The exchange published in python-spake2's own compatibility test (password "password", empty
// identities, its deterministic byte streams "A" and "B").
TEST(Spake2, ReproducesThePublishedExchange) {
  // Each side needs a stream of its own: with a shared one, the second side would draw bytes
  // further along and its message would no longer match the published one.
  testing::PrgEntropy entropy_a("A");
  testing::PrgEntropy entropy_b("B");
  const Bytes password = text("password");
  Spake2 a = Spake2::start(PakeSide::joiner, password, {}, {}, entropy_a);
  Spake2 b = Spake2::start(PakeSide::host, password, {}, {}, entropy_b);
  EXPECT_EQ(to_hex(a.message()),
            "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(to_hex(b.message()),
            "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  // Each side finishes with the other's message. The joiner's begins with 41 and the host's with
  // 42, the byte that tells the sides apart.
  const auto key_a = a.finish(b.message());
  const auto key_b = b.finish(a.message());
  ASSERT_TRUE(key_a && key_b);
  EXPECT_EQ(to_hex(key_a->view()),
            "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d");
  EXPECT_EQ(*key_a, *key_b);
}

TEST(Spake2, FinishesOnlyOnce) {
  testing::PrgEntropy entropy_a("A");
  testing::PrgEntropy entropy_b("B");
  Spake2 a = Spake2::start(PakeSide::joiner, text("pw"), {}, {}, entropy_a);
  Spake2 b = Spake2::start(PakeSide::host, text("pw"), {}, {}, entropy_b);
  // The first finish has to succeed, so that the refusal of the same message afterwards can only
  // come from the repeated call.
  ASSERT_TRUE(a.finish(b.message()));
  EXPECT_FALSE(a.finish(b.message()));
}

TEST(Spake2, RefusesItsOwnElementReflected) {
  testing::PrgEntropy entropy("A");
  Spake2 a = Spake2::start(PakeSide::joiner, text("pw"), {}, {}, entropy);
  Bytes reflected(a.message().begin(), a.message().end());
  // Relabels the joiner's own message as the host's. Without this the side byte alone would be
  // reason enough to refuse it, and the reflected element would go untested.
  reflected[0] = kPakeSideB;
  EXPECT_FALSE(a.finish(reflected));
}

TEST(PakeIdentities, PrefixThenContext) {
  // `a` belongs to the joiner and `b` to the host. The context follows the prefix directly, with
  // no separator added between them.
  const PakeIdentities ids = pake_identities("lan:7K");
  EXPECT_EQ(ids.a, text(std::string(kProtocolTexts.joiner_identity_prefix) + "lan:7K"));
  EXPECT_EQ(ids.b, text(std::string(kProtocolTexts.host_identity_prefix) + "lan:7K"));
}

// Runs a whole exchange: the joiner's first message, the host's reply, the joiner's
// confirmation checked by the host.
struct Exchange {
  // Both states are filled even when the secrets differ, because the exchange itself cannot notice
  // a mismatch; only the two optionals below show it.
  PakeState host_state;
  PakeState joiner_state;
  std::optional<PakeConfirmed> host;    // nothing: the host refused the joiner's confirmation
  std::optional<PakeConfirmed> joiner;  // nothing: the joiner refused the host's confirmation
};

Exchange run_exchange(std::string_view host_secret, std::string_view joiner_secret,
                      std::string_view host_context, std::string_view joiner_context) {
  // The joiner has to come first, since the host's reply is computed from its message.
  JoinerPake joiner(text(joiner_secret), joiner_context, os_entropy());
  auto host_state =
      host_pake_reply(text(host_secret), host_context, joiner.message(), os_entropy());
  EXPECT_TRUE(host_state);
  auto joiner_state = joiner.finish(host_state->host_message);
  EXPECT_TRUE(joiner_state);
  Exchange out{*host_state, *joiner_state, std::nullopt, std::nullopt};
  // Computed from the joiner's state but checked against the host's, so it passes only if both
  // sides reached the same result.
  const Key32 joiner_confirmation = key_confirmation(*joiner_state, PakeSide::joiner);
  out.host = confirm_peer(*host_state, PakeSide::host, joiner_confirmation.view());
  // Made even if the host has just refused the joiner, so that a mismatch can be seen on both
  // sides in one run.
  const Key32 host_confirmation = key_confirmation(*host_state, PakeSide::host);
  out.joiner = confirm_peer(*joiner_state, PakeSide::joiner, host_confirmation.view());
  return out;
}

TEST(Pake, BothSidesDeriveTheSameKeys) {
  const Exchange x = run_exchange("Q7R2M", "Q7R2M", "lan:4H", "lan:4H");
  ASSERT_TRUE(x.host && x.joiner);
  EXPECT_EQ(x.host_state.shared_key, x.joiner_state.shared_key);
  EXPECT_EQ(x.host_state.joiner_message, x.joiner_state.joiner_message);
  EXPECT_EQ(x.host_state.host_message, x.joiner_state.host_message);
  // What confirm_peer returns carries the side's own confirmation, the one to send to the peer,
  // and not the one it has just checked.
  EXPECT_EQ(x.host->confirmation, key_confirmation(x.host_state, PakeSide::host));
  // The two confirmations have to differ, or a side could be answered with an echo of its own.
  EXPECT_FALSE(x.host->confirmation == x.joiner->confirmation);

  const FrameKeys& host = x.host->frame_keys;
  const FrameKeys& joiner = x.joiner->frame_keys;
  EXPECT_TRUE(host.host);
  EXPECT_FALSE(joiner.host);
  EXPECT_EQ(host.resume, joiner.resume);
  // The keys are crossed: what the host sends with, the joiner receives with, and the other way
  // round. The two directions must not share a key.
  EXPECT_EQ(host.send.key, joiner.recv.key);
  EXPECT_EQ(host.recv.key, joiner.send.key);
  EXPECT_FALSE(host.send.key == host.recv.key);
  EXPECT_EQ(host.send.direction, kHostDirection);
  EXPECT_EQ(host.recv.direction, kJoinerDirection);
  EXPECT_EQ(x.host->ticket, x.joiner->ticket);
  EXPECT_EQ(x.host->audience, x.joiner->audience);

  // The audience has a fixed length and uses only letters, digits, '-' and '_', which can stand in
  // a URL without escaping.
  ASSERT_EQ(x.host->audience.size(), kAudienceLength);
  for (char c : x.host->audience)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;

  // Frames sealed by one side open on the other.
  FrameKeys host_keys = host;
  // Copies, because `host` and `joiner` refer to const keys inside the Exchange.
  FrameKeys joiner_keys = joiner;
  const auto frame = seal_frame(joiner_keys, FrameKind::data, text("hello"));
  ASSERT_TRUE(frame);
  const auto opened = open_frame(host_keys, *frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, text("hello"));
}

TEST(Pake, EveryHandshakeDerivesFreshKeys) {
  // Both runs get identical secrets and contexts, so the fresh random draws are the only thing
  // that can make the keys and audiences differ.
  const Exchange first = run_exchange("Q7R2M", "Q7R2M", "lan:4H", "lan:4H");
  const Exchange second = run_exchange("Q7R2M", "Q7R2M", "lan:4H", "lan:4H");
  ASSERT_TRUE(first.host && second.host);
  EXPECT_FALSE(first.host_state.shared_key == second.host_state.shared_key);
  EXPECT_NE(first.host->audience, second.host->audience);
}

TEST(Pake, AMismatchFailsConfirmationOnBothSides) {
  struct Case {
    std::string_view name;
    std::string_view host_secret, joiner_secret, host_context, joiner_context;
  };
  // Each row changes a single input, the last character of the secret or of the context, so either
  // one alone has to be enough to fail.
  const Case cases[] = {
      {"wrong code", "Q7R2M", "Q7R2N", "lan:4H", "lan:4H"},
      {"other key's context", "Q7R2M", "Q7R2M", "lan:4H", "lan:4J"},
  };
  for (const auto& c : cases) {
    const Exchange x =
        run_exchange(c.host_secret, c.joiner_secret, c.host_context, c.joiner_context);
    EXPECT_FALSE(x.host) << c.name;
    EXPECT_FALSE(x.joiner) << c.name;
  }
}

TEST(Pake, ConfirmationOfAnyOtherShapeIsWrong) {
  JoinerPake joiner(text("Q7R2M"), "lan:4H", os_entropy());
  const Bytes first_message(joiner.message().begin(), joiner.message().end());
  auto state = host_pake_reply(text("Q7R2M"), "lan:4H", first_message, os_entropy());
  ASSERT_TRUE(state);
  // The host's state is enough to compute what the joiner would send, so the joiner never has to
  // finish here.
  const Key32 right = key_confirmation(*state, PakeSide::joiner);
  Bytes longer(right.view().begin(), right.view().end());
  longer.push_back(0);
  const Bytes shorter(right.view().begin(), right.view().end() - 1);
  const Key32 host_own = key_confirmation(*state, PakeSide::host);
  // In order: a handshake message, the right bytes plus one, the right bytes less one, nothing,
  // and the host's own confirmation, which has the right length but belongs to the wrong side.
  const Bytes candidates[] = {first_message, longer, shorter, Bytes{},
                              Bytes(host_own.view().begin(), host_own.view().end())};
  for (const auto& candidate : candidates)
    EXPECT_FALSE(confirm_peer(*state, PakeSide::host, candidate)) << candidate.size();
  // The right confirmation still passes after the refusals, which shows that the candidates were
  // at fault and not the state.
  EXPECT_TRUE(confirm_peer(*state, PakeSide::host, right.view()));
}

TEST(Pake, HostRefusesMalformedAndSmallOrderElements) {
  const std::string_view elements[] = {
      // small order: the identity, order 2, 4 and 8
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      // non-canonical encoding of y = 0
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // not on the curve
      "0200000000000000000000000000000000000000000000000000000000000000",
      // a valid element plus a point of order 2: outside the prime-order subgroup
      "7e369f208c36307128e674f36acb1d1695a67b403a123fdc02db2530c8e0d506",
  };
  for (const auto& element : elements) {
    // The side byte is the one the host expects, so only the element behind it can cause the
    // refusal. The braces make a message of one byte, not one of that many bytes.
    Bytes message{kPakeSideA};
    const Bytes point = from_hex(element);
    message.insert(message.end(), point.begin(), point.end());
    const auto reply = host_pake_reply(text("Q7R2M"), "lan:4H", message, os_entropy());
    // The error may be read only once the reply is known to have failed.
    ASSERT_FALSE(reply) << element;
    EXPECT_EQ(reply.error(), PakeError::bad_handshake);
  }
}

TEST(Pake, HostRefusesMessagesOfTheWrongShape) {
  JoinerPake joiner(text("Q7R2M"), "lan:4H", os_entropy());
  // The variants below are made from this valid message, with one change each: the side byte, one
  // byte more, one byte less, or no side byte at all.
  const Bytes good(joiner.message().begin(), joiner.message().end());
  Bytes from_side_b = good;
  from_side_b[0] = kPakeSideB;
  Bytes longer = good;
  longer.push_back(0);
  const Bytes shorter(good.begin(), good.end() - 1);
  const Bytes element_only(good.begin() + 1, good.end());
  for (const Bytes& message : {from_side_b, longer, shorter, element_only, Bytes{}}) {
    EXPECT_FALSE(host_pake_reply(text("Q7R2M"), "lan:4H", message, os_entropy()))
        << to_hex(message);
  }
  // The untouched message is accepted, so the refusals above come from the changes and not from
  // the secret or the context.
  EXPECT_TRUE(host_pake_reply(text("Q7R2M"), "lan:4H", good, os_entropy()));
}

}  // namespace
}  // namespace live
