/*
 * Holds the list of commands and the rules for who may call them. The rows are written by topic,
 * sorted at compile time into the table that lookups search, and checked by static assertions, so
 * a bad row stops the build. A caller finds an entry by name, then passes it with the window label
 * and suite flag to caller_refusal, which returns a refusal text or nothing. The remaining
 * functions build texts and the qm_info answer.
 */
#include "shell/dispatcher_table.h"

#include <algorithm>
#include <array>

namespace shell {
namespace {

constexpr std::string_view kOnlyTheHubOpensWindows = "not_allowed: only the hub opens windows";
constexpr std::string_view kOnlyTheHubTakesThese = "not_allowed: only the hub takes these";
constexpr std::string_view kOnlyTheHub = "not_allowed: only the hub";
constexpr std::string_view kAppWindowsOnly = "not_allowed: app windows only";
constexpr std::string_view kNotAllowed = "not_allowed";

// The hub is matched by its whole label, app windows by their prefix: "app-notes" counts as an app
// window, "apps" does not.
constexpr std::string_view kHubLabel = "main";
constexpr std::string_view kAppLabelPrefix = "app-";

using enum Runs;
using enum Caller;

// Row order is free, since lookups use the sorted copy. The values are positional and the two
// neighbouring bools can be swapped without a compile error. A row whose rule tests the label in
// caller_refusal needs a refusal text, because that text is returned as it stands.
constexpr CommandEntry kCommands[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_info", event_loop, false, false, any, {}},
    {"qm_test_windows", event_loop, false, false, any, {}},
    {"qm_windows_open", task, false, false, suite_hub, kOnlyTheHubOpensWindows},
    {"qm_windows_list", event_loop, false, false, suite, {}},
    {"qm_windows_focus", event_loop, false, false, suite, {}},
    {"qm_windows_focus_hub", event_loop, false, false, suite, {}},
    {"qm_close_window", event_loop, false, false, any, {}},
    {"qm_set_fullscreen", event_loop, false, false, any, {}},
    {"qm_launch_files", event_loop, false, false, any, {}},
    {"qm_launch_apps", event_loop, false, false, hub, kOnlyTheHubTakesThese},
    {"qm_links_launch", event_loop, false, false, hub, kOnlyTheHubTakesThese},

    {"qm_read_file", task, false, true, any, {}},
    {"qm_write_file", task, true, false, any, {}},
    {"qm_stat", task, false, false, any, {}},
    {"qm_list_dir", task, false, false, any, {}},
    {"qm_open_dialog", task, false, false, any, {}},
    {"qm_save_dialog", task, false, false, any, {}},
    {"qm_open_folder_dialog", task, false, false, any, {}},
    {"qm_carry_plan", task, false, false, hub, kNotAllowed},
    {"qm_carry_put", event_loop, false, false, carry_reader, kNotAllowed},
    {"qm_carry_take", event_loop, false, false, hub, kNotAllowed},
    {"qm_carry_done", event_loop, false, false, hub, kNotAllowed},

    {"qm_account_sign_in", task, false, false, any, {}},
    {"qm_account_sign_out", task, false, false, any, {}},
    {"qm_account_cancel", task, false, false, any, {}},
    {"qm_account_status", task, false, false, any, {}},
    {"qm_account_open_device", task, false, false, any, {}},
    {"qm_account_window", task, false, false, any, {}},
    {"qm_cloud_request", task, true, true, any, {}},
    {"qm_updates_check", task, false, false, any, {}},
    {"qm_updates_status", event_loop, false, false, any, {}},
    {"qm_updates_set_auto", event_loop, false, false, any, {}},

    {"qm_live_open", task, false, false, live_gate, kAppWindowsOnly},
    {"qm_live_send", task, true, false, live_owner, {}},
    {"qm_live_recv", task, false, true, live_owner, {}},
    {"qm_live_close", event_loop, false, false, live_owner, {}},
    {"qm_live_session", event_loop, false, false, live_gate, kAppWindowsOnly},
    {"qm_live_advertise", task, false, false, live_gate, kAppWindowsOnly},
    {"qm_live_unadvertise", task, false, false, live_gate, kAppWindowsOnly},
    {"qm_live_browse", task, false, false, live_gate_or_hub, kAppWindowsOnly},
    {"qm_live_relay", task, false, false, live_gate, kAppWindowsOnly},
    {"qm_live_relay_stop", event_loop, false, false, live_gate, kAppWindowsOnly},
    {"qm_live_export", task, false, true, live_gate, kAppWindowsOnly},
    {"qm_live_start_from", task, true, false, live_gate, kAppWindowsOnly},

    {"qm_control_start", event_loop, false, false, suite_hub, kOnlyTheHub},
    {"qm_control_stop", event_loop, false, false, suite_hub, kOnlyTheHub},
    {"qm_control_server", event_loop, false, false, suite_hub, kOnlyTheHub},
    {"qm_control_new_token", event_loop, false, false, suite_hub, kOnlyTheHub},
    {"qm_control_drop_session", event_loop, false, false, suite_hub, kOnlyTheHub},
    {"qm_control_reply", event_loop, false, false, hub, kOnlyTheHub},
};

// Length decides first and bytes only break ties: qm_stat (7) sorts before qm_list_dir (11)
// although s follows l. Sorting and searching must both use this same order.
constexpr bool shorter_first(const CommandEntry& a, const CommandEntry& b) {
  return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
}

// Being constexpr, the sorted copy costs nothing at start-up and can be examined by the assertions
// below.
constexpr auto kTable = [] {
  std::array<CommandEntry, std::size(kCommands)> table{};
  std::copy(std::begin(kCommands), std::end(kCommands), table.begin());
  std::sort(table.begin(), table.end(), shorter_first);
  return table;
}();

// Guards what find_command assumes. A name outside the length limits would sit in the table yet
// never be found, as the lookup turns such lengths away first. Comparing neighbours is enough to
// catch duplicates, because equal names end up side by side after sorting.
constexpr bool names_fit() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto& name = kTable[i].name;
    if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return false;
    if (!name.starts_with("qm_")) return false;
    if (i > 0 && kTable[i - 1].name == name) return false;
  }
  return true;
}

// Adding or removing a command means updating this total, and the event-loop count below when the
// row runs there.
static_assert(kTable.size() == 50);
static_assert(std::count_if(kTable.begin(), kTable.end(),
                            [](const CommandEntry& e) { return e.runs == event_loop; }) == 24);
static_assert(names_fit());

}  // namespace

std::span<const CommandEntry> command_table() {
  return kTable;
}

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
  // The probe entry carries just the name; shorter_first reads nothing else, so its other members
  // do not matter. Names are unique, so the range holds one entry or none. The pointer refers to
  // kTable and stays valid for the whole run.
  const auto [first, last] =
      std::equal_range(kTable.begin(), kTable.end(), CommandEntry{name}, shorter_first);
  return first != last ? &*first : nullptr;
}

// An empty result means only that this check has no objection. For example, with suite false,
// "main" calling qm_control_start gets the suite text; with suite true, "app-notes" gets
// "not_allowed: only the hub" and "main" gets none.
std::optional<std::string_view> caller_refusal(const CommandEntry& entry, std::string_view label,
                                               bool suite) {
  const bool is_hub = label == kHubLabel;
  const bool is_app = label.starts_with(kAppLabelPrefix);
  switch (entry.caller) {
    // These three pass for every label; for the last two, nullopt leaves the decision to the
    // command itself.
    case any:
    case carry_reader:
    case live_owner:
      return std::nullopt;
    // Qualified because the parameter named suite hides the enumerator here.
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
      if (!suite) return kOffNotTheSuite;
      if (!is_app) return entry.refusal;
      return std::nullopt;
    // Differs from live_gate only in admitting the hub, so "main" may call qm_live_browse but not
    // qm_live_open.
    case live_gate_or_hub:
      if (!suite) return kOffNotTheSuite;
      if (!is_app && !is_hub) return entry.refusal;
      return std::nullopt;
  }
  // Each case above returns, so only a Caller value without a case gets here, and it is answered
  // as admitted; a new rule needs its own case.
  return std::nullopt;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string not_allowed_by_acl_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string state_not_managed_text(std::string_view argument_name, std::string_view command) {
  return "state not managed for field `" + std::string(argument_name) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

// Each inner pair starts with a string, which makes nlohmann build an object and not an array. The
// views are copied into the JSON, so the answer may outlive the values.
nlohmann::json info_answer(const InfoValues& values) {
  // nlohmann's objects keep their keys in byte order, which is the order the answer is written in.
  return nlohmann::json{
      {"app", values.app},     {"mobile", false},           {"name", values.name},
      {"platform", kPlatform}, {"shell", kShellVersion},    {"store", values.store},
      {"suite", values.suite}, {"version", values.version}, {"windowId", values.window_id},
  };
}

}  // namespace shell
