/*
 * Applies the per-character ascii_lower and ascii_upper to whole strings, for conversion and for
 * comparison without building lowered copies.
 */
#include "util/ascii.h"

#include <algorithm>

namespace util {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_upper);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool less_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The cast makes bytes from 0x80 up sort after all ASCII; as a signed char, 0xC3 would be -61
  // and sort before 'a'.
  const auto lower = [](char c) { return static_cast<unsigned char>(ascii_lower(c)); };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int x = lower(a[i]);
    const int y = lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace util
