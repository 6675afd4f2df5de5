/*
 * Checks the shell's command table from outside: how a name is looked up, where a command runs,
 * whether its body or answer is raw and which callers it turns away. The tests get entries from
 * the lookup or by walking the table, then read their fields or pass them to the caller check.
 * They share only constant tables, so their order does not matter; one also reads a JSON fixture
 * from the source tree. The last two pin exact output: framework messages and the info answer.
 */
#include "shell/dispatcher_table.h"

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/invoke.h"
#include "platform/states.h"

namespace {

struct NameCase {
  std::string_view name;
  bool found;
};

// The misses sit close to real names: other case, added spaces, one character more or less, bare
// prefixes. The row with a NUL gives its length of 8 explicitly; without it the view would end
// after the 7 characters of `qm_info` and match.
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

TEST(DispatcherTable, MatchesWholeNamesByteForByte) {
  for (const auto& c : kNameCases) {
    const auto* entry = shell::find_command(c.name);
    EXPECT_EQ(entry != nullptr, c.found) << '"' << c.name << '"';
    // A miss is a null pointer, which is right for many rows, so the name is compared only on a
    // hit.
    if (entry) {
      EXPECT_EQ(entry->name, c.name);
    }
  }
}

TEST(DispatcherTable, FindsEveryCommandByItsOwnName) {
  for (const auto& entry : shell::command_table()) {
    const std::string copy(entry.name);  // not the table's own storage
    // Compares addresses, not names: if two entries shared a name, the lookup could return only
    // one of them and the other would fail here.
    EXPECT_EQ(shell::find_command(copy), &entry) << entry.name;
  }
}

// The page's bridge sends a raw body to exactly these and reads raw answers from exactly these;
// a mismatch would hand a command bytes it cannot read. What the bridge does is recorded by its
// JavaScript tests, which keep tests/fixtures/bridge_wire.json equal to what they saw it do.
TEST(DispatcherTable, RawBodiesAndAnswersAreTheBridgesOnes) {
  // Sets, because the order of the table does not matter; comparing them whole catches a name
  // missing on either side.
  std::set<std::string> raw_body;
  std::set<std::string> raw_answer;
  for (const auto& entry : shell::command_table()) {
    if (entry.raw_body) raw_body.emplace(entry.name);
    if (entry.raw_answer) raw_answer.emplace(entry.name);
  }
  std::ifstream in(QM_SOURCE_DIR "/tests/fixtures/bridge_wire.json");
  // With exceptions turned off, a missing or malformed fixture gives a discarded value, which the
  // is_object check below reports as a failure.
  const auto wire = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(wire.is_object());
  EXPECT_EQ(raw_body, wire["raw_body"].get<std::set<std::string>>());
  EXPECT_EQ(raw_answer, wire["raw_answer"].get<std::set<std::string>>());
}

// Commands that wait (dialogs, whole files, the network, a live event) must not hold the
// event-loop thread; those that block a thread while they wait (the network through libcurl, the
// secret store, an update check, a server's start) must not hold one of the runtime's few either.
TEST(DispatcherTable, WaitingCommandsLeaveTheEventLoop) {
  for (std::string_view name :
       {"qm_windows_open", "qm_read_file", "qm_write_file", "qm_stat", "qm_list_dir",
        "qm_open_dialog", "qm_save_dialog", "qm_open_folder_dialog", "qm_live_recv", "qm_live_send",
        "qm_live_browse", "qm_live_export"}) {
    const auto* entry = shell::find_command(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_NE(entry->runs, commands::Runs::event_loop) << name;
  }
  // For these, being off the event loop is not enough: the runtime would be wrong too, so the
  // exact place is compared.
  for (std::string_view name :
       {"qm_account_sign_in", "qm_account_sign_out", "qm_account_cancel", "qm_account_status",
        "qm_account_open_device", "qm_cloud_request", "qm_updates_check", "qm_carry_plan",
        "qm_live_open", "qm_live_start_from"}) {
    const auto* entry = shell::find_command(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->runs, commands::Runs::blocking_pool) << name;
  }
  // The opposite direction: these must stay on the event loop, so moving one to another thread
  // fails here.
  for (std::string_view name : {"qm_info", "qm_test_windows", "qm_set_fullscreen", "qm_live_close",
                                "qm_control_start", "qm_updates_set_auto"}) {
    const auto* entry = shell::find_command(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->runs, commands::Runs::event_loop) << name;
  }
}

// An empty `refusal` means the caller is let through; otherwise it is the exact text of the
// refusal.
struct CallerCase {
  std::string_view command;
  std::string_view label;
  bool suite;
  std::optional<std::string_view> refusal;
};

// The suite is checked before the label: `qm_windows_open` from `app-cad-1` outside the suite
// answers `off: not the suite`, and only within it the text about the hub. Commands without a
// suite rule, such as `qm_launch_apps`, go straight to the label. The label `application` is
// refused where `app-cad-1` passes, so starting with `app` does not make an app window.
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

TEST(DispatcherTable, RefusesCallersBySuiteThenLabel) {
  for (const auto& c : kCallerCases) {
    const auto* entry = shell::find_command(c.command);
    // Stops the test at an unknown name, since the next line dereferences the entry.
    ASSERT_NE(entry, nullptr) << c.command;
    EXPECT_EQ(commands::caller_refusal(*entry, c.label, c.suite), c.refusal)
        << c.command << " " << c.label << " " << c.suite;
  }
}

// The name is echoed unchanged, so `QM_INFO` keeps its capitals although the lookup is
// case-sensitive and finds no such command.
TEST(DispatcherTable, FrameworkTextsCarryTheNameAsSent) {
  EXPECT_EQ(platform::command_not_found_text("QM_INFO"), "Command QM_INFO not found");
  EXPECT_EQ(platform::not_allowed_by_acl_text("plugin:opener|open_url"),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(platform::state_not_managed_text("cfg", "qm_info"),
            "state not managed for field `cfg` on command `qm_info`. You must call `.manage()` "
            "before using this command");
}

TEST(QmInfo, WritesKeysInByteOrder) {
  // The empty name checks that the key is still written, as `""`, rather than left out. `mobile`,
  // `platform` and `shell` are not among the inputs; the function adds them itself.
  const auto answer = shell::info_answer({.app = "cad",
                                          .name = "",
                                          .version = "1.2",
                                          .suite = true,
                                          .store = false,
                                          .window_id = "app-cad-2"});
  // Compared as text, not as parsed JSON, because parsing would hide the order of the keys.
  // QM_VERSION is joined in between the raw literals at compile time, so it has to be a string
  // literal and the test follows the version being built.
  EXPECT_EQ(answer.dump(),
            R"({"app":"cad","mobile":false,"name":"","platform":"linux","shell":")" QM_VERSION
            R"(",)"
            R"("store":false,"suite":true,"version":"1.2","windowId":"app-cad-2"})");
}

}  // namespace
