/*
 * Turns drawn bytes into invite codes and typed text back into a kid and a secret. Both ways share
 * one alphabet, so a code made here parses to the symbols it was made of.
 */
#include "live/session/codes.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace live {

static_assert(kCodeAlphabet.size() == 32);

std::string new_code(Entropy& entropy) {
  std::array<std::uint8_t, kCodeSymbols> draw{};
  entropy.fill(draw);
  std::string code;
  code.reserve(kCodeSymbols + 1);
  for (std::size_t i = 0; i < kCodeSymbols; ++i) {
    if (i == kCodeKidSymbols) code.push_back('-');
    // The low five bits give 0 to 31, and 256 is a multiple of 32, so evenly spread bytes favour
    // no symbol: 0x2A masks to 10, "A".
    code.push_back(kCodeAlphabet[draw[i] & 0x1F]);
  }
  sodium_memzero(draw.data(), draw.size());
  return code;
}

std::optional<ParsedCode> parse_code(std::string_view text) {
  std::string symbols;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (kCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    // Stop early: a long text is never a code, and must not grow a buffer.
    if (symbols.size() == kCodeSymbols) return std::nullopt;
    symbols.push_back(c);
  }
  if (symbols.size() != kCodeSymbols) return std::nullopt;
  return ParsedCode{symbols.substr(0, kCodeKidSymbols), symbols.substr(kCodeKidSymbols)};
}

}  // namespace live
