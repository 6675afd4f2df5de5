#pragma once

#include <string_view>

namespace live::net {

// Eight symbols of the code alphabet, upper case only: the room part of a relay address.
bool is_room_code(std::string_view text);

// Whether `url` is the site's relay address for `role` ("join" or "host"): the site's base URL with
// its scheme turned into ws/wss, "/live/relay/<role>/" and a room code, nothing after it.
bool is_site_relay_url(std::string_view url, std::string_view site_base, std::string_view role);

// Whether a page may have the shell open `url` as a join connection: a session on the local network
// (ws://host:port/live) or the site's relay join address. Nothing else is ever opened.
bool parse_join_url(std::string_view url, std::string_view site_base);

}  // namespace live::net
