/*
 * Builds container values and answers typed questions about what a Value holds. Each accessor
 * tests the active alternative of data_ and returns none on a mismatch; the only conversions are
 * unsigned to signed when it fits and f32 to f64. Views and pointers refer into the Value and last
 * only while it is unchanged.
 */
#include "live/msg/value.h"

#include <limits>

namespace live {

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::map(Map entries) {
  Value v;
  v.data_ = std::move(entries);
  return v;
}

Value Value::ext(std::int8_t type, Bytes data) {
  Value v;
  v.data_ = Ext{type, std::move(data)};
  return v;
}

std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    // 2^63 - 1 is returned, 2^63 is not.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}

// An f64 is refused rather than narrowed, which could lose digits.
std::optional<float> Value::as_f32() const {
  if (const auto* f = std::get_if<float>(&data_)) return *f;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* f = std::get_if<float>(&data_)) return static_cast<double>(*f);
  return std::nullopt;
}

std::optional<std::string_view> Value::as_str() const {
  const auto* s = std::get_if<std::string>(&data_);
  // Scans the whole text on each call. A str holding the single byte ff gives none here, while
  // str_bytes still returns it.
  if (s == nullptr || !is_valid_utf8(*s)) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::string_view> Value::str_bytes() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
  return std::nullopt;
}

std::optional<ByteView> Value::as_bin() const {
  if (const auto* b = std::get_if<Bytes>(&data_)) return ByteView(*b);
  return std::nullopt;
}

const Value* Value::get(std::string_view key) const {
  const auto* entries = as_map();
  // A key that matches a valid text byte for byte is itself valid, so only the wanted key needs
  // checking, once.
  if (entries == nullptr || !is_valid_utf8(key)) return nullptr;
  for (const auto& [k, v] : *entries) {
    const auto* text = std::get_if<std::string>(&k.data_);
    // With entries a:1 and a:2 the result points to 1. Keys that are not a str are passed over.
    if (text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

// Kinds must match, so 1.0f differs from 1.0. Maps with the same entries in another order differ,
// and a NaN is unequal even to itself.
bool Value::operator==(const Value& other) const {
  return data_ == other.data_;
}

}  // namespace live
