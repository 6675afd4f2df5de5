#pragma once

#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"
#include "live/page/registry.h"

namespace live::page {

// The page-facing live commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_live_open",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_send",
     .runs = commands::Runs::runtime,
     .caller = commands::Caller::live_owner},
    {.name = "qm_live_recv",
     .runs = commands::Runs::runtime,
     .caller = commands::Caller::live_owner},
    {.name = "qm_live_close",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::live_owner},
    {.name = "qm_live_session",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_advertise",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_unadvertise",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_browse",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate_or_hub,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_relay",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_relay_stop",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_export",
     .runs = commands::Runs::runtime,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
    {.name = "qm_live_start_from",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
};

// The functions of the connection and session commands (live_commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

// Ends a destroyed window's connections and session; registered once for every window.
void watch_windows(platform::App& app);

}  // namespace live::page
