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
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}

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
    if (text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

bool Value::operator==(const Value& other) const {
  return data_ == other.data_;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    std::uint32_t min;
    std::uint32_t code;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace live
