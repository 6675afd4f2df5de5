#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "live/session/entropy.h"

namespace live {

// Crockford's 32 symbols: digits and capital letters without I, L, O and U.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeKidSymbols = 2;
inline constexpr std::size_t kCodeSecretSymbols = 5;
inline constexpr std::size_t kCodeSymbols = kCodeKidSymbols + kCodeSecretSymbols;

// A fresh invite code in its display form: two kid symbols, a hyphen, five secret symbols.
std::string new_code(Entropy& entropy);

struct ParsedCode {
  std::string kid;     // 2 symbols
  std::string secret;  // 5 symbols
  friend bool operator==(const ParsedCode&, const ParsedCode&) = default;
};

// Reads a typed code: lower case is folded, blanks and hyphens are skipped, I and L read as 1 and O
// as 0. Anything else outside the alphabet, or a count other than seven symbols, is not a code.
std::optional<ParsedCode> parse_code(std::string_view text);

}  // namespace live
