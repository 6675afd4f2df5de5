/*
 * Checks the MessagePack codec against tables of hex text: values are encoded and compared with
 * the expected bytes, and bytes are decoded and compared with the expected value or with the
 * expected fault and offset. The loops turn the text into bytes with hex(), while of_length,
 * nested_arrays and nested_maps build the inputs that are too long to write out. Decoding goes
 * through decode, decode_prefix and Reader, which have to agree on where a value ends and on what
 * is refused. The tests share only constant tables, so they can run in any order.
 */
#include "live/msg/msgpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "msgpack_test_hex.h"

namespace live {
namespace {

using msgpack::DecodeError;
using msgpack::DecodeFault;
using test::hex;
using test::to_hex;

// One row serves both directions, so `bytes` has to be the exact form the encoder picks, not just
// one the decoder accepts: 5 written as "cc 05" would decode but fail the encoding check.
struct WireCase {
  const char* name;
  Value value;
  const char* bytes;
};

// Values and their exact encodings: the shortest form of every width, and each kind the wire keeps
// apart (f32/f64, str/bin, ext with its type byte, duplicate map keys, keys of any kind).
const std::vector<WireCase>& wire_cases() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. Many rows sit on both sides of a width limit: 127 fits in "7f" while 128 needs
  // "cc 80", and -32 fits in "e0" while -33 needs "d0 df".
  static const std::vector<WireCase> cases = {
      {"nil", Value(), "c0"},
      {"false", Value(false), "c2"},
      {"true", Value(true), "c3"},
      {"zero", Value(0), "00"},
      {"fixint top", Value(127), "7f"},
      {"uint8", Value(128), "cc 80"},
      {"uint8 top", Value(255), "cc ff"},
      {"uint16", Value(256), "cd 01 00"},
      {"uint16 top", Value(65535), "cd ff ff"},
      {"uint32", Value(65536), "ce 00 01 00 00"},
      {"uint32 top", Value(4294967295u), "ce ff ff ff ff"},
      {"uint64", Value(std::uint64_t{1} << 32), "cf 00 00 00 01 00 00 00 00"},
      {"uint64 top", Value(std::numeric_limits<std::uint64_t>::max()),
       "cf ff ff ff ff ff ff ff ff"},
      {"negative fixint", Value(-1), "ff"},
      {"negative fixint end", Value(-32), "e0"},
      {"int8", Value(-33), "d0 df"},
      {"int8 end", Value(-128), "d0 80"},
      {"int16", Value(-129), "d1 ff 7f"},
      {"int16 end", Value(-32768), "d1 80 00"},
      {"int32", Value(-32769), "d2 ff ff 7f ff"},
      {"int64", Value(std::int64_t{-1} << 32), "d3 ff ff ff ff 00 00 00 00"},
      {"int64 end", Value(std::numeric_limits<std::int64_t>::min()), "d3 80 00 00 00 00 00 00 00"},
      {"f32", Value(1.5f), "ca 3f c0 00 00"},
      {"f64", Value(1.5), "cb 3f f8 00 00 00 00 00 00"},
      {"f32 zero", Value(0.0f), "ca 00 00 00 00"},
      {"empty str", Value(""), "a0"},
      {"str", Value("abc"), "a3 61 62 63"},
      {"empty bin", Value(Bytes{}), "c4 00"},
      {"bin", Value(Bytes{0x61, 0x62}), "c4 02 61 62"},
      {"fixext1", Value::ext(5, {0xaa}), "d4 05 aa"},
      {"fixext2", Value::ext(5, {1, 2}), "d5 05 01 02"},
      {"fixext4", Value::ext(-1, {1, 2, 3, 4}), "d6 ff 01 02 03 04"},
      {"fixext8", Value::ext(7, Bytes(8, 9)), "d7 07 09 09 09 09 09 09 09 09"},
      {"fixext16", Value::ext(7, Bytes(16, 0)),
       "d8 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"ext8 empty", Value::ext(3, {}), "c7 00 03"},
      {"ext8", Value::ext(-128, {1, 2, 3}), "c7 03 80 01 02 03"},
      {"empty array", Value::array(), "90"},
      {"array", Value::array({1, "a", Value()}), "93 01 a1 61 c0"},
      {"empty map", Value::map(), "80"},
      {"duplicate keys in order", Value::map({{"k", 2}, {"k", 1}}), "82 a1 6b 02 a1 6b 01"},
      {"keys of any kind", Value::map({{1, Value()}, {Value(), "x"}, {Value::array({}), true}}),
       "83 01 c0 c0 a1 78 90 c3"},
      {"invalid UTF-8 str kept", Value(std::string("\xc3\x28")), "a2 c3 28"},
  };
  return cases;
}

TEST(Msgpack, EncodesAndDecodesTheWireTable) {
  for (const auto& c : wire_cases()) {
    // Both sides pass through to_hex, so the spacing used in the table has no effect and a failure
    // prints as readable pairs.
    EXPECT_EQ(to_hex(msgpack::encode(c.value)), to_hex(hex(c.bytes))) << c.name;
    const auto decoded = msgpack::decode(hex(c.bytes));
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_TRUE(*decoded == c.value) << c.name;
    // The kind is checked apart from the value, so that 1.5f has to come back as f32 and 1.5 as
    // f64, however == treats the two.
    EXPECT_EQ(decoded->kind(), c.value.kind()) << c.name;
  }
}

// `header` holds only the leading bytes, because the payload can run to 65536 items. For ext it
// includes the type byte: 17 bytes of type 1 give "c7 11 01", where 0x11 is 17.
struct HeaderCase {
  Value::Kind kind;
  std::size_t length;
  const char* header;
};

// Where each length-carrying kind switches to its next wider header.
constexpr HeaderCase kHeaderCases[] = {
    {Value::Kind::str, 31, "bf"},
    {Value::Kind::str, 32, "d9 20"},
    {Value::Kind::str, 255, "d9 ff"},
    {Value::Kind::str, 256, "da 01 00"},
    {Value::Kind::str, 65535, "da ff ff"},
    {Value::Kind::str, 65536, "db 00 01 00 00"},
    {Value::Kind::bin, 255, "c4 ff"},
    {Value::Kind::bin, 256, "c5 01 00"},
    {Value::Kind::bin, 65536, "c6 00 01 00 00"},
    {Value::Kind::ext, 17, "c7 11 01"},
    {Value::Kind::ext, 256, "c8 01 00 01"},
    {Value::Kind::ext, 65536, "c9 00 01 00 00 01"},
    {Value::Kind::array, 15, "9f"},
    {Value::Kind::array, 16, "dc 00 10"},
    {Value::Kind::array, 65536, "dd 00 01 00 00"},
    {Value::Kind::map, 15, "8f"},
    {Value::Kind::map, 16, "de 00 10"},
    {Value::Kind::map, 65536, "df 00 01 00 00"},
};

// Builds a value whose header depends only on kind and length; the contents are filler. The ext
// type 1 has to match the last byte of the ext rows in kHeaderCases.
Value of_length(Value::Kind kind, std::size_t length) {
  switch (kind) {
    case Value::Kind::str:
      return Value(std::string(length, 'x'));
    case Value::Kind::bin:
      return Value(Bytes(length, 0x78));
    case Value::Kind::ext:
      return Value::ext(1, Bytes(length, 0x78));
    case Value::Kind::array:
      return Value::array(Array(length, Value(0)));
    // Stands for map, but a kind without a case of its own would land here too and be tested as a
    // map, so a new kind in the table needs a new case.
    default: {
      Map entries;
      // Keys count up from 0, so no two entries share a key.
      for (std::size_t k = 0; k < length; ++k) entries.emplace_back(Value(k), Value());
      return Value::map(std::move(entries));
    }
  }
}

// The start of the encoding shows which header was chosen, and decoding the whole shows that the
// length in it agrees with the payload. For str, 31 gives "bf", 32 gives "d9 20", and 256 no
// longer fits one length byte and gives "da 01 00".
TEST(Msgpack, UsesTheShortestLengthHeader) {
  for (const auto& c : kHeaderCases) {
    const Value value = of_length(c.kind, c.length);
    const Bytes bytes = msgpack::encode(value);
    const Bytes header = hex(c.header);
    // first() may not be asked for more bytes than the view has, so a too short encoding has to
    // stop the test here.
    ASSERT_GE(bytes.size(), header.size());
    EXPECT_EQ(to_hex(ByteView(bytes).first(header.size())), to_hex(header))
        << static_cast<int>(c.kind) << " " << c.length;
    const auto decoded = msgpack::decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == value) << static_cast<int>(c.kind) << " " << c.length;
  }
}

// Used for decoding only: the encoder picks the shortest form, so encoding these values again
// would not give back `bytes`.
struct LongFormCase {
  const char* bytes;
  Value value;
};

// Other writers may use wider forms than needed; they read as the same values, and the signed
// forms holding non-negative numbers read as unsigned integers.
TEST(Msgpack, ReadsWiderFormsAsTheSameValues) {
  const std::vector<LongFormCase> cases = {
      {"cc 05", Value(5)},
      {"cd 00 05", Value(5)},
      {"cf 00 00 00 00 00 00 00 05", Value(5)},
      {"d0 05", Value(5)},
      {"d1 00 05", Value(5)},
      {"d3 00 00 00 00 00 00 00 00", Value(0)},
      {"d3 ff ff ff ff ff ff ff ff", Value(-1)},
      {"d0 ff", Value(-1)},
      {"d9 01 61", Value("a")},
      {"db 00 00 00 01 61", Value("a")},
      {"c6 00 00 00 01 61", Value(Bytes{0x61})},
      {"c7 01 05 aa", Value::ext(5, {0xaa})},
      {"dc 00 01 01", Value::array({1})},
      {"dd 00 00 00 00", Value::array()},
      {"de 00 01 a1 61 01", Value::map({{"a", 1}})},
  };
  for (const auto& c : cases) {
    const auto decoded = msgpack::decode(hex(c.bytes));
    ASSERT_TRUE(decoded.has_value()) << c.bytes;
    EXPECT_TRUE(*decoded == c.value) << c.bytes;
    // Value(5) sets the kind expected for "d0 05" and Value(-1) the one for "d0 ff", so the result
    // has to follow the number's sign and not the signed header it came in.
    EXPECT_EQ(decoded->kind(), c.value.kind()) << c.bytes;
  }
}

TEST(Msgpack, FloatsKeepTheirBitsThroughARoundTrip) {
  // A signalling NaN and a NaN payload would change if a float passed through a double.
  for (const char* bytes : {"ca 7f 80 00 01", "ca ff c0 12 34", "cb 7f f0 00 00 00 00 00 01",
                            "ca 80 00 00 00", "ca 00 00 00 01"}) {
    const auto decoded = msgpack::decode(hex(bytes));
    ASSERT_TRUE(decoded.has_value()) << bytes;
    // Compares bytes because comparing floats would prove nothing: a NaN is unequal even to
    // itself, and the negative zero "ca 80 00 00 00" equals the positive one although their bits
    // differ.
    EXPECT_EQ(to_hex(msgpack::encode(*decoded)), to_hex(hex(bytes)));
  }
}

// `offset` counts from the start of the input. For reserved_byte it is the index of the c1, for
// trailing_bytes the index of the first byte after the finished value, and for unexpected_end the
// full input length, even when the header that asks for too much stands earlier.
struct RefusalCase {
  const char* bytes;
  DecodeFault fault;
  std::size_t offset;
};

// A count or length is never believed beyond the input that is left: the huge headers below are
// refused before anything is reserved (under the sanitizers a 4-billion-item reservation would
// itself be a failure).
constexpr RefusalCase kRefusals[] = {
    {"", DecodeFault::unexpected_end, 0},
    {"c1", DecodeFault::reserved_byte, 0},
    {"92 01 c1", DecodeFault::reserved_byte, 2},
    {"81 c1 00", DecodeFault::reserved_byte, 1},
    {"92 01", DecodeFault::unexpected_end, 2},
    {"a5 61 62", DecodeFault::unexpected_end, 3},
    {"cd 01", DecodeFault::unexpected_end, 2},
    {"cf 00 00 00", DecodeFault::unexpected_end, 4},
    {"d3", DecodeFault::unexpected_end, 1},
    {"ca 00 00", DecodeFault::unexpected_end, 3},
    {"cb 00", DecodeFault::unexpected_end, 2},
    {"c4", DecodeFault::unexpected_end, 1},
    {"c4 02 01", DecodeFault::unexpected_end, 3},
    {"d9", DecodeFault::unexpected_end, 1},
    {"da 00", DecodeFault::unexpected_end, 2},
    {"c7", DecodeFault::unexpected_end, 1},
    {"c7 01", DecodeFault::unexpected_end, 2},
    {"d4 01", DecodeFault::unexpected_end, 2},
    {"d8 01 00", DecodeFault::unexpected_end, 3},
    {"81 01", DecodeFault::unexpected_end, 2},
    {"de 00 01 01", DecodeFault::unexpected_end, 4},
    {"dd ff ff ff ff", DecodeFault::unexpected_end, 5},
    {"dd ff ff ff ff 00 00 00", DecodeFault::unexpected_end, 8},
    {"df ff ff ff ff", DecodeFault::unexpected_end, 5},
    {"df 00 00 00 02 01 02 03", DecodeFault::unexpected_end, 8},
    {"db ff ff ff ff", DecodeFault::unexpected_end, 5},
    {"c6 ff ff ff ff 00", DecodeFault::unexpected_end, 6},
    {"c9 ff ff ff ff 01", DecodeFault::unexpected_end, 6},
    {"91 dd ff ff ff ff", DecodeFault::unexpected_end, 6},
    {"c0 c0", DecodeFault::trailing_bytes, 1},
    {"92 01 02 03", DecodeFault::trailing_bytes, 3},
};

// Traced for "92 01 c1": the array wants two items, 01 at index 1 is the first, and c1 at index 2
// is refused there. For "dd ff ff ff ff 00 00 00" the fault lies at 8, the end of the input, and
// not at 5, where the header ends.
TEST(Msgpack, RefusesMalformedInput) {
  for (const auto& c : kRefusals) {
    const auto decoded = msgpack::decode(hex(c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.bytes;
    EXPECT_EQ(decoded.error(), (DecodeError{c.fault, c.offset})) << c.bytes;
  }
}

// `levels` counts the innermost empty array as well, so 3 gives "91 91 90". It must be at least 1,
// since 0 would wrap around in the subtraction.
Bytes nested_arrays(std::size_t levels) {
  Bytes bytes(levels - 1, 0x91);  // an array holding the next one
  bytes.push_back(0x90);          // the innermost, empty
  return bytes;
}

// Each outer map has one entry with key 0 and the next map as its value, so 3 levels give "81 00
// 81 00 80". The nesting runs through the values; keys are nested in CountsDepthInMapKeysToo.
Bytes nested_maps(std::size_t levels) {
  Bytes bytes;
  for (std::size_t k = 1; k < levels; ++k) bytes.insert(bytes.end(), {0x81, 0x00});
  bytes.push_back(0x80);
  return bytes;
}

TEST(Msgpack, ReadsNestingUpToTheDepthLimit) {
  // Arrays and maps are tried separately, so a depth count missing from just one of them would
  // show.
  for (const auto& make : {nested_arrays, nested_maps}) {
    const Bytes deepest = make(msgpack::kMaxDepth);
    const auto decoded = msgpack::decode(deepest);
    ASSERT_TRUE(decoded.has_value());
    // Both builders write the shortest headers, so encoding has to return the very same bytes, and
    // the encoder has to cope with the deepest value too.
    EXPECT_EQ(msgpack::encode(*decoded), deepest);

    // One level more is the smallest input that must fail, which pins the limit from both sides.
    const auto refused = msgpack::decode(make(msgpack::kMaxDepth + 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().fault, DecodeFault::too_deep);
  }
}

TEST(Msgpack, CountsDepthInMapKeysToo) {
  // The deepest map, used as a key: one level more than allowed.
  const Bytes key = nested_maps(msgpack::kMaxDepth);
  // The bytes form a one-entry map: 81, then the deep map as its key, then nil as its value. The
  // outer map takes one level itself, so the key ends at kMaxDepth + 1.
  const Bytes refused = test::concat(test::concat(hex("81"), key), hex("c0"));
  ASSERT_FALSE(msgpack::decode(refused).has_value());
  EXPECT_EQ(msgpack::decode(refused).error().fault, DecodeFault::too_deep);

  // 1023 levels in the key plus the outer map make 1024, so this passes only while kMaxDepth is at
  // least 1024. The number is written out and does not follow a change of the limit.
  const Bytes shallower = test::concat(test::concat(hex("81"), nested_maps(1023)), hex("c0"));
  EXPECT_TRUE(msgpack::decode(shallower).has_value());
}

TEST(Msgpack, DecodePrefixReportsTheBytesUsed) {
  // The array takes 92 01 a1 61, four bytes. The two ff left over are no error here, whereas
  // decode would refuse them as trailing bytes.
  const auto prefix = msgpack::decode_prefix(hex("92 01 a1 61 ff ff"));
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->used, 4u);
  EXPECT_TRUE(prefix->value == Value::array({1, "a"}));
}

TEST(Msgpack, ReaderSkipsWholeValuesAndStopsAtTheSameFaults) {
  // A map of three entries, "a" to [1, 2], nil to an ext of one byte, and 0 to 256, followed by a
  // separate 7. The map fills indexes 0 to 13, so one skip has to stop at 14.
  const Bytes bytes = hex("83 a1 61 92 01 02 c0 d4 01 aa 00 cd 01 00 07");
  msgpack::Reader reader(bytes);
  ASSERT_TRUE(reader.skip().has_value());
  EXPECT_EQ(reader.position(), 14u);
  // Peeking must not move the reader, as the read after it still has to return the 7.
  EXPECT_EQ(reader.peek_kind(), Value::Kind::unsigned_int);
  EXPECT_EQ(reader.read(), Value(7));
  EXPECT_TRUE(reader.at_end());

  // Skipping builds no value to hand back, yet it has to keep the same depth limit as decoding.
  const Bytes deep = nested_arrays(msgpack::kMaxDepth + 1);
  msgpack::Reader deep_reader(deep);
  EXPECT_EQ(deep_reader.skip().error().fault, DecodeFault::too_deep);

  // The header claims 4294967295 items with one byte left, so skip has to stop at the end of the
  // input.
  const Bytes huge = hex("dd ff ff ff ff 00");
  msgpack::Reader huge_reader(huge);
  EXPECT_EQ(huge_reader.skip().error().fault, DecodeFault::unexpected_end);
}

TEST(Msgpack, PeekKindTellsSignedFormsBySign) {
  // For most headers the first byte alone decides, so "ca" or "de" gives a kind with no payload
  // behind it. A signed form also needs its first payload byte for the sign: "d0" alone gives
  // nothing, 05 is non-negative, and the 80 in "d1 80 00" has the top bit set.
  const std::vector<std::pair<const char*, std::optional<Value::Kind>>> cases = {
      {"", std::nullopt},
      {"c1", std::nullopt},
      {"d0", std::nullopt},
      {"d0 05", Value::Kind::unsigned_int},
      {"d1 80 00", Value::Kind::negative_int},
      {"e0", Value::Kind::negative_int},
      {"ca", Value::Kind::f32},
      {"c4", Value::Kind::bin},
      {"d4", Value::Kind::ext},
      {"de", Value::Kind::map},
  };
  for (const auto& [bytes, kind] : cases) {
    const Bytes input = hex(bytes);
    EXPECT_EQ(msgpack::Reader(input).peek_kind(), kind) << bytes;
  }
}

}  // namespace
}  // namespace live
