/*
 * Pins the MessagePack form of an Envelope byte by byte, in both directions. encode_envelope
 * writes a map with one-letter keys in a fixed order and leaves out fields at their default;
 * decode_envelope accepts more, such as other key orders, unknown keys, wider headers and plain
 * arrays. Test tables hold bytes as spaced hex, which hex() turns into input, and refusals are
 * compared by their full text. The remaining tests cover the nesting limit and the getters that
 * read values out of a decoded body.
 */
#include "live/msg/envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "live/msg/msgpack.h"
#include "msgpack_test_hex.h"

namespace live {
namespace {

using test::concat;
using test::hex;
using test::to_hex;

// Parameters run c, n, q, b, s, while the wire order is t, s, c, n, q, b. A default left in place
// means the field is absent when encoded: make("ping", 0, 5) gives just t and n.
Envelope make(std::string_view kind, std::uint32_t c = 0, std::uint64_t n = 0, std::uint64_t q = 0,
              Value b = {}, std::string s = {}) {
  Envelope e = new_envelope(kind);
  e.s = std::move(s);
  e.c = c;
  e.n = n;
  e.q = q;
  e.b = std::move(b);
  return e;
}

struct EncodeCase {
  const char* name;
  Envelope envelope;
  const char* bytes;
};

// Encodings that the pages' client must read as they are; each also decodes back to the same
// envelope.
TEST(Envelope, EncodesTheWireForm) {
  // Reading the first row: 82 opens a map of two, a1 74 is the key t, a4 70 69 6e 67 the text
  // ping, a1 6e the key n and 05 its value. Integers take the shortest form that holds them: 127
  // is 7f, 128 is cc 80, 300 is cd 01 2c, and 2 to the 32nd needs the nine-byte cf form. An f32
  // stays an f32: 1.5f is ca 3f c0 00 00.
  const std::vector<EncodeCase> cases = {
      {"ping", make("ping", 0, 5), "82 a1 74 a4 70 69 6e 67 a1 6e 05"},
      {"kind only", new_envelope("waiting"), "81 a1 74 a7 77 61 69 74 69 6e 67"},
      {"c fixint top", make("x", 127), "82 a1 74 a1 78 a1 63 7f"},
      {"c uint8", make("x", 128), "82 a1 74 a1 78 a1 63 cc 80"},
      {"c top", make("x", 4294967295u), "82 a1 74 a1 78 a1 63 ce ff ff ff ff"},
      {"n uint64", make("x", 0, std::uint64_t{1} << 32),
       "82 a1 74 a1 78 a1 6e cf 00 00 00 01 00 00 00 00"},
      {"q only", make("x", 0, 0, 300), "82 a1 74 a1 78 a1 71 cd 01 2c"},
      {"every field, in order",
       make("welcome", 1, 2, 3, Value::map({{"k", Value::array({-1, 1.5f})}}), "S1"),
       "86 a1 74 a7 77 65 6c 63 6f 6d 65 a1 73 a2 53 31 a1 63 01 a1 6e 02 a1 71 03 "
       "a1 62 81 a1 6b 92 ff ca 3f c0 00 00"},
      {"a body that is not a map", make("x", 0, 0, 0, Value(Bytes{1})),
       "82 a1 74 a1 78 a1 62 c4 01 01"},
      {"empty kind", new_envelope(""), "81 a1 74 a0"},
  };
  for (const auto& c : cases) {
    // Both sides pass through to_hex, so spacing in the table does not matter and a failure prints
    // readable bytes.
    EXPECT_EQ(to_hex(encode_envelope(c.envelope)), to_hex(hex(c.bytes))) << c.name;
    const auto decoded = decode_envelope(hex(c.bytes));
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, c.envelope) << c.name;
  }
}

TEST(Envelope, WritesAKindOfAnyLengthWithItsShortestHeader) {
  const std::string kind(300, 'k');
  const Bytes bytes = encode_envelope(new_envelope(kind));
  // 300 is 0x012c. Lengths up to 255 fit the one-byte d9 header, so this kind needs da with a
  // two-byte length.
  EXPECT_EQ(to_hex(ByteView(bytes).first(6)), "81 a1 74 da 01 2c");
  EXPECT_EQ(decode_envelope(bytes)->t, kind);
}

struct DecodeCase {
  const char* name;
  const char* bytes;
  Envelope envelope;
};

TEST(Envelope, DecodesEveryAcceptedForm) {
  // Checked in one direction, because many of these forms are not what the encoder writes. An
  // array is read by position as t, s, c, n, q, b, and missing places at its end keep their
  // defaults: 94 "ping" "" 0 7 sets n to 7. Skipping an unknown key has to consume its whole
  // value, as with the array 92 01 02 under "tt", or the next key would be read from the wrong
  // place.
  const std::vector<DecodeCase> cases = {
      {"keys in any order", "82 a1 6e 07 a1 74 a4 70 69 6e 67", make("ping", 0, 7)},
      {"unknown keys skipped with their values",
       "84 a1 78 05 a2 74 74 92 01 02 a1 74 a1 78 00 a1 79", make("x")},
      {"integer key skipped", "82 00 a1 79 a1 74 a1 78", make("x")},
      {"one-byte binary keys", "82 c4 01 74 a1 78 c4 01 6e 07", make("x", 0, 7)},
      {"a wider text header on a key", "81 d9 01 74 a1 78", make("x")},
      {"map16", "de 00 01 a1 74 a1 78", make("x")},
      {"map32", "df 00 00 00 01 a1 74 a1 78", make("x")},
      {"nil body is no body", "82 a1 74 a1 78 a1 62 c0", make("x")},
      {"defaults written out", "86 a1 74 a1 78 a1 73 a0 a1 63 00 a1 6e 00 a1 71 00 a1 62 c0",
       make("x")},
      {"c at its top", "82 a1 74 a1 78 a1 63 ce ff ff ff ff", make("x", 4294967295u)},
      {"n and q at their top",
       "83 a1 74 a1 78 a1 6e cf ff ff ff ff ff ff ff ff a1 71 cf ff ff ff ff ff ff ff ff",
       make("x", 0, std::numeric_limits<std::uint64_t>::max(),
            std::numeric_limits<std::uint64_t>::max())},
      {"a signed form holding a positive number", "82 a1 74 a1 78 a1 6e d0 07", make("x", 0, 7)},
      {"array of four", "94 a4 70 69 6e 67 a0 00 07", make("ping", 0, 7)},
      {"array of one", "91 a1 78", make("x")},
      {"array of six", "96 a1 78 a2 53 31 01 02 03 81 a1 6b c3",
       make("x", 1, 2, 3, Value::map({{"k", true}}), "S1")},
      {"array16", "dc 00 02 a1 78 a1 73", make("x", 0, 0, 0, {}, "s")},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_envelope(hex(c.bytes));
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, c.envelope) << c.name;
  }
}

struct RefusalCase {
  const char* name;
  const char* bytes;
  const char* error;
};

// The rows also fix which fault is reported when several apply. A repeated key is refused before
// its value is looked at, even if the first value was nil, and the binary key c4 01 74 counts as
// the same t. The huge headers announce 4294967295 entries with few or no bytes behind them and
// end as missing input. A top-level byte string is read as a list of integers, so c4 02 74 78
// fails on 116, which is 0x74, where the text t belongs.
constexpr RefusalCase kRefusals[] = {
    {"empty input", "", "bad frame: unexpected end of input"},
    {"truncated", "82 a1 74 a4 70 69", "bad frame: unexpected end of input"},
    {"truncated after a key", "82 a1 74 a1 78 a1 6e", "bad frame: unexpected end of input"},
    {"reserved byte", "c1", "bad frame: reserved byte 0xc1"},
    {"reserved byte in a body", "82 a1 74 a1 78 a1 62 91 c1", "bad frame: reserved byte 0xc1"},
    {"huge map header", "df ff ff ff ff a1 74", "bad frame: unexpected end of input"},
    {"huge array header", "dd ff ff ff ff a1 74", "bad frame: unexpected end of input"},
    {"huge header in a body", "82 a1 74 a1 78 a1 62 dd ff ff ff ff",
     "bad frame: unexpected end of input"},
    {"missing t", "81 a1 6e 05", "bad frame: missing field `t`"},
    {"empty map", "80", "bad frame: missing field `t`"},
    {"t twice", "82 a1 74 a4 70 69 6e 67 a1 74 a4 70 6f 6e 67", "bad frame: duplicate field `t`"},
    {"t twice, once as binary", "82 a1 74 a1 78 c4 01 74 a1 79", "bad frame: duplicate field `t`"},
    {"b twice though nil", "83 a1 74 a1 78 a1 62 c0 a1 62 c0", "bad frame: duplicate field `b`"},
    {"twice, found before the value is read", "82 a1 74 a1 78 a1 74 c1",
     "bad frame: duplicate field `t`"},
    {"c negative", "82 a1 74 a1 78 a1 63 ff",
     "bad frame: invalid value: integer `-1`, expected u32"},
    {"c too large", "82 a1 74 a1 78 a1 63 cf 00 00 00 01 00 00 00 00",
     "bad frame: invalid value: integer `4294967296`, expected u32"},
    {"n a float", "82 a1 74 a1 78 a1 6e cb 3f f8 00 00 00 00 00 00",
     "bad frame: invalid type: floating point `1.5`, expected u64"},
    {"q an f32", "82 a1 74 a1 78 a1 71 ca 3f c0 00 00",
     "bad frame: invalid type: floating point `1.5`, expected u64"},
    {"q negative", "82 a1 74 a1 78 a1 71 d0 80",
     "bad frame: invalid value: integer `-128`, expected u64"},
    {"n a text", "82 a1 74 a1 78 a1 6e a1 37",
     "bad frame: invalid type: string \"7\", expected u64"},
    {"t an integer", "81 a1 74 05", "bad frame: invalid type: integer `5`, expected a string"},
    {"t bytes", "81 a1 74 c4 01 78", "bad frame: invalid type: byte array, expected a string"},
    {"t invalid UTF-8", "81 a1 74 a1 ff",
     "bad frame: invalid type: string with invalid UTF-8, expected a string"},
    {"s nil", "82 a1 74 a1 78 a1 73 c0", "bad frame: invalid type: nil, expected a string"},
    {"s a map", "82 a1 74 a1 78 a1 73 80", "bad frame: invalid type: map, expected a string"},
    {"empty array", "90", "bad frame: invalid length 0, expected struct Envelope with 6 elements"},
    {"array of seven", "97 a1 78 a0 00 00 00 c0 c0",
     "bad frame: invalid length 7, expected struct Envelope with 6 elements"},
    {"array with a number first", "92 05 a0",
     "bad frame: invalid type: integer `5`, expected a string"},
    {"array with c out of range", "93 a1 78 a0 ff",
     "bad frame: invalid value: integer `-1`, expected u32"},
    {"nil", "c0", "bad frame: invalid type: nil, expected struct Envelope"},
    {"boolean", "c3", "bad frame: invalid type: boolean `true`, expected struct Envelope"},
    {"integer", "05", "bad frame: invalid type: integer `5`, expected struct Envelope"},
    {"text", "a4 70 69 6e 67",
     "bad frame: invalid type: string \"ping\", expected struct Envelope"},
    {"quoted text", "a3 22 5c 0a",
     "bad frame: invalid type: string \"\\\"\\\\\\u000a\", expected struct Envelope"},
    {"extension", "d4 01 00", "bad frame: invalid type: extension, expected struct Envelope"},
    {"empty bytes", "c4 00",
     "bad frame: invalid length 0, expected struct Envelope with 6 elements"},
    {"bytes", "c4 02 74 78", "bad frame: invalid type: integer `116`, expected a string"},
    {"trailing byte", "82 a1 74 a4 70 69 6e 67 a1 6e 05 00", "bad frame: trailing bytes"},
    {"a refusal comes before trailing bytes", "80 00", "bad frame: missing field `t`"},
};

TEST(Envelope, RefusesWithTheReaderText) {
  for (const auto& c : kRefusals) {
    const auto decoded = decode_envelope(hex(c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.name;
    // The whole text is compared, so rewording a message in the decoder means changing this table
    // too.
    EXPECT_EQ(decoded.error().text, c.error) << c.name;
  }
}

// The envelope map opens the first level, so its body may nest one level less than a bare value.
TEST(Envelope, LimitsNestingOfTheWholeEnvelope) {
  // Builds levels - 1 one-element arrays around an empty one: for 3 the body is 91 91 90. levels
  // must be at least 1, since the subtraction is unsigned and would wrap at 0.
  const auto with_body_depth = [](std::size_t levels) {
    Bytes body(levels - 1, 0x91);
    body.push_back(0x90);
    return concat(hex("82 a1 74 a1 78 a1 62"), body);
  };
  // With the limit at 1024, the map takes one level and leaves 1023 for the body. Encoding the
  // result again shows that the writer copes with the same depth.
  const auto deepest = decode_envelope(with_body_depth(msgpack::kMaxDepth - 1));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text;
  EXPECT_EQ(encode_envelope(*deepest), with_body_depth(msgpack::kMaxDepth - 1));

  const auto refused = decode_envelope(with_body_depth(msgpack::kMaxDepth));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "bad frame: nesting deeper than 1024 levels");

  // Skipped entries are held to the same limit.
  Bytes skipped = hex("82 a1 74 a1 78 a1 78");
  // The second key is x, which the envelope does not know. 1023 arrays around an empty one make
  // 1024 levels, one too many inside the map.
  skipped.insert(skipped.end(), msgpack::kMaxDepth - 1, 0x91);
  skipped.push_back(0x90);
  EXPECT_EQ(decode_envelope(skipped).error().text, "bad frame: nesting deeper than 1024 levels");
}

// Elements of a byte string are integers, so the first can never be the text that t requires, and
// an empty one has no first element.
TEST(Envelope, ReadingBytesAsASequenceAlwaysRefuses) {
  // These errors come without the "bad frame: " that decode_envelope puts in front; the rows
  // "empty bytes" and "bytes" above show the same texts with it.
  EXPECT_EQ(read_envelope_seq({}).error(),
            "invalid length 0, expected struct Envelope with 6 elements");
  const Bytes bytes = hex("74 78");
  EXPECT_EQ(read_envelope_seq(bytes).error(), "invalid type: integer `116`, expected a string");
}

TEST(Envelope, GettersLookOnlyAtTheFirstEntryOfAKey) {
  // Repeated keys are deliberate, with the fitting type placed second in "keys" and "count", so a
  // getter that searched on for a usable entry would be caught.
  const Value body = Value::map({
      {"keys", 5},
      {"keys", Value::array({1, 2})},
      {"zero", 0},
      {"minus", -4},
      {"half", 0.5},
      {"name", "ann"},
      {"name", 7},
      {"count", "3"},
      {"count", 3},
      {Bytes{'b', 'i', 'n'}, 1},
      {"list", Value::array({"a"})},
  });
  // The first "keys" is 5, so the array behind it is not found; a wrong type gives an empty
  // result, the same as a missing key.
  EXPECT_TRUE(map_get_array(body, "keys").empty());
  EXPECT_EQ(map_get_u64(body, "keys"), 5u);
  EXPECT_EQ(map_get_u64(body, "zero"), 0u);
  // There is no conversion: a negative number, a fraction and the text "3" all give nothing
  // instead of a rounded or parsed value.
  EXPECT_EQ(map_get_u64(body, "minus"), std::nullopt);
  EXPECT_EQ(map_get_u64(body, "half"), std::nullopt);
  EXPECT_EQ(map_get_u64(body, "count"), std::nullopt);
  EXPECT_EQ(map_get_str(body, "name"), "ann");
  EXPECT_EQ(map_get_str(body, "keys"), std::nullopt);
  // A binary key does not match here, although the envelope's own keys may be written that way.
  EXPECT_EQ(map_get(body, "bin"), nullptr);
  EXPECT_EQ(map_get(body, "absent"), nullptr);
  ASSERT_EQ(map_get_array(body, "list").size(), 1u);
  EXPECT_EQ(map_get_array(body, "list")[0].as_str(), "a");

  // Holds the same items a map entry would, but in a list, so a getter that ignored the value's
  // type would find 5.
  const Value not_a_map = Value::array({"keys", 5});
  EXPECT_EQ(map_get(not_a_map, "keys"), nullptr);
  EXPECT_TRUE(map_get_array(not_a_map, "keys").empty());
  EXPECT_EQ(map_get_str(Value(), "name"), std::nullopt);
}

TEST(Envelope, BodiesDecodeAsTheyCame) {
  // A body from another writer, with duplicates, mixed keys and an f32, reads back and re-encodes
  // byte for byte.
  const Bytes bytes =
      hex("82 a1 74 a1 78 a1 62 84 a1 6b 01 a1 6b 02 01 c4 01 00 c4 01 61 ca 3f c0 00 00");
  const auto decoded = decode_envelope(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(map_get_u64(decoded->b, "k"), 1u);
  // The entries are k to 1, k to 2, 1 to a byte string, and a byte string to 1.5. Repeated keys
  // are refused among the envelope's own fields but kept inside a body.
  EXPECT_EQ(decoded->b.as_map()->size(), 4u);
  EXPECT_EQ(encode_envelope(*decoded), bytes);
}

}  // namespace
}  // namespace live
