#pragma once

#include <string_view>

#include "commands/table.h"

namespace live::page {

inline constexpr std::string_view kAppWindowsOnly = "not_allowed: app windows only";

// The page-facing live commands' rows of the command table. Their functions are not built yet:
// the names answer "Command <name> not found" until a register_commands adds them.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_live_open", commands::Runs::task, false, false, commands::Caller::live_gate,
     kAppWindowsOnly},
    {"qm_live_send", commands::Runs::task, true, false, commands::Caller::live_owner, {}},
    {"qm_live_recv", commands::Runs::task, false, true, commands::Caller::live_owner, {}},
    {"qm_live_close", commands::Runs::event_loop, false, false, commands::Caller::live_owner, {}},
    {"qm_live_session", commands::Runs::event_loop, false, false, commands::Caller::live_gate,
     kAppWindowsOnly},
    {"qm_live_advertise", commands::Runs::task, false, false, commands::Caller::live_gate,
     kAppWindowsOnly},
    {"qm_live_unadvertise", commands::Runs::task, false, false, commands::Caller::live_gate,
     kAppWindowsOnly},
    {"qm_live_browse", commands::Runs::task, false, false, commands::Caller::live_gate_or_hub,
     kAppWindowsOnly},
    {"qm_live_relay", commands::Runs::task, false, false, commands::Caller::live_gate,
     kAppWindowsOnly},
    {"qm_live_relay_stop", commands::Runs::event_loop, false, false, commands::Caller::live_gate,
     kAppWindowsOnly},
    {"qm_live_export", commands::Runs::task, false, true, commands::Caller::live_gate,
     kAppWindowsOnly},
    {"qm_live_start_from", commands::Runs::task, true, false, commands::Caller::live_gate,
     kAppWindowsOnly},
};

}  // namespace live::page
