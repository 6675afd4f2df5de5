#pragma once

#include "commands/registry.h"
#include "commands/table.h"

namespace files {

// The file commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_launch_files", commands::Runs::event_loop, false, false, commands::Caller::any, {}},
    {"qm_read_file", commands::Runs::task, false, true, commands::Caller::any, {}},
    {"qm_write_file", commands::Runs::task, true, false, commands::Caller::any, {}},
    {"qm_stat", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_list_dir", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_open_dialog", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_save_dialog", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_open_folder_dialog", commands::Runs::task, false, false, commands::Caller::any, {}},
};

// Their functions, each file adding its own.
void add_file_commands(commands::CommandMap& map);         // file_commands_gtk.cpp
void add_dialog_commands(commands::CommandMap& map);       // dialog_commands_gtk.cpp
void add_launch_file_commands(commands::CommandMap& map);  // launch_commands_gtk.cpp

inline void register_commands(commands::CommandMap& map) {
  add_file_commands(map);
  add_dialog_commands(map);
  add_launch_file_commands(map);
}

}  // namespace files
