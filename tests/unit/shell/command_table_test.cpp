#include "shell/command_table.h"

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/invoke.h"
#include "platform/states.h"

namespace {

struct NameCase {
  std::string_view name;
  bool found;
};

constexpr NameCase kNameCases[] = {
    {"qm_info", true},
    {"qm_stat", true},
    {"qm_control_drop_session", true},
    {"qm_open_folder_dialog", true},
    {"QM_INFO", false},
    {"qm_Info", false},
    {"qm_info ", false},
    {" qm_info", false},
    {"qm_inf", false},
    {"qm_info_", false},
    {"qm_control_drop_sessio", false},
    {"qm_control_drop_session_", false},
    {"qm_control_drop_sessions", false},
    {"qm_live", false},
    {"qm_live_", false},
    {"qm_windows", false},
    {std::string_view("qm_info\0", 8), false},
    {"", false},
    // Tablet-only names: this shell has no such commands.
    {"qm_open_url", false},
    {"qm_live_view_closed", false},
};

TEST(CommandTable, MatchesWholeNamesByteForByte) {
  for (const auto& c : kNameCases) {
    const auto* entry = shell::find_command(c.name);
    EXPECT_EQ(entry != nullptr, c.found) << '"' << c.name << '"';
    if (entry) {
      EXPECT_EQ(entry->name, c.name);
    }
  }
}

TEST(CommandTable, FindsEveryCommandByItsOwnName) {
  for (const auto& entry : shell::command_table()) {
    const std::string copy(entry.name);  // not the table's own storage
    EXPECT_EQ(shell::find_command(copy), &entry) << entry.name;
  }
}

// What the desktop bridge sends, as its JavaScript tests recorded it in
// tests/fixtures/bridge_wire.json: every command it calls, those it sends a raw body to and those
// whose raw answer it reads. Each is a command of the table; a bridge that calls a name the table
// lacks gets "Command <name> not found" on the desktop.
TEST(CommandTable, EveryCommandTheBridgeSendsIsInTheTable) {
  std::ifstream in(QM_SOURCE_DIR "/tests/fixtures/bridge_wire.json");
  const auto wire = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(wire.is_object());
  for (const char* list : {"commands", "raw_body", "raw_answer"}) {
    ASSERT_TRUE(wire.contains(list)) << list;
    ASSERT_FALSE(wire[list].empty()) << list;
    for (const auto& name : wire[list].get<std::set<std::string>>())
      EXPECT_NE(shell::find_command(name), nullptr) << list << ": " << name;
  }
  // Raw bodies and answers are of commands the bridge calls.
  const auto sent = wire["commands"].get<std::set<std::string>>();
  for (const char* list : {"raw_body", "raw_answer"})
    for (const auto& name : wire[list].get<std::set<std::string>>())
      EXPECT_TRUE(sent.contains(name)) << list << ": " << name;
}

// Each place a command runs is the place of its work: GTK on the event loop, waits that hold no
// thread on the runtime, and what blocks a thread (the network through libcurl, the secret store,
// the file system, a server's start, the daemon, an update check) on the blocking pool, never on
// the event loop or one of the runtime's few threads.
TEST(CommandTable, EachCommandRunsWhereItsWorkIs) {
  struct Place {
    commands::Runs runs;
    std::vector<std::string_view> names;
  };
  const Place places[] = {
      {commands::Runs::event_loop,
       {"qm_info", "qm_test_windows", "qm_set_fullscreen", "qm_close_window", "qm_windows_list",
        "qm_open_dialog", "qm_save_dialog", "qm_open_folder_dialog", "qm_account_window",
        "qm_live_close", "qm_control_start", "qm_updates_set_auto"}},
      {commands::Runs::runtime, {"qm_live_recv", "qm_live_send", "qm_live_export"}},
      {commands::Runs::blocking_pool,
       {"qm_windows_open", "qm_read_file", "qm_write_file", "qm_stat", "qm_list_dir",
        "qm_account_sign_in", "qm_account_sign_out", "qm_account_cancel", "qm_account_status",
        "qm_account_open_device", "qm_cloud_request", "qm_updates_check", "qm_carry_plan",
        "qm_live_open", "qm_live_start_from", "qm_live_browse", "qm_live_advertise",
        "qm_live_unadvertise", "qm_live_relay"}},
  };
  for (const auto& place : places) {
    for (std::string_view name : place.names) {
      const auto* entry = shell::find_command(name);
      ASSERT_NE(entry, nullptr) << name;
      EXPECT_EQ(entry->runs, place.runs) << name;
    }
  }
}

struct CallerCase {
  std::string_view command;
  std::string_view label;
  bool suite;
  std::optional<std::string_view> refusal;
};

constexpr CallerCase kCallerCases[] = {
    {"qm_info", "popup-3", false, std::nullopt},
    {"qm_windows_list", "app-cad-1", true, std::nullopt},
    {"qm_windows_list", "main", false, "off: not the suite"},
    {"qm_windows_open", "main", true, std::nullopt},
    {"qm_windows_open", "app-cad-1", true, "not_allowed: only the hub opens windows"},
    {"qm_windows_open", "app-cad-1", false, "off: not the suite"},
    {"qm_launch_apps", "app-cad-1", false, "not_allowed: only the hub takes these"},
    {"qm_links_launch", "main", false, std::nullopt},
    {"qm_carry_take", "carry-cad", true, "not_allowed"},
    {"qm_live_open", "app-cad-1", true, std::nullopt},
    {"qm_live_open", "main", true, "not_allowed: app windows only"},
    {"qm_live_open", "application", true, "not_allowed: app windows only"},
    {"qm_live_open", "app-cad-1", false, "off: not the suite"},
    {"qm_live_browse", "main", true, std::nullopt},
    {"qm_live_browse", "account", true, "not_allowed: app windows only"},
    {"qm_control_start", "main", false, "off: not the suite"},
    {"qm_control_start", "app-cad-1", true, "not_allowed: only the hub"},
    {"qm_control_reply", "main", false, std::nullopt},
    {"qm_control_reply", "popup-1", false, "not_allowed: only the hub"},
};

TEST(CommandTable, RefusesCallersBySuiteThenLabel) {
  for (const auto& c : kCallerCases) {
    const auto* entry = shell::find_command(c.command);
    ASSERT_NE(entry, nullptr) << c.command;
    EXPECT_EQ(commands::caller_refusal(*entry, c.label, c.suite), c.refusal)
        << c.command << " " << c.label << " " << c.suite;
  }
}

TEST(CommandTable, FrameworkTextsCarryTheNameAsSent) {
  EXPECT_EQ(platform::command_not_found_text("QM_INFO"), "Command QM_INFO not found");
  EXPECT_EQ(platform::not_allowed_by_acl_text("plugin:opener|open_url"),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(platform::state_not_managed_text("cfg", "qm_info"),
            "state not managed for field `cfg` on command `qm_info`. You must call `.manage()` "
            "before using this command");
}

TEST(QmInfo, WritesKeysInByteOrder) {
  const auto answer = shell::info_answer({.app = "cad",
                                          .name = "",
                                          .version = "1.2",
                                          .suite = true,
                                          .store = false,
                                          .window_id = "app-cad-2"});
  EXPECT_EQ(answer.dump(),
            R"({"app":"cad","mobile":false,"name":"","platform":"linux","shell":")" QM_VERSION
            R"(",)"
            R"("store":false,"suite":true,"version":"1.2","windowId":"app-cad-2"})");
}

}  // namespace
