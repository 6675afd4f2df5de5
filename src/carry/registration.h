/*
 * Ties four command names to where each runs, which caller may use it and which named arguments
 * are checked first. A row and its function meet only by name, so a row whose name has no function
 * in the command map is routed nowhere.
 */
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "commands/table.h"

namespace carry {

inline constexpr std::string_view kNotAllowed = "not_allowed";

inline constexpr commands::ArgSpec kTakeTakes[] = {commands::arg<std::string>("slug")};
// Checked in this order, so a call with both `slug` and `ok` wrong hears about `slug`. `result`
// takes any JSON value, null included, but its key must be present.
inline constexpr commands::ArgSpec kDoneTakes[] = {commands::arg<std::string>("slug"),
                                                   commands::arg<bool>("ok"),
                                                   commands::arg<nlohmann::json>("result")};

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
     .refusal = kNotAllowed,
     .takes = kTakeTakes},
    {.name = "qm_carry_done",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::hub,
     .refusal = kNotAllowed,
     .takes = kDoneTakes},
};

void register_commands(commands::CommandMap& map);

}  // namespace carry
