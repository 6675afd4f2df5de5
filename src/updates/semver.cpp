/*
 * Parses semantic versions strictly and compares them for equality only; no ordering is defined.
 * parse_semver cuts the text from the back, build metadata first, then pre-release, and what
 * remains must be exactly three numbers.
 */
#include "updates/semver.h"

#include <charconv>

namespace updates {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> numeric(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // A value beyond 64 bits sets `ec`, and "1a" stops before the end; both are refused rather than
  // cut short.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers; pre-release ones that are all digits are numbers and so
// take no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    if (pre_release && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, as in "rc.", the rest is empty and the next round refuses it.
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The "+" is split off before looking for "-", because build metadata may contain one:
  // "1.2.3+a-b" has build "a-b" and no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = text.substr(dash + 1);
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

bool version_differs(std::string_view running, std::string_view offered) {
  auto a = parse_semver(running);
  auto b = parse_semver(offered);
  if (!a || !b) return running != offered;
  return *a != *b;
}

}  // namespace updates
