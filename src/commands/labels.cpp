/*
 * Maps window labels to app slugs and builds the labels of app windows. The two directions fit
 * together: a label built from a slug and a number parses back to that slug.
 */
#include "commands/labels.h"

#include <limits>

namespace commands {
namespace {

// Decimal digits, optionally after one '+', of a value that fits 32 bits unsigned.
bool is_u32_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so a long run of digits stops here before the 64-bit value could
    // wrap.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> slug_of_label(std::string_view label) {
  if (label == kHubLabel) return std::string(kHubSlug);
  if (!label.starts_with(kAppLabelPrefix)) return std::nullopt;
  const std::string_view rest = label.substr(kAppLabelPrefix.size());
  // The last dash splits, so a slug may hold dashes itself: "app-my-tool-3" gives "my-tool".
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || !is_u32_number(rest.substr(dash + 1))) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

std::string app_window_label(std::string_view slug, std::uint32_t number) {
  return std::string(kAppLabelPrefix) + std::string(slug) + "-" + std::to_string(number);
}

}  // namespace commands
