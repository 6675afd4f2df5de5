#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/config.h"

namespace shell {

// Where a command runs: to its end on the event-loop thread, or as a task on the shared runtime.
enum class Runs : std::uint8_t { event_loop, task };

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

struct CommandEntry {
  std::string_view name;
  Runs runs;
  bool raw_body;    // the page sends the bytes as the request body, other inputs as headers
  bool raw_answer;  // the answer is raw bytes
  Caller caller;
  std::string_view refusal;  // the text for a caller the rule refuses by label; empty when none
};

inline constexpr std::string_view kOffNotTheSuite = "off: not the suite";
inline constexpr std::string_view kNotInReleaseBuilds = "not in release builds";
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";
inline constexpr std::string_view kPlatform = "linux";

// Every command name is this long; anything else is refused without a comparison.
inline constexpr std::size_t kShortestCommandName = 7;
inline constexpr std::size_t kLongestCommandName = 23;

// All commands, ordered by name length, then bytewise.
std::span<const CommandEntry> command_table();

// The entry whose name is exactly `name` (letter case, length and every byte), or nullptr.
const CommandEntry* find_command(std::string_view name);

// The refusal for a caller that the entry's rule turns away by the window label and the suite
// flag alone, or none. The carry-reader and owner rules need the command's own arguments and are
// checked by the command; they answer none here.
std::optional<std::string_view> caller_refusal(const CommandEntry& entry, std::string_view label,
                                               bool suite);

// The framework's own refusals, with the name as the page sent it.
std::string command_not_found_text(std::string_view name);
std::string not_allowed_by_acl_text(std::string_view name);
std::string state_not_managed_text(std::string_view argument_name, std::string_view command);

// What `qm_info` reports besides its fixed members.
struct InfoValues {
  std::string_view app;
  std::string_view name;
  std::string_view version;
  bool suite = false;
  bool store = false;
  std::string_view window_id;
};

// The answer of `qm_info`: an object whose keys are in byte order.
nlohmann::json info_answer(const InfoValues& values);

}  // namespace shell
