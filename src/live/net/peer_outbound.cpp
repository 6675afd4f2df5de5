/*
 * Builds the queue between the session server and a transport's writer, with the sink pushing and
 * finishing the same queue that the writer drains.
 */
#include "live/net/peer_outbound.h"

#include "live/net/session_thread.h"

namespace live::net {

std::size_t outbound_weight(const Outbound& item) {
  if (const auto* data = std::get_if<outbound::Data>(&item)) return data->bytes.size();
  // Anything other than Data must be a Close here: std::get throws on another alternative.
  return std::get<outbound::Close>(item).reason.size();
}

PeerOutbound make_peer_outbound(const boost::asio::any_io_executor& executor,
                                std::size_t max_bytes) {
  auto queue = ::net::OutboundQueue<Outbound>::create(executor, max_bytes, outbound_weight);
  auto sink = sink_with_end([queue](Outbound item) { queue->push(std::move(item)); },
                            [queue] { queue->finish(); });
  return {std::move(sink), std::move(queue)};
}

}  // namespace live::net
