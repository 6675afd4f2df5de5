#pragma once

// What the page-side connection commands do, apart from reading their arguments and answering:
// open (the window's own session; the join kind is handed to the join transport), send a batch,
// one long poll, close.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/page/registry.h"

namespace live::page {

inline constexpr std::string_view kKindLocal = "local";
inline constexpr std::string_view kKindJoin = "join";
inline constexpr std::string_view kBadKindError = "error: kind is local or join";
inline constexpr std::string_view kAnotherAppsSession = "not_allowed: another app's session";
inline constexpr std::string_view kBusyError = "busy: this window already has a session";
inline constexpr std::string_view kNotALiveAddress = "not_allowed: not a live session's address";
inline constexpr std::string_view kNoSuchConnection = "closed: no such connection";
inline constexpr std::string_view kErrorPrefix = "error: ";
inline constexpr std::uint64_t kMaxClients = 20;
inline constexpr std::uint64_t kLogLimit = 10000;

struct OpenArgs {
  std::string kind;
  std::string url;
  std::string app;
  std::optional<std::uint32_t> schema;
};

// "error: " followed by the error's own text (a server that could not start).
std::string live_error_text(std::string_view error);

// The options every window's server starts with.
net::SessionThreadOptions window_server_options(const LiveRegistry& registry, std::string_view slug,
                                                std::uint32_t schema);

// Opens a connection for the calling window (an app window of the suite: the dispatcher's gate
// let it through, and its label is its key) and answers its id. A local open starts the window's
// server on first use (blocking). `runtime` is where the connection's poll will wait.
std::expected<ConnectionId, std::string> open_connection(
    LiveRegistry& registry, std::string_view label, const OpenArgs& args,
    const boost::asio::any_io_executor& runtime);

// Passes the batch's frames on, in order, under the connections lock.
std::expected<void, std::string> send_batch(LiveRegistry& registry, std::string_view label,
                                            std::optional<std::string_view> id_header,
                                            const std::optional<Bytes>& body);

// One long poll: the "gone" record for a connection that is not this window's.
boost::asio::awaitable<Bytes> receive(LiveRegistry& registry, std::string label, ConnectionId id);

// Forgets the window's own connection; another window's or an unknown id is left alone.
void close_page_connection(LiveRegistry& registry, std::string_view label, ConnectionId id);

}  // namespace live::page
