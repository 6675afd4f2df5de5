#pragma once

#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"

namespace control {

inline constexpr std::string_view kOnlyTheHub = "not_allowed: only the hub";

// The control server commands' rows of the command table; all six run on the event loop.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_control_start", commands::Runs::event_loop, false, false, commands::Caller::suite_hub,
     kOnlyTheHub},
    {"qm_control_stop", commands::Runs::event_loop, false, false, commands::Caller::suite_hub,
     kOnlyTheHub},
    {"qm_control_server", commands::Runs::event_loop, false, false, commands::Caller::suite_hub,
     kOnlyTheHub},
    {"qm_control_new_token", commands::Runs::event_loop, false, false, commands::Caller::suite_hub,
     kOnlyTheHub},
    {"qm_control_drop_session", commands::Runs::event_loop, false, false,
     commands::Caller::suite_hub, kOnlyTheHub},
    {"qm_control_reply", commands::Runs::event_loop, false, false, commands::Caller::hub,
     kOnlyTheHub},
};

// Their functions (commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace control
