#pragma once

// The outbound queue of a transport whose writer runs on the server's own thread (a LAN WebSocket
// connection, a relay peer): the sink goes into `command::Open`, the writer takes the items.
//
//   auto outbound = make_peer_outbound(executor, limits.max_bytes);
//   handle.commands.send(command::Open{outbound.sink, "lan", id, false});
//   while (auto item = co_await outbound.queue->next()) {
//     ... outbound::Data -> one binary message; outbound::Close -> a close with its reason
//   }
//   if (outbound.queue->overflowed()) ... the peer is too slow: drop the connection
//
// Items keep their order; the end (the server has forgotten the connection) comes after every
// item queued before it.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "live/session/action_executor.h"
#include "net/outbound_queue.h"

namespace live::net {

struct PeerOutbound {
  OutboundSink sink;
  std::shared_ptr<::net::OutboundQueue<Outbound>> queue;
};

// The bytes an item holds, as the queue's bound counts them.
std::size_t outbound_weight(const Outbound& item);

PeerOutbound make_peer_outbound(const boost::asio::any_io_executor& executor,
                                std::size_t max_bytes);

}  // namespace live::net
