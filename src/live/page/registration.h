#pragma once

#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"
#include "live/page/registry.h"

namespace live::page {

// The page-facing live commands' rows of the command table. The advertise, browse and relay
// commands have no functions yet and answer "Command <name> not found".
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_live_open", commands::Runs::blocking_pool, false, false, commands::Caller::live_gate,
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
    {"qm_live_start_from", commands::Runs::blocking_pool, true, false, commands::Caller::live_gate,
     kAppWindowsOnly},
};

// The functions of the connection and session commands (live_commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

// Ends a destroyed window's connections and session; registered once for every window.
void watch_windows(platform::App& app);

}  // namespace live::page
