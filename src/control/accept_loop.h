#pragma once

#include <chrono>
#include <memory>

#include "util/unique_fd.h"

namespace control {

class ControlServer;

// Bounds that keep local peers from piling up stalled requests or threads.
inline constexpr int kMaxConnections = 64;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::chrono::seconds kHeadTime{10};  // also the idle time between requests
inline constexpr std::chrono::seconds kBodyTime{30};
inline constexpr std::chrono::seconds kWriteTime{30};

// The body of the accept thread: hands each connection to a detached thread of its own, until the
// server's listener is stopped. Never throws.
void control_accept_loop(std::shared_ptr<ControlServer> server);

// Serves the requests of one connection in turn (keep-alive), each through
// handle_control_request. Never throws.
void serve_connection(util::UniqueFd socket, std::shared_ptr<ControlServer> server);

}  // namespace control
