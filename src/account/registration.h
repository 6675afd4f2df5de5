#pragma once

#include "commands/dispatcher.h"
#include "commands/table.h"

namespace account {

// The sign-in and cloud commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_account_sign_in",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_account_sign_out",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_account_cancel",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_account_status",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_account_open_device",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
    {.name = "qm_account_window",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::any},
    {.name = "qm_cloud_request",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::any},
};

// Their functions (commands.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace account
