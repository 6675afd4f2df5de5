#pragma once

#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"

namespace windows {

inline constexpr std::string_view kOnlyTheHubOpensWindows =
    "not_allowed: only the hub opens windows";

// The window commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_windows_open", commands::Runs::task, false, false, commands::Caller::suite_hub,
     kOnlyTheHubOpensWindows},
    {"qm_windows_list", commands::Runs::event_loop, false, false, commands::Caller::suite, {}},
    {"qm_windows_focus", commands::Runs::event_loop, false, false, commands::Caller::suite, {}},
    {"qm_windows_focus_hub", commands::Runs::event_loop, false, false, commands::Caller::suite, {}},
    {"qm_close_window", commands::Runs::event_loop, false, false, commands::Caller::any, {}},
    {"qm_set_fullscreen", commands::Runs::event_loop, false, false, commands::Caller::any, {}},
};

// Their functions (window_commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace windows
