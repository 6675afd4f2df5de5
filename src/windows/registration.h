#pragma once

#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"

namespace windows {

inline constexpr std::string_view kOnlyTheHubOpensWindows =
    "not_allowed: only the hub opens windows";

// The window commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_windows_open",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::suite_hub,
     .refusal = kOnlyTheHubOpensWindows},
    {.name = "qm_windows_list",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite},
    {.name = "qm_windows_focus",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite},
    {.name = "qm_windows_focus_hub",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite},
    {.name = "qm_close_window",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
    {.name = "qm_set_fullscreen",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
};

// Their functions (window_commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace windows
