#pragma once

// What the session commands do for a window: tell where its session listens, export its state,
// start it from an exported state.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/page/registry.h"

namespace live::page {

inline constexpr std::string_view kNoSessionError = "error: no session in this window";
inline constexpr std::string_view kSessionStoppedError = "error: the session has stopped";
inline constexpr std::string_view kNotASessionState = "error: not a session state";

// {"running":…,"port":…,"addrs":[…],"app":…}, compact, in that order.
std::string session_info_json(const SessionInfo& info);

// The window's session state as MessagePack bytes; waits for the server, holding no lock.
boost::asio::awaitable<std::expected<Bytes, std::string>> export_session(LiveRegistry& registry,
                                                                         std::string key);

// The app and schema a state names: the first "app" text (else empty) and the first "schema"
// integer (its low 32 bits; 1 when negative, absent or not an integer).
struct StateLabel {
  std::string app;
  std::uint32_t schema = 1;
};
StateLabel state_label(const Value& state);

// Starts the window's session (an app window of the suite, keyed by its label, as the
// dispatcher's gate let it through) from exported state bytes (blocking while the server starts)
// and answers its information. The new session has no owner until the page's next local open.
std::expected<SessionInfo, std::string> start_session_from(LiveRegistry& registry,
                                                           std::string_view label,
                                                           const std::optional<Bytes>& body);

}  // namespace live::page
