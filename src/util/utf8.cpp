/*
 * Checks and repairs UTF-8 through one shared scanner, whose result carries a verdict in its sign
 * and a step in its size. The validator stops at the first negative result, while the lossy reader
 * swaps that many bytes for one replacement character and goes on. The result is never zero, so
 * both loops always advance.
 */
#include "util/utf8.h"

#include <cstddef>
#include <cstdint>

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or the length of its maximal ill-formed
// prefix as a negative number (at least one byte), following the table of well-formed UTF-8.
std::ptrdiff_t sequence_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte rules out overlong forms (after E0, F0), surrogates (after ED) and
    // values past U+10FFFF (after F4).
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= s.size()) return -static_cast<std::ptrdiff_t>(i);
    const std::uint8_t b = byte(at + i);
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    // The offending byte is not counted, so the next scan sees it as a possible lead: E2 82 41
    // gives -2, then "A" survives.
    if (b < low || b > high) return -static_cast<std::ptrdiff_t>(i);
  }
  return static_cast<std::ptrdiff_t>(length);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::ptrdiff_t n = sequence_at(bytes, at);
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  // Only a first guess: one bad byte grows to three.
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::ptrdiff_t n = sequence_at(bytes, at);
    if (n > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    } else {
      text.append(kReplacement);
      at += static_cast<std::size_t>(-n);
    }
  }
  return text;
}

}  // namespace util
