#pragma once

#include <string>
#include <string_view>

namespace util {

// ASCII letter case only: protocol names (schemes, header names, extensions) are compared this way
// whatever the locale; bytes outside A-Z are left as they are.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Byte order of the lower-cased texts.
bool less_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace util
