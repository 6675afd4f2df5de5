/*
 * Checks what a message value promises to its readers. A value holds one kind of data, and a
 * getter that does not apply answers with an empty optional or a null pointer. The tests go from
 * integers at the edges of their ranges, through text and its UTF-8 check, to maps, where both
 * lookup and comparison depend on the order of the entries. They share no changing state, so each
 * can run alone.
 */
#include "live/msg/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace live {
namespace {

using Kind = Value::Kind;

// u64 and i64 are what the two getters must return, and empty marks a number outside the getter's
// range. So 5 answers to both, but -1 only as i64.
struct IntegerCase {
  Value value;
  Kind kind;
  std::optional<std::uint64_t> u64;
  std::optional<std::int64_t> i64;
};

// Integers are non-negative (u64) or negative (i64) whatever C++ type they were built from, and
// each getter answers only where the number fits.
TEST(Value, IntegersSplitBySign) {
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  // The rows sit at the edges of both ranges. One past the largest i64 is added after the cast,
  // since adding in the signed type would overflow.
  const std::vector<IntegerCase> cases = {
      {Value(0), Kind::unsigned_int, 0, 0},
      {Value(std::int8_t{5}), Kind::unsigned_int, 5, 5},
      {Value(-1), Kind::negative_int, std::nullopt, -1},
      {Value(kI64Min), Kind::negative_int, std::nullopt, kI64Min},
      {Value(kI64Max), Kind::unsigned_int, static_cast<std::uint64_t>(kI64Max), kI64Max},
      {Value(static_cast<std::uint64_t>(kI64Max) + 1), Kind::unsigned_int,
       static_cast<std::uint64_t>(kI64Max) + 1, std::nullopt},
      {Value(kU64Max), Kind::unsigned_int, kU64Max, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.as_u64(), c.u64);
    EXPECT_EQ(c.value.as_i64(), c.i64);
  }
}

TEST(Value, GettersAnswerOnlyForTheirOwnKind) {
  const Value f32(1.5f);
  const Value f64(2.5);
  // A 32-bit float also answers as 64 bits, which loses nothing. The reverse gives no answer, even
  // for 2.5, which would fit.
  EXPECT_EQ(f32.as_f32(), 1.5f);
  EXPECT_EQ(f32.as_f64(), 1.5);
  EXPECT_EQ(f64.as_f32(), std::nullopt);
  EXPECT_EQ(f64.as_f64(), 2.5);
  EXPECT_EQ(f64.as_u64(), std::nullopt);
  EXPECT_EQ(Value(1).as_f64(), std::nullopt);

  const Value text("ab");
  const Value bytes(Bytes{'a', 'b'});
  EXPECT_EQ(text.as_str(), "ab");
  EXPECT_FALSE(text.as_bin().has_value());
  EXPECT_FALSE(bytes.as_str().has_value());
  ASSERT_TRUE(bytes.as_bin().has_value());
  EXPECT_EQ(bytes.as_bin()->size(), 2u);
  EXPECT_FALSE(text == bytes);

  EXPECT_EQ(Value(true).as_bool(), true);
  EXPECT_EQ(Value(0).as_bool(), std::nullopt);
  EXPECT_TRUE(Value(nullptr).is_nil());
  EXPECT_EQ(Value().as_array(), nullptr);
  EXPECT_EQ(Value::array().as_map(), nullptr);
  // as_ext points into a temporary value that ends with the statement, so each check builds its
  // own instead of keeping the pointer.
  ASSERT_NE(Value::ext(-3, {1}).as_ext(), nullptr);
  EXPECT_EQ(*Value::ext(-3, {1}).as_ext(), (Ext{-3, {1}}));
}

TEST(Value, InvalidUtf8IsNotAText) {
  // The bad byte does not change the kind: the value stays a str, as_str refuses it, and str_bytes
  // still hands over both bytes as they came.
  const Value broken(std::string("a\xff"));
  EXPECT_EQ(broken.kind(), Kind::str);
  EXPECT_EQ(broken.as_str(), std::nullopt);
  EXPECT_EQ(broken.str_bytes(), "a\xff");
}

struct Utf8Case {
  const char* bytes;
  bool valid;
};

constexpr Utf8Case kUtf8Cases[] = {
    {"", true},
    {"plain", true},
    {"\xc3\xa9", true},               // é
    {"\xe2\x82\xac", true},           // €
    {"\xf0\x9f\x98\x80", true},       // an emoji, four bytes
    {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF, the last code point
    {"\xc0\x80", false},              // overlong NUL
    {"\xc1\xbf", false},              // overlong
    {"\xe0\x80\xaf", false},          // overlong
    {"\xf0\x80\x80\xaf", false},      // overlong
    {"\xed\xa0\x80", false},          // a surrogate
    {"\xf4\x90\x80\x80", false},      // above U+10FFFF
    {"\xf8\x88\x80\x80\x80", false},  // five-byte form
    {"\x80", false},                  // lone continuation
    {"\xe2\x82", false},              // cut short
    {"a\xc3", false},                 // cut short at the end
    {"\xc3\x28", false},              // bad continuation
};

TEST(Value, Utf8CheckIsStrict) {
  for (const auto& c : kUtf8Cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Value, GetTakesTheFirstEntryWithATextKey) {
  const Value body = Value::map({
      {Bytes{'k'}, "bin key"},
      {Value(std::string("k\xff")), "invalid key"},
      {1, "integer key"},
      {"k", "first"},
      {"k", "second"},
      {"other", Value()},
  });
  // Lookup passes over the binary, invalid and integer keys, and of the two entries named k the
  // first wins.
  ASSERT_NE(body.get("k"), nullptr);
  EXPECT_EQ(body.get("k")->as_str(), "first");
  ASSERT_NE(body.get("other"), nullptr);
  // An entry that holds nil is still found; a null pointer would mean that no entry matched.
  EXPECT_TRUE(body.get("other")->is_nil());
  EXPECT_EQ(body.get("missing"), nullptr);
  EXPECT_EQ(body.get("k\xff"), nullptr);
  EXPECT_EQ(Value::array({"k", 1}).get("k"), nullptr);
  EXPECT_EQ(Value("k").get("k"), nullptr);
}

TEST(Value, BuildsAndExtendsContainers) {
  Value body = Value::map({{"t", "edit"}, {"keys", Value::array({1, 2})}});
  body.as_map()->emplace_back("n", 7);
  // Index 1 is the keys entry, since entries keep the order they were given in. as_map is called
  // afresh because the line above may have moved the entries in memory.
  body.as_map()->at(1).second.as_array()->push_back(-3);

  EXPECT_EQ(body.get("n")->as_u64(), 7u);
  const Array& keys = *body.get("keys")->as_array();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2].as_i64(), -3);
  EXPECT_TRUE(body == Value::map({{"t", "edit"}, {"keys", Value::array({1, 2, -3})}, {"n", 7}}));
  // Order is part of a map's value.
  EXPECT_FALSE(Value::map({{"a", 1}, {"b", 2}}) == Value::map({{"b", 2}, {"a", 1}}));
}

}  // namespace
}  // namespace live
