/*
 * Sets out as compile-time data how the page's live commands are called. A row gives a command's
 * name, where it runs and which callers it admits; the gated rows add a refusal text and, except
 * for start-from, a list of named arguments. Those lists are built from argument structs, whose
 * keys are tied to their members by the Record specializations. The rows hold no functions:
 * register_commands takes the map for those. Open and start-from run on the blocking pool because
 * starting a session server blocks its thread.
 */
#pragma once

#include <string_view>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "live/page/discovery.h"
#include "live/page/page_connections.h"
#include "live/page/registry.h"

// The Record specializations stand above the argument lists because C++ wants an explicit
// specialization declared before the first use that would instantiate it.
template <>
struct commands::Record<live::page::AdArgs> {
  static constexpr std::string_view name = "AdArgs";
  // The key is a separate string from the member pointer, so renaming a member leaves the page's
  // key unchanged. Here app is the one field declared through field_or_default.
  static constexpr auto fields =
      std::tuple{commands::field("tag", &live::page::AdArgs::tag),
                 commands::field("room", &live::page::AdArgs::room),
                 commands::field_or_default("app", &live::page::AdArgs::app),
                 commands::field("ms", &live::page::AdArgs::ms)};
};

template <>
struct commands::Record<live::page::RelayArgs> {
  static constexpr std::string_view name = "RelayArgs";
  static constexpr auto fields =
      std::tuple{commands::field("url", &live::page::RelayArgs::url),
                 commands::field("ticket", &live::page::RelayArgs::ticket)};
};

template <>
struct commands::Record<live::page::OpenArgs> {
  static constexpr std::string_view name = "OpenArgs";
  // Any text fits kind at this level; the type does not limit it to "local" or "join". The schema
  // member is an optional, so an absent number stays distinct from 0.
  static constexpr auto fields =
      std::tuple{commands::field("kind", &live::page::OpenArgs::kind),
                 commands::field("url", &live::page::OpenArgs::url),
                 commands::field("app", &live::page::OpenArgs::app),
                 commands::field("schema", &live::page::OpenArgs::schema)};
};

namespace live::page {

// The named arguments of the gated commands, in the order each takes them; the tablet mode's
// "view" must be text when present.
inline constexpr auto kView = commands::arg<std::optional<std::string>>("view");
// Shared by the session, relay-stop and export rows, so a change here reaches all three.
inline constexpr commands::ArgSpec kViewTakes[] = {kView};
// The view comes before the args here, the reverse of the advertise and relay lists.
inline constexpr commands::ArgSpec kOpenTakes[] = {kView, commands::arg<OpenArgs>("args")};
// Advertise, unadvertise and browse share this list, so a field added to AdArgs concerns all
// three.
inline constexpr commands::ArgSpec kAdTakes[] = {commands::arg<AdArgs>("args"), kView};
inline constexpr commands::ArgSpec kRelayTakes[] = {commands::arg<RelayArgs>("args"), kView};

// The page-facing live commands' rows of the command table.
inline constexpr commands::CommandEntry kCommandRows[] = {
    {.name = "qm_live_open",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly,
     .takes = kOpenTakes},
    {.name = "qm_live_send",
     .runs = commands::Runs::runtime,
     .caller = commands::Caller::live_owner},
    {.name = "qm_live_recv",
     .runs = commands::Runs::runtime,
     .caller = commands::Caller::live_owner},
    {.name = "qm_live_close",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::live_owner},
    {.name = "qm_live_session",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly,
     .takes = kViewTakes},
    {.name = "qm_live_advertise",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly,
     .takes = kAdTakes},
    {.name = "qm_live_unadvertise",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly,
     .takes = kAdTakes},
    {.name = "qm_live_browse",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate_or_hub,
     .refusal = kAppWindowsOnly,
     .takes = kAdTakes},
    {.name = "qm_live_relay",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly,
     .takes = kRelayTakes},
    {.name = "qm_live_relay_stop",
     .runs = commands::Runs::event_loop,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly,
     .takes = kViewTakes},
    {.name = "qm_live_export",
     .runs = commands::Runs::runtime,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly,
     .takes = kViewTakes},
    {.name = "qm_live_start_from",
     .runs = commands::Runs::blocking_pool,
     .caller = commands::Caller::live_gate,
     .refusal = kAppWindowsOnly},
};

// The functions of the connection and session commands (live_commands.cpp).
void register_commands(commands::CommandMap& map);

// Ends a destroyed window's connections and session; registered once for every window.
void watch_windows(platform::App& app);

}  // namespace live::page
