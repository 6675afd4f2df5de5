#pragma once

#include "commands/registry.h"
#include "commands/table.h"

namespace account {

// The sign-in and cloud commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_account_sign_in", commands::Runs::blocking_pool, false, false, commands::Caller::any, {}},
    {"qm_account_sign_out", commands::Runs::blocking_pool, false, false, commands::Caller::any, {}},
    {"qm_account_cancel", commands::Runs::blocking_pool, false, false, commands::Caller::any, {}},
    {"qm_account_status", commands::Runs::blocking_pool, false, false, commands::Caller::any, {}},
    {"qm_account_open_device",
     commands::Runs::blocking_pool,
     false,
     false,
     commands::Caller::any,
     {}},
    {"qm_account_window", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_cloud_request", commands::Runs::blocking_pool, true, true, commands::Caller::any, {}},
};

// Their functions (commands_gtk.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace account
