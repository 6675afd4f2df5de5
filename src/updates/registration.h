#pragma once

#include "commands/registry.h"
#include "commands/table.h"

namespace updates {

// The update commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_updates_check", commands::Runs::blocking_pool, false, false, commands::Caller::any, {}},
    {"qm_updates_status", commands::Runs::event_loop, false, false, commands::Caller::any, {}},
    {"qm_updates_set_auto", commands::Runs::event_loop, false, false, commands::Caller::any, {}},
};

// Their functions (commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace updates
