#pragma once

#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"

namespace carry {

inline constexpr std::string_view kNotAllowed = "not_allowed";

// The carry-over commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_carry_plan", commands::Runs::blocking_pool, false, false, commands::Caller::hub,
     kNotAllowed},
    {"qm_carry_put", commands::Runs::event_loop, false, false, commands::Caller::carry_reader,
     kNotAllowed},
    {"qm_carry_take", commands::Runs::event_loop, false, false, commands::Caller::hub, kNotAllowed},
    {"qm_carry_done", commands::Runs::event_loop, false, false, commands::Caller::hub, kNotAllowed},
};

void register_commands(commands::CommandMap& map);

}  // namespace carry
