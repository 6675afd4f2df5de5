/*
 * Turns spaced hex text into bytes and back for the codec tests, and joins byte strings; malformed
 * text throws, so a typo in a table cannot pass as other input.
 */
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "live/msg/bytes.h"

namespace live::test {

// Bytes from hex pairs; spaces are ignored so that cases can be written as "82 A1 74".
inline Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs: for "a1", 10 waits here until 1 arrives
  // and 10 << 4 | 1 gives 0xa1.
  int high = -1;
  for (const char ch : text) {
    if (ch == ' ') continue;
    const int nibble = std::isdigit(static_cast<unsigned char>(ch))
                           ? ch - '0'
                           : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
    // Letters past f come out above 15, as g gives 16.
    if (nibble < 0 || nibble > 15) throw std::invalid_argument("bad hex in a test case");
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex in a test case");
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Takes `a` by value, so the caller's bytes stay unchanged.
inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace live::test
