/*
 * Merges the features' command rows into one sorted table at compile time, checks it there, and
 * offers it whole or by name. It also builds the JSON answer describing the app and the asking
 * window.
 */
#include "shell/command_table.h"

#include "account/registration.h"
#include "carry/registration.h"
#include "control/registration.h"
#include "files/registration.h"
#include "links/registration.h"
#include "live/page/registration.h"
#include "shell/config.h"
#include "updates/registration.h"
#include "windows/registration.h"

namespace shell {
namespace {

using commands::Runs;

// Every command of the shell: each feature lists its own rows.
constexpr auto kTable =
    commands::sorted_table(kCommandRows, windows::kCommandRows, files::kCommandRows,
                           links::kCommandRows, carry::kCommandRows, account::kCommandRows,
                           updates::kCommandRows, live::page::kCommandRows, control::kCommandRows);

constexpr auto count_runs(Runs runs) {
  return std::count_if(kTable.begin(), kTable.end(),
                       [runs](const commands::CommandEntry& e) { return e.runs == runs; });
}

// Adding or removing a row means changing the total and the count for its Runs value, or the build
// stops. The three counts add up to the total, 28 + 3 + 19 = 50, so no row can have another Runs
// value.
static_assert(kTable.size() == 50);
static_assert(count_runs(Runs::event_loop) == 28);
static_assert(count_runs(Runs::runtime) == 3);
static_assert(count_runs(Runs::blocking_pool) == 19);
static_assert(commands::names_fit(kTable));

}  // namespace

// The span points into the constexpr table, so it stays valid for the whole run.
std::span<const commands::CommandEntry> command_table() {
  return kTable;
}

const commands::CommandEntry* find_command(std::string_view name) {
  return commands::find_in_table(kTable, name);
}

nlohmann::json info_answer(const InfoValues& values) {
  // nlohmann's objects keep their keys in byte order, which is the order the answer is written in.
  return nlohmann::json{
      {"app", values.app},     {"mobile", false},           {"name", values.name},
      {"platform", kPlatform}, {"shell", kShellVersion},    {"store", values.store},
      {"suite", values.suite}, {"version", values.version}, {"windowId", values.window_id},
  };
}

}  // namespace shell
