/*
 * Describes how the file commands are run and gathers their functions into one map. The four that
 * read or write the file system run on the blocking pool, and the three dialog commands on the
 * event loop. The rows hold names but no functions, so a command needs both a row here and an
 * entry added through register_commands.
 */
#pragma once

#include "commands/dispatcher.h"
#include "commands/table.h"

namespace files {

// The file commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_read_file",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_write_file",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_stat", .runs = commands::Runs::blocking_pool, .caller = commands::Caller::any},
    {.name = "qm_list_dir", .runs = commands::Runs::blocking_pool, .caller = commands::Caller::any},
    {.name = "qm_open_dialog", .runs = commands::Runs::event_loop, .caller = commands::Caller::any},
    {.name = "qm_save_dialog", .runs = commands::Runs::event_loop, .caller = commands::Caller::any},
    {.name = "qm_open_folder_dialog",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
};

// Their functions, each file adding its own.
void add_file_commands(commands::CommandMap& map);    // file_commands.cpp
void add_dialog_commands(commands::CommandMap& map);  // dialog_commands.cpp

// Inline, so that several sources can include this header without defining the function twice.
inline void register_commands(commands::CommandMap& map) {
  add_file_commands(map);
  add_dialog_commands(map);
}

}  // namespace files
