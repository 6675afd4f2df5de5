#pragma once

// What a window does with its session beyond its own page: announce it on the local network under a
// short tag, withdraw the announcement, look a tag up, and link the session to the site's relay.
// Every function here runs after the dispatcher's live gate, with the window's key (its label).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "live/net/relay_link.h"
#include "live/page/registry.h"

namespace live::page {

// The `args` of advertise, unadvertise and browse: a tag, or a relay room code that stands for one.
struct AdArgs {
  std::optional<std::string> tag;
  std::optional<std::string> room;
  std::string app;  // advertise: the app the page believes the session is (empty: any)
  std::optional<std::uint64_t> ms;  // browse: how long to look
};

// The `args` of the relay command.
struct RelayArgs {
  std::string url;
  std::string ticket;
};

inline constexpr std::string_view kNoSessionInWindow = "error: no session in this window";
inline constexpr std::string_view kNotTheSitesRelay = "not_allowed: not the site's relay";
inline constexpr std::string_view kBadTicket = "error: bad ticket";
// The program is ending and announces nothing more.
inline constexpr std::string_view kAnnouncerStopped = "error: announcements have stopped";

// Announces the window's session under the tag. Blocks on the mDNS daemon: off the event loop.
std::expected<void, std::string> advertise(LiveRegistry& registry, const std::string& key,
                                           const AdArgs& args);

// Withdraws the window's own announcement of the tag; fails only on a bad tag or room.
std::expected<void, std::string> unadvertise(LiveRegistry& registry, const std::string& key,
                                             const AdArgs& args);

// The rows (compact JSON) of the first resolution of the tag within the wait, or "[]". Blocks for
// up to the wait: off the event loop.
std::expected<std::string, std::string> browse(LiveRegistry& registry, const AdArgs& args);

// Starts the window session's relay link, replacing (and stopping) a running one. `site_base` is
// the account's base URL as it stands now.
std::expected<void, std::string> start_relay(LiveRegistry& registry, const std::string& key,
                                             const RelayArgs& args, std::string_view site_base,
                                             net::RelayOptions options = {});

// Stops the window session's relay link, when there is one.
void stop_relay(LiveRegistry& registry, const std::string& key);

}  // namespace live::page
