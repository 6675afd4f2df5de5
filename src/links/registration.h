#pragma once

#include "commands/dispatcher.h"
#include "commands/table.h"
#include "links/links.h"

namespace links {

// The command-line commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_launch_apps",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::hub,
     .refusal = kOnlyTheHubTakesThese},
    {.name = "qm_links_launch",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::hub,
     .refusal = kOnlyTheHubTakesThese},
};

// Their functions (launch_commands.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace links
