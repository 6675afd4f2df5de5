#pragma once

// The limits of the session's LAN port and of its connections, in one place.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "net/outbound_queue.h"

namespace live::net {

// WebSocket limits by where the peer is: the host's own machine may send whole large states.
inline constexpr std::size_t kLoopbackMessageLimit = 0x10000000;  // 268,435,456
inline constexpr std::size_t kLanMessageLimit = 0x110000;         // 1,114,112
inline constexpr std::size_t kWsWriteBuffer = 131072;

// How many threads read files for every LAN port of the process.
inline constexpr std::size_t kLanReaderThreads = 2;

struct LanOptions {
  // Anyone on the network can reach the port: the whole head must arrive within this, so a
  // trickling client cannot hold a connection for ever.
  std::chrono::steady_clock::duration head_total_limit = std::chrono::seconds(120);
  // ...and each piece of it within this, so a peer that goes silent is not held that long.
  std::chrono::steady_clock::duration head_read_limit = std::chrono::seconds(10);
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

}  // namespace live::net
