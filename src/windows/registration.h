/*
 * Describes the window commands as table rows: where each runs, who may call it, and the refusal
 * text and arguments where it has them. The rows hold no functions; those go into a map by name
 * through register_commands, so renaming a command means changing both its row and its add
 * function.
 */
#pragma once

#include <string_view>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "windows/open_request.h"

// Ties the argument's member names to the fields of OpenArgs. It stands before kOpenTakes because
// a specialization must be declared before the first use that would instantiate the template.
template <>
struct commands::Record<windows::OpenArgs> {
  static constexpr std::string_view name = "OpenArgs";
  static constexpr auto fields = std::tuple{commands::field("app", &windows::OpenArgs::app),
                                            commands::field("paths", &windows::OpenArgs::paths),
                                            commands::field("search", &windows::OpenArgs::search)};
};

namespace windows {

// Starts like kNotAllowedPrefix, so a refused caller and a refused path can be recognized by the
// same prefix.
inline constexpr std::string_view kOnlyTheHubOpensWindows =
    "not_allowed: only the hub opens windows";

// Opening takes one record under the name "args"; focusing takes a bare string.
inline constexpr commands::ArgSpec kOpenTakes[] = {commands::arg<OpenArgs>("args")};
inline constexpr commands::ArgSpec kFocusTakes[] = {commands::arg<std::string>("id")};

// The window commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_windows_open",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::suite_hub,
     .refusal = kOnlyTheHubOpensWindows,
     .takes = kOpenTakes},
    {.name = "qm_windows_list",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite},
    {.name = "qm_windows_focus",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite,
     .takes = kFocusTakes},
    {.name = "qm_windows_focus_hub",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite},
    {.name = "qm_close_window",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
    {.name = "qm_set_fullscreen",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
    {.name = "qm_launch_files",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
};

// Their functions, each file adding its own.
void add_window_commands(commands::CommandMap& map);       // window_commands.cpp
void add_launch_file_commands(commands::CommandMap& map);  // launch_commands.cpp

// Meant to run once per map: add_launch_file_commands appends without looking for an existing
// entry, so a second call would add a duplicate.
inline void register_commands(commands::CommandMap& map) {
  add_window_commands(map);
  add_launch_file_commands(map);
}

}  // namespace windows
