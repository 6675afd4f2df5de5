#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/table.h"

namespace shell {

// The shell's own commands' rows.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_info", .runs = commands::Runs::event_loop, .caller = commands::Caller::any},
    {.name = "qm_test_windows",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
};

inline constexpr std::string_view kPlatform = "linux";

// All commands of every feature, ordered by name length, then bytewise.
std::span<const commands::CommandEntry> command_table();

// The entry whose name is exactly `name` (letter case, length and every byte), or nullptr.
const commands::CommandEntry* find_command(std::string_view name);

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
