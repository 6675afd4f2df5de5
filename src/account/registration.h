#pragma once

#include "commands/table.h"

namespace account {

// The sign-in and cloud commands' rows of the command table. Their functions are not built yet:
// the names answer "Command <name> not found" until a register_commands adds them.
inline constexpr commands::CommandEntry kCommandRows[] = {
    // name, runs, raw body, raw answer, caller, refusal
    {"qm_account_sign_in", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_account_sign_out", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_account_cancel", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_account_status", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_account_open_device", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_account_window", commands::Runs::task, false, false, commands::Caller::any, {}},
    {"qm_cloud_request", commands::Runs::task, true, true, commands::Caller::any, {}},
};

}  // namespace account
