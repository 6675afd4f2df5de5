#pragma once

// A page's connection to another host's session: the shell opens the WebSocket and passes frames
// both ways without reading them. One task per connection on the shared runtime; no reconnect.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "live/msg/bytes.h"
#include "live/net/connection_event.h"
#include "live/net/live_socket.h"
#include "net/outbound_queue.h"

namespace live::net {

inline constexpr std::chrono::seconds kJoinConnectLimit{10};
inline constexpr std::string_view kJoinTimedOut = "connect: timed out";
inline constexpr std::string_view kJoinConnectPrefix = "connect: ";
inline constexpr std::string_view kJoinClosed = "closed";
inline constexpr std::uint16_t kCloseNoCode = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;

// The page's side of a join connection's outgoing queue: frames to send, in order, from any
// thread, never waiting. Copies share one queue; when the last copy goes the queue ends, after
// every frame sent before, and the connection closes its WebSocket.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  void send(Bytes frame) const;

 private:
  friend struct OutgoingQueue make_outgoing_queue(const boost::asio::any_io_executor& executor,
                                                  std::size_t max_bytes);
  struct End;
  std::shared_ptr<::net::OutboundQueue<Bytes>> channel_;
  std::shared_ptr<End> end_;
};

struct OutgoingQueue {
  OutgoingSender sender;
  std::shared_ptr<::net::OutboundQueue<Bytes>> channel;  // the connection task's end
};

// Past `max_bytes` waiting (the host reads too slowly) the connection ends as on a failed write.
OutgoingQueue make_outgoing_queue(const boost::asio::any_io_executor& executor,
                                  std::size_t max_bytes = ::net::kPeerQueueBytes);

struct JoinOptions {
  std::chrono::steady_clock::duration connect_limit = kJoinConnectLimit;
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: the system's roots
  // The page's frames waiting for the host, and how long one may take to go out.
  ::net::OutboundLimits outbound;
};

// The connection task: connect (bounded), `Opened`, then frames both ways until either side ends.
// Every end but the page's own close queues exactly one `Closed`. Run it on a strand.
boost::asio::awaitable<void> run_join_connection(
    std::string url, EventSink events, std::shared_ptr<::net::OutboundQueue<Bytes>> outgoing,
    JoinOptions options = {});

// Starts the task on its own strand of `executor`; nothing waits on it.
void start_join_connection(const boost::asio::any_io_executor& executor, std::string url,
                           EventSink events, std::shared_ptr<::net::OutboundQueue<Bytes>> outgoing,
                           JoinOptions options = {});

// What `qm_live_open` does for a join: checks the address against the join rules with the site's
// base URL as it stands now and, when it passes, starts the task. Gives the page's sender of
// outgoing frames (dropping every copy closes the socket), or none for an address that is not a
// live session's.
std::optional<std::function<void(Bytes)>> open_join_connection(
    const boost::asio::any_io_executor& executor, const std::string& url,
    std::string_view site_base, EventSink events, JoinOptions options = {});

}  // namespace live::net
