#pragma once

// The session's LAN port: every connection is one HTTP/1.1 exchange, either the live WebSocket
// ("/live" with an upgrade) or one file of the site folder. Runs on the session server's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "live/net/server.h"
#include "net/outbound_queue.h"

namespace live::net {

// WebSocket limits by where the peer is: the host's own machine may send whole large states.
inline constexpr std::size_t kLoopbackMessageLimit = 0x10000000;  // 268,435,456
inline constexpr std::size_t kLanMessageLimit = 0x110000;         // 1,114,112
inline constexpr std::size_t kWsWriteBuffer = 131072;

struct LanOptions {
  // Each read of a request head must bring data within this.
  std::chrono::steady_clock::duration head_read_limit = std::chrono::seconds(10);
  // Anyone on the network can reach the port: the whole head must arrive within this (room for
  // many slow reads), so a trickling client cannot hold a connection for ever.
  std::chrono::steady_clock::duration head_total_limit = std::chrono::seconds(120);
  // Connections beyond this many are closed at once.
  std::size_t max_connections = 128;
  // Connections from one peer address beyond this many are closed at once, so one machine cannot
  // take every place; a full session's members may still all come from one machine.
  std::size_t max_per_address = 32;
  // A file answer must have been written whole within this, or the connection is closed.
  std::chrono::steady_clock::duration answer_limit = std::chrono::seconds(120);
  // How long a WebSocket handshake (opening or closing) may take.
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
  // The pause before accepting again when the system is out of descriptors, buffers or memory.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
  // Where files are read: the file server's own few threads, never the pages' blocking pool, so
  // network peers cannot make a page's own work wait. None: `lan_acceptor` makes them.
  std::shared_ptr<boost::asio::thread_pool> readers;
  // What may wait for one live peer, how long one write may take, and how long a live socket may
  // stay silent (a ping goes out halfway).
  ::net::OutboundLimits outbound;
  std::chrono::milliseconds idle_limit = ::net::kLiveIdleLimit;
};

// How many threads read files for every LAN port of the process.
inline constexpr std::size_t kLanReaderThreads = 2;

// The message and frame limit for a peer at `address`.
std::size_t ws_message_limit(const boost::asio::ip::address& address);

// The accept loop; it ends only when the server's runtime drops it.
boost::asio::awaitable<void> accept_lan_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                    ServerHandle handle, LanOptions options = {});

// What `ServerOptions::accept_lan` takes. Every server it starts shares the one set of readers.
LanAcceptor lan_acceptor(LanOptions options = {});

}  // namespace live::net
