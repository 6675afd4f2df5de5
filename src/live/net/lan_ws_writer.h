#pragma once

// The writing side of a live LAN connection: what the session queues for the peer, in order.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "live/net/peer_outbound.h"
#include "live/net/replay_stream.h"
#include "net/outbound_queue.h"

namespace live::net {

using LanWebSocket = boost::beast::websocket::stream<ReplayStream>;

// Ends a peer that no longer takes what it is sent: a reset, so that neither side keeps the unsent
// bytes, and the reader's pending read fails.
void drop_peer(LanWebSocket& ws);

// Each item the server queues, until the queue ends or a write fails; a `Close` item is answered
// with a close frame and ends the writer. Each `Data` item is one binary message; what has
// gathered in the queue goes out in one write, within the write deadline.
boost::asio::awaitable<void> ws_send_loop(std::shared_ptr<LanWebSocket> ws,
                                          std::shared_ptr<::net::OutboundQueue<Outbound>> queue,
                                          ::net::OutboundLimits limits);

}  // namespace live::net
