/*
 * Looks up a command's row by name and decides from the row, the window label and the suite flag
 * whether the caller is turned away. Both only read the rows they are given.
 */
#include "commands/table.h"

#include "commands/labels.h"

namespace commands {
namespace {

using enum Caller;

}  // namespace

const CommandEntry* find_in_table(std::span<const CommandEntry> table, std::string_view name) {
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
  // The binary search needs the table in `shorter_first` order; the probe entry carries just a
  // name, which is all that order compares.
  const auto [first, last] =
      std::equal_range(table.begin(), table.end(), CommandEntry{name}, shorter_first);
  return first != last ? &*first : nullptr;
}

std::optional<std::string_view> caller_refusal(const CommandEntry& entry, std::string_view label,
                                               bool suite) {
  const bool is_hub = label == kHubLabel;
  const bool is_app = label.starts_with(kAppLabelPrefix);
  switch (entry.caller) {
    case any:
    case carry_reader:
    case live_owner:
      return std::nullopt;
    // Qualified because the parameter `suite` hides the enumerator of the same name.
    case Caller::suite:
      if (!suite) return kOffNotTheSuite;
      return std::nullopt;
    case hub:
      if (!is_hub) return entry.refusal;
      return std::nullopt;
    case suite_hub:
      if (!suite) return kOffNotTheSuite;
      if (!is_hub) return entry.refusal;
      return std::nullopt;
    case live_gate:
      // Outside the suite, this answer wins even for a label that would also fail below.
      if (!suite) return kOffNotTheSuite;
      if (!is_app) return entry.refusal;
      return std::nullopt;
    case live_gate_or_hub:
      if (!suite) return kOffNotTheSuite;
      if (!is_app && !is_hub) return entry.refusal;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace commands
