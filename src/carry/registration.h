#pragma once

#include <string_view>

#include "commands/table.h"

namespace carry {

inline constexpr std::string_view kNotAllowed = "not_allowed";

// The carry-over commands' rows of the command table. Their functions are not built yet: the
// names answer "Command <name> not found" until a register_commands adds them.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_carry_plan", commands::Runs::task, false, false, commands::Caller::hub, kNotAllowed},
    {"qm_carry_put", commands::Runs::event_loop, false, false, commands::Caller::carry_reader,
     kNotAllowed},
    {"qm_carry_take", commands::Runs::event_loop, false, false, commands::Caller::hub, kNotAllowed},
    {"qm_carry_done", commands::Runs::event_loop, false, false, commands::Caller::hub, kNotAllowed},
};

}  // namespace carry
