/*
 * Describes the control server commands as compile-time rows of the command table. Each row ties a
 * command name to where it runs, which caller it accepts and the text a refused caller gets, plus
 * its arguments where it takes some. The functions behind the names are added separately, through
 * register_commands.
 */
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "commands/table.h"

namespace control {

// Shared by both caller kinds below: qm_control_reply asks for hub, the other rows for suite_hub.
inline constexpr std::string_view kOnlyTheHub = "not_allowed: only the hub";

// Only the id is required by its type; answer and missing are declared optional.
inline constexpr commands::ArgSpec kReplyTakes[] = {
    commands::arg<std::uint64_t>("id"), commands::arg<std::optional<nlohmann::json>>("answer"),
    commands::arg<std::optional<bool>>("missing")};
// Text, because sessions are keyed by string, unlike the numeric id of a reply.
inline constexpr commands::ArgSpec kDropTakes[] = {commands::arg<std::string>("id")};

// The control server commands' rows of the command table; all six run on the event loop.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_control_start",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite_hub,
     .refusal = kOnlyTheHub},
    {.name = "qm_control_stop",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite_hub,
     .refusal = kOnlyTheHub},
    {.name = "qm_control_server",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite_hub,
     .refusal = kOnlyTheHub},
    {.name = "qm_control_new_token",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite_hub,
     .refusal = kOnlyTheHub},
    {.name = "qm_control_drop_session",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::suite_hub,
     .refusal = kOnlyTheHub,
     .takes = kDropTakes},
    {.name = "qm_control_reply",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::hub,
     .refusal = kOnlyTheHub,
     .takes = kReplyTakes},
};

// Their functions (commands.cpp).
void register_commands(commands::CommandMap& map);

}  // namespace control
