#include "live/net/outbound_pipe.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "live/net/server.h"

namespace live::net {

// Items beyond the buffer wait as pending sends, so a slow peer never makes the server wait.
constexpr std::size_t kOutboundBuffer = 64;

OutboundPipe make_outbound_pipe(const boost::asio::any_io_executor& executor) {
  auto channel = std::make_shared<OutboundChannel>(executor, kOutboundBuffer);
  // Closing the channel would discard what is still buffered (a close item among it), so the end
  // travels as the last message instead.
  auto sink = sink_with_end(
      [channel](Outbound item) {
        channel->async_send(boost::system::error_code{}, std::move(item), boost::asio::detached);
      },
      [channel] {
        channel->async_send(boost::asio::error::eof, Outbound{}, boost::asio::detached);
      });
  return {std::move(sink), std::move(channel)};
}

}  // namespace live::net
