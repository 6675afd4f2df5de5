#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "live/msg/bytes.h"
#include "util/utf8.h"

namespace live {

class Value;

using Array = std::vector<Value>;
// A map keeps its entries in wire order, duplicates included, with keys of any kind; readers that
// want one entry per key take the first (see Value::get).
using MapEntry = std::pair<Value, Value>;
using Map = std::vector<MapEntry>;

struct Ext {
  std::int8_t type = 0;
  Bytes data;
  bool operator==(const Ext&) const = default;
};

// An owning MessagePack value. It keeps what the wire said: f32 stays f32, str stays apart from
// bin, an extension keeps its type byte, and integers are either non-negative (u64) or negative
// (i64 < 0), so that re-encoding gives the same value back.
class Value {
 public:
  // The order matches the alternatives of `data_`.
  enum class Kind : std::uint8_t {
    nil,
    boolean,
    unsigned_int,
    negative_int,
    f32,
    f64,
    str,
    bin,
    array,
    map,
    ext,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        data_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(v);
  }
  Value(float f) : data_(f) {}
  Value(double d) : data_(d) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(Bytes bytes) : data_(std::move(bytes)) {}

  static Value bin(ByteView bytes) { return Value(Bytes(bytes.begin(), bytes.end())); }
  static Value array(Array items = {});
  static Value map(Map entries = {});
  static Value ext(std::int8_t type, Bytes data);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_nil() const { return kind() == Kind::nil; }

  std::optional<bool> as_bool() const;
  // Any non-negative integer.
  std::optional<std::uint64_t> as_u64() const;
  // Any integer that fits in i64.
  std::optional<std::int64_t> as_i64() const;
  // Exactly an f32 (kept apart so that NaN payloads survive re-encoding).
  std::optional<float> as_f32() const;
  // An f64, or an f32 widened.
  std::optional<double> as_f64() const;
  // A str holding valid UTF-8: anything else is not a text to the rest of the system.
  std::optional<std::string_view> as_str() const;
  // The bytes of a str whatever they hold (for re-encoding and for error messages).
  std::optional<std::string_view> str_bytes() const;
  std::optional<ByteView> as_bin() const;
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Map* as_map() const { return std::get_if<Map>(&data_); }
  Map* as_map() { return std::get_if<Map>(&data_); }
  const Ext* as_ext() const { return std::get_if<Ext>(&data_); }

  // The value of the first map entry whose key is the text `key`; later duplicates are never seen.
  // Null when this is not a map or no entry has that key.
  const Value* get(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, float, double, std::string, Bytes,
               Array, Map, Ext>
      data_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using util::is_valid_utf8;

}  // namespace live
