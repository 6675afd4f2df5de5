#pragma once

// An outbound queue for a transport whose writer runs on the server's own thread (a LAN
// WebSocket connection): the sink goes into `command::Open`, the writer reads the channel.
//
//   auto pipe = make_outbound_pipe(co_await asio::this_coro::executor);
//   handle.commands.send(command::Open{pipe.sink, "lan", id, false});
//   for (;;) {
//     auto [ec, item] = co_await pipe.channel->async_receive(asio::as_tuple(asio::use_awaitable));
//     if (ec) break;  // the server has forgotten the connection: the queue has ended
//     ... outbound::Data -> one binary message; outbound::Close -> a close with its reason
//   }
//
// The queue is unbounded and keeps order: items the writer has not taken yet are delivered before
// the end, which comes as the error `boost::asio::error::eof`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "live/session/action_executor.h"

namespace live::net {

using OutboundChannel =
    boost::asio::experimental::channel<void(boost::system::error_code, Outbound)>;

struct OutboundPipe {
  OutboundSink sink;
  std::shared_ptr<OutboundChannel> channel;
};

// Both ends live on `executor`, which must be the server's own (the channel is not thread-safe).
OutboundPipe make_outbound_pipe(const boost::asio::any_io_executor& executor);

}  // namespace live::net
