/*
 * Checks how frames are sealed, opened and rekeyed between a host and a joiner whose FrameKeys
 * come from the same three secrets. Each direction has its own key, counter and generation:
 * sealing uses up a send counter, and opening demands exactly the matching receive counter.
 * raw_seal rebuilds the wire format separately, as a reference and as a way to make frames
 * seal_frame would refuse. same_keys then shows that a refusal left the state alone. In a rekey
 * the host moves its send key first, the marker moves the joiner, and the host's receive key
 * follows with the first new frame.
 */
#include "live/session/frames.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <optional>
#include <string_view>

#include "live/session/hkdf.h"
#include "live/session/protocol_texts.h"
#include "live_test_support.h"

namespace live {
namespace {

using testing::text;

// Fills the key with rising bytes. The three start values below lie far enough apart that the
// 32-byte keys share no byte, so a mix-up cannot go unnoticed.
Key32 key_of(std::uint8_t fill) {
  Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

const Key32 kResume = key_of(0x10);
const Key32 kHostToJoiner = key_of(0x40);
const Key32 kJoinerToHost = key_of(0x70);

// Both calls take the keys in the same order; the two functions decide which becomes send and
// which recv.
struct Pair {
  FrameKeys host = host_frame_keys(kResume, kHostToJoiner, kJoinerToHost);
  FrameKeys joiner = joiner_frame_keys(kResume, kHostToJoiner, kJoinerToHost);
};

bool same_direction(const FrameDirection& a, const FrameDirection& b) {
  return a.key == b.key && a.counter == b.counter && a.direction == b.direction &&
         a.generation == b.generation;
}

// Compares counters, generations and the accepted maximum as well as keys, so "nothing changed" in
// the tests below covers the complete state, not just the secrets.
bool same_keys(const FrameKeys& a, const FrameKeys& b) {
  return a.resume == b.resume && same_direction(a.send, b.send) && same_direction(a.recv, b.recv) &&
         a.max_recv_generation == b.max_recv_generation && a.host == b.host;
}

// Each generation's key is derived from the one before it, so generation 3 takes three derivations
// in a row; 0 returns the key unchanged.
Key32 key_at_generation(Key32 key, int generation) {
  for (int g = 0; g < generation; ++g)
    key = hkdf_sha256(key.view(), text_bytes(kProtocolTexts.ratchet_label));
  return key;
}

// A frame built straight from the wire layout with the cipher, independent of seal_frame: version,
// kind, generation, big-endian counter; nonce = direction, generation, 0, 0, counter; header as
// associated data.
struct RawFrame {
  // The defaults describe the joiner's first, empty data frame, so a test names just the fields
  // that differ. The key is the one of generation 0; raw_seal moves it forward itself.
  const Key32* key = &kJoinerToHost;
  std::uint8_t direction = kJoinerDirection;
  std::uint8_t version = 1;
  std::uint8_t kind = 0;
  std::uint8_t generation = 0;
  std::uint64_t counter = 0;
  Bytes payload;
};

Bytes raw_seal(const RawFrame& f) {
  Bytes frame{f.version, f.kind, f.generation};
  // The remaining bytes start as zero, and the loop then fills 4 to 11 with the counter, so the
  // nonce uses all 12 bytes.
  std::uint8_t nonce[12] = {f.direction, f.generation, 0, 0};
  // Most significant byte first: i = 7 goes to nonce[4] and i = 0 to nonce[11], while the same
  // bytes complete the 11-byte header.
  for (int i = 7; i >= 0; --i) {
    const auto byte = static_cast<std::uint8_t>(f.counter >> (8 * i));
    frame.push_back(byte);
    nonce[4 + (7 - i)] = byte;
  }
  const Key32 key = key_at_generation(*f.key, f.generation);
  // Must come before the call, which takes pointers into the buffer. The header stays in place as
  // associated data while ciphertext and tag are written behind it; an empty payload gives 11 + 16
  // = 27 bytes.
  frame.resize(kFrameHeaderSize + f.payload.size() + kFrameTagSize);
  crypto_aead_chacha20poly1305_ietf_encrypt(frame.data() + kFrameHeaderSize, nullptr,
                                            f.payload.data(), f.payload.size(), frame.data(),
                                            kFrameHeaderSize, nullptr, nonce, key.data());
  return frame;
}

TEST(FrameKeys, HandshakeBlocksMirrorEachOther) {
  const Pair pair;
  EXPECT_TRUE(pair.host.host);
  EXPECT_FALSE(pair.joiner.host);
  // The braces hold key, counter, direction and generation, in that order.
  EXPECT_TRUE(same_direction(pair.host.send, {kHostToJoiner, 0, kHostDirection, 0}));
  EXPECT_TRUE(same_direction(pair.host.recv, {kJoinerToHost, 0, kJoinerDirection, 0}));
  EXPECT_TRUE(same_direction(pair.joiner.send, pair.host.recv));
  EXPECT_TRUE(same_direction(pair.joiner.recv, pair.host.send));
}

// Uninitialised, libsodium keeps its portable code, several times slower than what the processor
// offers; the engine's own entries see to it, so no program that links them can forget.
TEST(SealFrame, InitialisesTheCryptoLibraryFirst) {
  Pair p;
  ASSERT_TRUE(seal_frame(p.host, FrameKind::data, text("x")).has_value());
  EXPECT_EQ(sodium_init(), 1);  // 1: it was already initialised
}

TEST(SealFrame, WritesTheWireLayout) {
  Pair pair;
  // Eight different bytes show both the position and the byte order of the counter; a small number
  // would leave most of the field zero.
  pair.host.send.counter = 0x0102030405060708;
  const Bytes payload = text("hello joiner");
  const auto frame = seal_frame(pair.host, FrameKind::data, payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, raw_seal({.key = &kHostToJoiner,
                              .direction = kHostDirection,
                              .counter = 0x0102030405060708,
                              .payload = payload}));
  EXPECT_EQ(pair.host.send.counter, 0x0102030405060709u);
}

struct OpenCase {
  std::string_view name;
  // Chooses which side opens the frame, and with it which receive key and which role rules apply.
  bool to_host;
  std::function<Bytes()> frame;
  std::optional<FrameError> error;  // nothing: accepted
  FrameKind kind = FrameKind::data;
};

TEST(SealFrame, MatchesTheLibraryAeadAtEveryBlockBoundary) {
  // Small payloads are sealed and opened with the stream cipher and the authenticator directly;
  // the bytes must be the library AEAD's, around every 16-, 32- and 64-byte edge, on both sides
  // of the 4-block runs of key stream and of the size where both switch to the library's AEAD.
  Pair pair;
  // Runs along with the sender's own counter, which starts at 0 and rises with each seal. The
  // opening side stays in step because each frame is opened once.
  std::uint64_t counter = 0;
  for (const std::size_t size :
       {0,   1,   5,   15,  16,  17,  31,  32,  33,   48,   63,   64,   65,
        110, 127, 128, 129, 192, 193, 448, 449, 1000, 1023, 1024, 1025, 4096}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    // The pattern repeats only after 256 bytes, so neighbouring cipher blocks have different
    // content and a swap between them would show.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto sealed = seal_frame(pair.host, FrameKind::data, payload);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, raw_seal({.key = &kHostToJoiner,
                                 .direction = kHostDirection,
                                 .counter = counter++,
                                 .payload = payload}));
    // A changed last tag byte or first ciphertext byte is refused, and the frame still opens.
    for (const std::size_t at : {sealed->size() - 1, kFrameHeaderSize}) {
      Bytes changed = *sealed;
      changed[at] ^= 0x01;
      const auto refused = open_frame(pair.joiner, changed);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), FrameError::bad_frame);
    }
    // Works only because the refusals above did not advance the receive counter; otherwise this
    // would end in an order error.
    const auto opened = open_frame(pair.joiner, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload, payload);
  }
}

TEST(OpenFrame, FollowsTheEdgeCases) {
  // 26 bytes is one short of an empty frame: 11 for the header and 16 for the tag. Most other rows
  // carry a valid tag for their own header, so it is the rule under test that refuses them, not a
  // damaged seal. The last two fail on the tag: a reflected frame was sealed with the other
  // direction's key, and a wrong direction byte changes the nonce even under the right key.
  const OpenCase cases[] = {
      {"26 bytes", true, [] { return Bytes(26, 1); }, FrameError::bad_frame},
      {"27-byte data frame", true, [] { return raw_seal({}); }, std::nullopt},
      {"27-byte data frame to the joiner", false,
       [] { return raw_seal({.key = &kHostToJoiner, .direction = kHostDirection}); }, std::nullopt},
      {"version 2", true, [] { return raw_seal({.version = 2}); }, FrameError::bad_frame},
      {"version 0", true, [] { return raw_seal({.version = 0}); }, FrameError::bad_frame},
      {"kind 2", true, [] { return raw_seal({.kind = 2}); }, FrameError::bad_frame},
      {"kind 255", true, [] { return raw_seal({.kind = 255}); }, FrameError::bad_frame},
      {"counter ahead", true, [] { return raw_seal({.counter = 1}); }, FrameError::order},
      {"generation beyond the accepted one", true, [] { return raw_seal({.generation = 1}); },
       FrameError::order},
      {"rekey marker to the host", true, [] { return raw_seal({.kind = 1}); }, FrameError::role},
      {"rekey marker with a payload", false,
       [] {
         return raw_seal(
             {.key = &kHostToJoiner, .direction = kHostDirection, .kind = 1, .payload = {0}});
       },
       FrameError::bad_frame},
      {"empty rekey marker to the joiner", false,
       [] { return raw_seal({.key = &kHostToJoiner, .direction = kHostDirection, .kind = 1}); },
       std::nullopt, FrameKind::rekey},
      {"host's frame reflected back to the host", true,
       [] { return raw_seal({.key = &kHostToJoiner, .direction = kHostDirection}); },
       FrameError::bad_frame},
      {"right key, wrong direction byte", true,
       [] { return raw_seal({.direction = kHostDirection}); }, FrameError::bad_frame},
  };
  for (const auto& c : cases) {
    Pair pair;
    FrameKeys& keys = c.to_host ? pair.host : pair.joiner;
    // A copy taken before the call, since opening changes the keys in place when it succeeds.
    const FrameKeys before = keys;
    const auto opened = open_frame(keys, c.frame());
    if (c.error) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), *c.error) << c.name;
      EXPECT_TRUE(same_keys(keys, before)) << c.name;
    } else {
      ASSERT_TRUE(opened) << c.name;
      EXPECT_EQ(opened->kind, c.kind) << c.name;
      EXPECT_TRUE(opened->payload.empty()) << c.name;
    }
  }
}

TEST(OpenFrame, AnyChangedByteIsRefusedAndChangesNothing) {
  Pair pair;
  const auto frame = seal_frame(pair.joiner, FrameKind::data, text("a payload of some length"));
  ASSERT_TRUE(frame);
  for (std::size_t i = 0; i < frame->size(); ++i) {
    Bytes changed = *frame;
    // Flipping the lowest bit of the kind would turn it into 1, a rekey marker, and meet the rules
    // for markers; 2 is no kind at all.
    changed[i] ^= (i == 1) ? 0x02 : 0x01;  // kind 0 becomes 2
    const FrameKeys before = pair.host;
    const auto opened = open_frame(pair.host, changed);
    ASSERT_FALSE(opened) << "byte " << i;
    // The counter (bytes 3 to 10) and the generation are checked before the tag.
    const bool ordering = i >= 2 && i < kFrameHeaderSize;
    // Byte 2, the generation, becomes 1 while the host accepts 0, and a change in bytes 3 to 10
    // makes the counter differ from the expected 0. Version, kind, ciphertext and tag give
    // bad_frame.
    EXPECT_EQ(opened.error(), ordering ? FrameError::order : FrameError::bad_frame) << "byte " << i;
    EXPECT_TRUE(same_keys(pair.host, before)) << "byte " << i;
  }
  // The untouched frame still opens after one refusal per byte, so none of them used up its
  // counter.
  const auto opened = open_frame(pair.host, *frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, text("a payload of some length"));
}

TEST(OpenFrame, AcceptsExactlyTheNextCounter) {
  Pair pair;
  std::vector<Bytes> frames;
  for (int i = 0; i < 6; ++i) {
    auto frame = seal_frame(pair.joiner, FrameKind::data, text("frame " + std::to_string(i)));
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(open_frame(pair.host, frames[i]));
  // After frames 0 to 3 the host expects counter 4. Frame 5 is refused for now, but not lost: it
  // opens below once 4 has been taken.
  const auto early = open_frame(pair.host, frames[5]);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), FrameError::order);
  EXPECT_TRUE(open_frame(pair.host, frames[4]));
  const auto repeated = open_frame(pair.host, frames[4]);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), FrameError::order);
  const auto last = open_frame(pair.host, frames[5]);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, text("frame 5"));
}

TEST(Rekey, MovesHostAndJoinerToTheNextGeneration) {
  Pair pair;
  // The joiner's first frame under its next key, made before any rekey: refused until the host
  // allows that generation.
  const Bytes next_generation_frame = raw_seal({.generation = 1, .payload = text("early")});
  const auto refused = open_frame(pair.host, next_generation_frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::order);

  // A frame in flight under the joiner's old key.
  const auto in_flight = seal_frame(pair.joiner, FrameKind::data, text("old key"));
  ASSERT_TRUE(in_flight);

  // The marker travels under the old key, the one the joiner still holds. After making it, the
  // host sends with generation 1 from counter 0 and allows generation 1 from the joiner, but its
  // own receive key stays at 0.
  const auto marker = rekey_host(pair.host);
  ASSERT_TRUE(marker);
  EXPECT_EQ(pair.host.max_recv_generation, 1);
  EXPECT_EQ(pair.host.send.generation, 1);
  EXPECT_EQ(pair.host.send.counter, 0u);
  EXPECT_EQ(pair.host.recv.generation, 0);
  // Sealed under the new key, so the joiner can open it only after the marker; swapping the two
  // opens below would fail.
  const auto rekey_message = seal_frame(pair.host, FrameKind::data, text("rekey"));
  ASSERT_TRUE(rekey_message);

  // The host still takes the old key's frames until the first new-generation one.
  const auto old = open_frame(pair.host, *in_flight);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->payload, text("old key"));

  // Opening the marker moves both of the joiner's directions at once, unlike the host, whose
  // receive side waits for a frame.
  const auto notice = open_frame(pair.joiner, *marker);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, FrameKind::rekey);
  EXPECT_EQ(pair.joiner.recv.generation, 1);
  EXPECT_EQ(pair.joiner.send.generation, 1);
  EXPECT_EQ(pair.joiner.max_recv_generation, 1);
  const auto after = open_frame(pair.joiner, *rekey_message);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, text("rekey"));

  // The prepared frame of generation 1, counter 0, is now accepted.
  const auto early = open_frame(pair.host, next_generation_frame);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->payload, text("early"));
  // Opening that frame moved the host's receive key on and restarted its counter at 0; the frame
  // itself took 0, so 1 is expected next.
  EXPECT_EQ(pair.host.recv.generation, 1);
  EXPECT_EQ(pair.host.recv.counter, 1u);

  // The joiner's own next frame continues at counter 1 of generation 1 (its counter 0 was the
  // prepared one); an old-generation frame is now out of order.
  pair.joiner.send.counter = 1;
  const auto next = seal_frame(pair.joiner, FrameKind::data, text("next"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(open_frame(pair.host, *next));
  // Counter 2 is exactly what the host expects now, after 0 and 1 of the new generation, so the
  // old generation alone is what gets this frame refused.
  const auto stale = open_frame(pair.host, raw_seal({.counter = 2}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), FrameError::order);
}

TEST(Rekey, HostCanSkipGenerationsOfTheJoiner) {
  Pair pair;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rekey_host(pair.host));
  // The joiner saw all three markers; its first frame under generation 3 lands directly.
  const auto opened = open_frame(pair.host, raw_seal({.generation = 3, .payload = text("g3")}));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, text("g3"));
  EXPECT_EQ(pair.host.recv.generation, 3);
}

TEST(Rekey, OnlyTheHostRekeys) {
  Pair pair;
  const FrameKeys before = pair.joiner;
  // The joiner changes keys in response to a marker; starting a rekey itself is refused by role,
  // before any key moves.
  const auto refused = rekey_host(pair.joiner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::role);
  EXPECT_TRUE(same_keys(pair.joiner, before));
}

TEST(Rekey, GenerationsRunOutAfter255) {
  Pair pair;
  // The generation is a single byte in the header, so 255 is the last. Each round opens a frame
  // both ways, because the host's receive generation rises only when the joiner's new frame
  // arrives.
  for (int i = 1; i <= 255; ++i) {
    const auto marker = rekey_host(pair.host);
    ASSERT_TRUE(marker) << i;
    ASSERT_TRUE(open_frame(pair.joiner, *marker)) << i;
    const auto to_joiner = seal_frame(pair.host, FrameKind::data, text("h"));
    // Has to follow the opening of the marker, which is what moves the joiner's send key to this
    // generation.
    const auto to_host = seal_frame(pair.joiner, FrameKind::data, text("j"));
    ASSERT_TRUE(to_joiner && to_host) << i;
    ASSERT_TRUE(open_frame(pair.joiner, *to_joiner)) << i;
    ASSERT_TRUE(open_frame(pair.host, *to_host)) << i;
  }
  EXPECT_EQ(pair.host.send.generation, 255);
  EXPECT_EQ(pair.host.recv.generation, 255);
  EXPECT_EQ(pair.joiner.send.generation, 255);

  const FrameKeys before = pair.host;
  const auto refused = rekey_host(pair.host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::exhausted);
  EXPECT_TRUE(same_keys(pair.host, before));

  // Frames still flow at the last generation.
  const auto frame = seal_frame(pair.host, FrameKind::data, text("still"));
  ASSERT_TRUE(frame);
  EXPECT_TRUE(open_frame(pair.joiner, *frame));
}

TEST(Rekey, SendRatchetExhaustionChangesNothing) {
  // The host's send direction at its last generation while receive generations remain.
  Pair pair;
  // Sets the number without deriving the matching key, which is enough since the limit is what is
  // tested. The accepted receive generation is still 0, so raising it before noticing the failure
  // would show up in same_keys.
  pair.host.send.generation = 255;
  const FrameKeys before = pair.host;
  const auto refused = rekey_host(pair.host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::exhausted);
  EXPECT_TRUE(same_keys(pair.host, before));
}

TEST(RatchetDirection, StopsAtGeneration255) {
  // Starts at counter 7 and generation 254, so one step is left and the counter's restart is
  // visible. The step works on the key as given, hence the comparison with a single derivation.
  FrameDirection direction{kHostToJoiner, 7, kHostDirection, 254};
  ASSERT_TRUE(ratchet_direction(direction));
  EXPECT_EQ(direction.generation, 255);
  EXPECT_EQ(direction.counter, 0u);
  EXPECT_EQ(direction.key, key_at_generation(kHostToJoiner, 1));

  // A nonzero counter again, so that a refusal which still reset it would be caught.
  direction.counter = 9;
  const FrameDirection before = direction;
  const auto refused = ratchet_direction(direction);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::exhausted);
  EXPECT_TRUE(same_direction(direction, before));
}

TEST(SealFrame, CounterRunsOutAt2To63) {
  Pair pair;
  // The last usable counter is one below the limit; sealing with it leaves the counter at the
  // limit, where the next seal is refused. Wrapping round instead would repeat a nonce under the
  // same key, which breaks this cipher.
  pair.host.send.counter = kFrameCounterLimit - 1;
  const auto last = seal_frame(pair.host, FrameKind::data, text("last"));
  ASSERT_TRUE(last);
  const FrameKeys before = pair.host;
  const auto refused = seal_frame(pair.host, FrameKind::data, text("one more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::exhausted);
  EXPECT_TRUE(same_keys(pair.host, before));
}

TEST(SealFrame, RefusesOversizedPayloadsAndRekeyMarkersWithPayload) {
  Pair pair;
  const FrameKeys before = pair.host;
  // Only the length is looked at before the refusal; the bytes behind it are never read.
  const std::uint8_t byte = 0;
  // Claims kMaxFramePayload bytes over a single real one. The length given is the limit itself, so
  // a payload must be shorter than kMaxFramePayload.
  const ByteView oversized{&byte, static_cast<std::size_t>(kMaxFramePayload)};
  const auto too_long = seal_frame(pair.host, FrameKind::data, oversized);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), FrameError::bad_frame);

  // The receiving side refuses such a marker too, as the table for open_frame shows.
  const auto marker_with_payload = seal_frame(pair.host, FrameKind::rekey, text("x"));
  ASSERT_FALSE(marker_with_payload);
  EXPECT_EQ(marker_with_payload.error(), FrameError::bad_frame);
  EXPECT_TRUE(same_keys(pair.host, before));
}

TEST(FrameError, NamesAreTheCloseReasons) {
  // These words appear as the reason of a closed connection, as "order" does when a replayed frame
  // drops one. The numbers are fixed at both ends, so adding a value between them breaks the last
  // check.
  EXPECT_EQ(frame_error_text(FrameError::bad_frame), "bad_frame");
  EXPECT_EQ(frame_error_text(FrameError::order), "order");
  EXPECT_EQ(frame_error_text(FrameError::role), "role");
  EXPECT_EQ(frame_error_text(FrameError::exhausted), "exhausted");
  EXPECT_EQ(static_cast<int>(FrameError::bad_frame), 2);
  EXPECT_EQ(static_cast<int>(FrameError::exhausted), 5);
}

}  // namespace
}  // namespace live
