#pragma once

// The live side of a LAN connection: the WebSocket upgrade, then every binary message the peer
// sends, as frames for the session.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>

#include "live/net/lan_options.h"
#include "live/net/request_head.h"
#include "live/net/session_thread.h"
#include "net/server.h"

namespace live::net {

// The message and frame limit for a peer at `address`.
std::size_t ws_message_limit(const boost::asio::ip::address& address);

// Takes the connection over once its head asked for the live WebSocket; ends when the peer or the
// session ends the connection.
boost::asio::awaitable<void> serve_live_socket(::net::Connection& connection,
                                               const RequestHeader& request,
                                               const SessionThreadHandle& handle,
                                               const LanOptions& options);

}  // namespace live::net
