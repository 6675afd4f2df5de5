#pragma once

#include "commands/table.h"

namespace updates {

// The update commands' rows of the command table. Their functions are not built yet: the names
// answer "Command <name> not found" until a register_commands adds them.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_updates_check", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_updates_status", commands::Runs::event_loop, false, false, commands::Caller::any, {}},
    {"qm_updates_set_auto", commands::Runs::event_loop, false, false, commands::Caller::any, {}},
};

}  // namespace updates
