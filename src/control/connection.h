#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "net/server.h"

namespace control {

class ControlServer;

// Every peer of the control port is on this machine and shares one address, so the cap per
// address is the server's. Only a peer that has shown the token is never closed to make room.
inline constexpr net::ServerPolicy kControlPolicy{
    .max_connections = 64,
    .max_per_address = 64,
    .header_limit = net::kMaxHeadBytes,
    .head_time = std::chrono::seconds(10),
    .idle_time = std::chrono::seconds(10),
    .body_time = std::chrono::seconds(30),
    .write_time = std::chrono::seconds(30),
    .accept_backoff = std::chrono::milliseconds(100),
    .kept_from = net::Shown::token,
};

// After an answer given before the body was read, what the peer still sends is drained for this
// long and up to this much, so the answer is read rather than lost to a reset. A peer without
// the token gets the short one.
inline constexpr std::chrono::milliseconds kLingerWithToken{2000};
inline constexpr std::chrono::milliseconds kLingerWithoutToken{500};
inline constexpr std::size_t kLingerBytesWithoutToken = 64 * 1024;

// Serves the requests of one connection in turn (keep-alive): each head is checked as soon as it
// is complete, a body is read only for a request that passed those checks, and the message goes
// to the hub. Throws only on cancellation (the connection ends).
boost::asio::awaitable<void> serve_control(net::Connection& connection, ControlServer& server);

}  // namespace control
