#pragma once

#include "commands/dispatcher.h"
#include "commands/table.h"

namespace updates {

// The update commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_updates_check",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_updates_status",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
    {.name = "qm_updates_set_auto",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
};

// Their functions (commands.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace updates
