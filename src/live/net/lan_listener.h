#pragma once

// The session's LAN port: every connection is one HTTP/1.1 exchange, either the live WebSocket
// ("/live" with an upgrade, lan_websocket.h) or one file of the site folder (lan_file_answer.h).
// Runs on the session server's thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "live/net/lan_options.h"
#include "live/net/lan_websocket.h"
#include "live/net/session_thread.h"

namespace live::net {

// The accept loop; it ends only when the server's runtime drops it.
boost::asio::awaitable<void> accept_lan_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                    SessionThreadHandle handle,
                                                    LanOptions options = {});

// What `SessionThreadOptions::accept_lan` takes. Every server it starts shares the one set of
// readers.
LanAcceptor lan_acceptor(LanOptions options = {});

}  // namespace live::net
