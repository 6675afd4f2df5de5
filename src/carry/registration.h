#pragma once

#include <string_view>

#include "commands/registry.h"
#include "commands/table.h"

namespace carry {

inline constexpr std::string_view kNotAllowed = "not_allowed";

// The carry-over commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_carry_plan",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::hub,
     .refusal = kNotAllowed},
    {.name = "qm_carry_put",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::carry_reader,
     .refusal = kNotAllowed},
    {.name = "qm_carry_take",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::hub,
     .refusal = kNotAllowed},
    {.name = "qm_carry_done",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::hub,
     .refusal = kNotAllowed},
};

void register_commands(commands::CommandMap& map);

}  // namespace carry
