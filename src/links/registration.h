#pragma once

#include "commands/registry.h"
#include "commands/table.h"
#include "links/links.h"

namespace links {

// The command-line commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_launch_apps", commands::Runs::event_loop, false, false, commands::Caller::hub,
     kOnlyTheHubTakesThese},
    {"qm_links_launch", commands::Runs::event_loop, false, false, commands::Caller::hub,
     kOnlyTheHubTakesThese},
};

// Their functions (launch_commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace links
