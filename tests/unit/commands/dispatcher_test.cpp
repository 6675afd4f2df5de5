// The dispatcher is the one place the caller rules are applied: for every command of the table,
// after the named arguments its row lists and before the command runs.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "shell/command_table.h"

namespace {

// Who may call each command, as the command list gives it, written out here independently of the
// rows: a = any window, s = suite only, h = hub only, S = suite then hub, g = live gate (suite,
// then app windows), G = live gate with the hub admitted, c = carry reader, o = live owner (the
// last two need the command's arguments and are the command's to check).
const std::map<std::string_view, char> kRules = {
    {"qm_info", 'a'},
    {"qm_test_windows", 'a'},
    {"qm_windows_open", 'S'},
    {"qm_windows_list", 's'},
    {"qm_windows_focus", 's'},
    {"qm_windows_focus_hub", 's'},
    {"qm_close_window", 'a'},
    {"qm_set_fullscreen", 'a'},
    {"qm_launch_files", 'a'},
    {"qm_launch_apps", 'h'},
    {"qm_links_launch", 'h'},
    {"qm_read_file", 'a'},
    {"qm_write_file", 'a'},
    {"qm_stat", 'a'},
    {"qm_list_dir", 'a'},
    {"qm_open_dialog", 'a'},
    {"qm_save_dialog", 'a'},
    {"qm_open_folder_dialog", 'a'},
    {"qm_carry_plan", 'h'},
    {"qm_carry_put", 'c'},
    {"qm_carry_take", 'h'},
    {"qm_carry_done", 'h'},
    {"qm_account_sign_in", 'a'},
    {"qm_account_sign_out", 'a'},
    {"qm_account_cancel", 'a'},
    {"qm_account_status", 'a'},
    {"qm_account_open_device", 'a'},
    {"qm_account_window", 'a'},
    {"qm_cloud_request", 'a'},
    {"qm_updates_check", 'a'},
    {"qm_updates_status", 'a'},
    {"qm_updates_set_auto", 'a'},
    {"qm_live_open", 'g'},
    {"qm_live_send", 'o'},
    {"qm_live_recv", 'o'},
    {"qm_live_close", 'o'},
    {"qm_live_session", 'g'},
    {"qm_live_advertise", 'g'},
    {"qm_live_unadvertise", 'g'},
    {"qm_live_browse", 'G'},
    {"qm_live_relay", 'g'},
    {"qm_live_relay_stop", 'g'},
    {"qm_live_export", 'g'},
    {"qm_live_start_from", 'g'},
    {"qm_control_start", 'S'},
    {"qm_control_stop", 'S'},
    {"qm_control_server", 'S'},
    {"qm_control_new_token", 'S'},
    {"qm_control_drop_session", 'S'},
    {"qm_control_reply", 'h'},
};

// The refusal texts of the label rules, by command.
std::string_view label_refusal(std::string_view command) {
  if (command == "qm_windows_open") return "not_allowed: only the hub opens windows";
  if (command == "qm_launch_apps" || command == "qm_links_launch")
    return "not_allowed: only the hub takes these";
  if (command.starts_with("qm_carry_")) return "not_allowed";
  if (command.starts_with("qm_live_")) return "not_allowed: app windows only";
  return "not_allowed: only the hub";
}

std::optional<std::string_view> expected(std::string_view command, std::string_view label,
                                         bool suite) {
  const bool hub = label == "main";
  const bool app = label.starts_with("app-");
  constexpr std::string_view kOff = "off: not the suite";
  switch (kRules.at(command)) {
    case 's':
      if (!suite) return kOff;
      return std::nullopt;
    case 'h':
      if (!hub) return label_refusal(command);
      return std::nullopt;
    case 'S':
      if (!suite) return kOff;
      if (!hub) return label_refusal(command);
      return std::nullopt;
    case 'g':
      if (!suite) return kOff;
      if (!app) return label_refusal(command);
      return std::nullopt;
    case 'G':
      if (!suite) return kOff;
      if (!app && !hub) return label_refusal(command);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Every kind of caller a window label can name, own pages in pop-ups included, and labels at the
// edges of the rules: "app-" alone is an app window, "app" and "main2" are not.
constexpr std::string_view kCallers[] = {
    "main", "app-tovarine-1", "popup-0", "account", "carry-tovarine",
    "Main", "app-",           "app",     "main2",   ""};

TEST(Dispatcher, AppliesEveryRowsCallerRuleBeforeItsCommand) {
  commands::CommandMap functions;
  for (const auto& row : shell::command_table())
    functions.emplace_back(row.name, [](platform::App&, platform::CommandRequest&) {});
  const commands::Dispatcher dispatcher(shell::command_table(), std::move(functions), {});

  ASSERT_EQ(kRules.size(), shell::command_table().size());
  for (const auto& row : shell::command_table()) {
    ASSERT_TRUE(kRules.contains(row.name)) << row.name;
    for (std::string_view caller : kCallers) {
      for (bool suite : {true, false}) {
        const commands::Route to = dispatcher.route(row.name, caller, suite);
        ASSERT_NE(to.fn, nullptr) << row.name;
        EXPECT_EQ(to.refusal, expected(row.name, caller, suite))
            << row.name << " from " << caller << (suite ? " in the suite" : " single-app");
      }
    }
  }
}

struct AdmissionCase {
  std::string_view caller;
  std::string_view command;
  std::string_view args;    // JSON
  std::string_view answer;  // the error, or its beginning when it ends in ": "; empty: admitted
};

constexpr AdmissionCase kAdmissionCases[] = {
    // Refused callers with malformed arguments hear about the arguments.
    {"app-tovarine-1", "qm_control_reply", "{}",
     "invalid args `id` for command `qm_control_reply`: "},
    {"app-tovarine-1", "qm_control_reply", R"({"id": 1, "missing": 3})",
     "invalid args `missing` for command `qm_control_reply`: "},
    {"app-tovarine-1", "qm_carry_take", "{}", "invalid args `slug` for command `qm_carry_take`: "},
    {"main", "qm_live_session", R"({"view": 5})",
     "invalid args `view` for command `qm_live_session`: "},
    // Well-formed calls meet the rule.
    {"app-tovarine-1", "qm_control_reply", R"({"id": 1})", "not_allowed: only the hub"},
    {"app-tovarine-1", "qm_carry_take", R"({"slug": "tovarine"})", "not_allowed"},
    {"main", "qm_live_session", "{}", "not_allowed: app windows only"},
    {"popup-0", "qm_windows_open", R"({"args": {"app": "tovarine"}})",
     "not_allowed: only the hub opens windows"},
    {"main", "qm_control_reply", R"({"id": 1})", ""},
    {"app-tovarine-1", "qm_live_session", "{}", ""},
};

// What the dispatcher answers before a command runs: its arguments first, then who calls.
TEST(Dispatcher, ArgumentErrorsComeBeforeTheCallerRule) {
  commands::CommandMap functions;
  for (const auto& row : shell::command_table())
    functions.emplace_back(row.name, [](platform::App&, platform::CommandRequest&) {});
  const commands::Dispatcher dispatcher(shell::command_table(), std::move(functions), {});
  for (const auto& c : kAdmissionCases) {
    const commands::Route to = dispatcher.route(c.command, c.caller, true);
    ASSERT_NE(to.fn, nullptr) << c.command;
    const platform::Payload payload = nlohmann::json::parse(c.args);
    const platform::Headers headers;
    const auto got = commands::admission_error(to, commands::Args(c.command, payload, headers));
    const std::string where = std::string(c.command) + " from " + std::string(c.caller);
    if (c.answer.empty()) {
      EXPECT_EQ(got, std::nullopt) << where;
    } else if (c.answer.ends_with(": ")) {
      ASSERT_TRUE(got) << where;
      EXPECT_TRUE(got->starts_with(c.answer)) << where << ": " << *got;
    } else {
      EXPECT_EQ(got, std::string(c.answer)) << where;
    }
  }
}

TEST(Dispatcher, NamesWithoutAFunctionAreNotCommandsOfTheBuild) {
  commands::CommandMap functions;
  functions.emplace_back("qm_info", [](platform::App&, platform::CommandRequest&) {});
  const commands::Dispatcher dispatcher(shell::command_table(), std::move(functions), {});
  EXPECT_NE(dispatcher.route("qm_info", "main", true).fn, nullptr);
  // A row whose command this build lacks is unknown, whoever calls: no refusal reveals it.
  const commands::Route lacking = dispatcher.route("qm_control_start", "app-tovarine-1", true);
  EXPECT_EQ(lacking.fn, nullptr);
  EXPECT_EQ(lacking.refusal, std::nullopt);
  EXPECT_EQ(dispatcher.route("qm_nothing", "main", true).entry, nullptr);
}

}  // namespace
