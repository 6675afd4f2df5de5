#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The command table's rows and the caller rules. Each feature lists the rows of its own commands
// (its `kCommandRows`); the shell joins them into the one table with `sorted_table`.
namespace commands {

// Where a command runs, and so where the dispatcher sends its request: to its end on the
// event-loop thread (all that touches GTK), as a task on the shared runtime (waits that hold no
// thread: live long polls), or as a job of the blocking pool (work that blocks a thread: the
// network through libcurl, the secret store, the file system, a server's start, the daemon).
enum class Runs : std::uint8_t { event_loop, runtime, blocking_pool };

// Who may call a command. The suite check, where a rule has one, comes before the label check.
enum class Caller : std::uint8_t {
  any,               // every window
  suite,             // "off: not the suite" in a single-app build
  hub,               // only "main"
  suite_hub,         // the suite check, then only "main"
  carry_reader,      // only the reader "carry-<slug>" of the slug the command names
  live_gate,         // the suite check, then only labels beginning "app-"
  live_gate_or_hub,  // as live_gate, with "main" admitted too
  live_owner,        // the connection the command names must be the caller's
};

class Args;

// One named argument a command takes: its key and the check of its value (commands::arg in
// args.h makes one for a type).
struct ArgSpec {
  std::string_view key;
  std::optional<std::string> (*check)(const Args& args, std::string_view key) = nullptr;
};

// One command's row, written with designated initializers: its name, where it runs, who may call
// it, the text for a caller the rule refuses by label (empty when none) and, for a command whose
// rule a caller can fail, the named arguments it takes, in the order it takes them. The
// dispatcher reads those before it applies the rule, so a malformed call is answered with its
// argument error whoever makes it.
struct CommandEntry {
  std::string_view name;
  Runs runs = Runs::event_loop;
  Caller caller = Caller::any;
  std::string_view refusal;
  std::span<const ArgSpec> takes;
};

inline constexpr std::string_view kOffNotTheSuite = "off: not the suite";
inline constexpr std::string_view kNotInReleaseBuilds = "not in release builds";
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";

// Every command name is this long; anything else is refused without a comparison.
inline constexpr std::size_t kShortestCommandName = 7;
inline constexpr std::size_t kLongestCommandName = 23;

// The table's order: by name length, then bytewise.
constexpr bool shorter_first(const CommandEntry& a, const CommandEntry& b) {
  return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

// The rows of every feature in one table, in the table's order.
template <std::size_t... N>
constexpr auto sorted_table(const CommandEntry (&... rows)[N]) {
  std::array<CommandEntry, (N + ...)> table{};
  auto at = table.begin();
  ((at = std::copy(std::begin(rows), std::end(rows), at)), ...);
  std::sort(table.begin(), table.end(), shorter_first);
  return table;
}

// Whether every name of a sorted table has the length bounds and the "qm_" prefix, each once.
constexpr bool names_fit(std::span<const CommandEntry> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& name = table[i].name;
    if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return false;
    if (!name.starts_with("qm_")) return false;
    if (i > 0 && table[i - 1].name == name) return false;
  }
  return true;
}

// The entry of a sorted table whose name is exactly `name` (letter case, length and every byte),
// or nullptr.
const CommandEntry* find_in_table(std::span<const CommandEntry> table, std::string_view name);

// A feature's own row of one of its commands, or nullptr.
constexpr const CommandEntry* find_row(std::span<const CommandEntry> rows, std::string_view name) {
  for (const auto& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

// The refusal for a caller that the entry's rule turns away by the window label and the suite
// flag alone, or none. The carry-reader and owner rules need the command's own arguments and are
// checked by the command; they answer none here.
std::optional<std::string_view> caller_refusal(const CommandEntry& entry, std::string_view label,
                                               bool suite);

}  // namespace commands
