#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "control/hand_over.h"
#include "net/awaited_byte_budget.h"
#include "net/io_thread.h"
#include "net/server.h"

namespace control {

// Each kind of session (MCP ids, "/control" names) is capped at this many: a new one beyond it
// first ends the least recently used one of its kind.
inline constexpr std::size_t kMaxSessions = 32;

// The bytes the server holds for request bodies and answers at once, across its connections.
inline constexpr std::size_t kBytesInFlight = 32 * 1024 * 1024;

// One running server: its own loop thread, the listening socket and connections served there,
// the token copy and the sessions. Shared by the control state and the connections in flight.
class ControlServer {
 public:
  // Serves `acceptor` (opened on `io`'s executor) from now on.
  ControlServer(std::unique_ptr<net::IoThread> io, boost::asio::ip::tcp::acceptor acceptor,
                std::string token, Hub hub, std::shared_ptr<Replies> replies,
                std::chrono::milliseconds hub_wait);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Closes the listening socket and every connection, and waits until all that served them has
  // ended. Any thread but the server's own.
  void shutdown();

  std::string token() const;
  void set_token(std::string token);
  // Constant time in the stored token's length: where the texts differ does not show.
  bool token_matches(std::string_view presented) const;

  // A new MCP session, used now; at kMaxSessions MCP sessions the least recently used goes first.
  std::string begin_mcp_session();
  // Enters a "/control" session when it is not there yet, within its own cap.
  void enter_control_session(const std::string& id);
  bool has_mcp_session(std::string_view id) const;
  // Marks a session of either kind used now, only when it is still there.
  void touch_session(const std::string& id);
  // Removes an MCP session (a DELETE on "/mcp" ends no "/control" session).
  bool drop_mcp_session(std::string_view id);
  // Removes a session of either kind.
  bool drop_session(std::string_view id);
  void clear_sessions();

  // For the connections, on the server's executor.
  net::AwaitedByteBudget& budget() { return budget_; }
  const Hub& hub() const { return hub_; }
  const std::shared_ptr<Replies>& replies() const { return replies_; }
  std::chrono::milliseconds hub_wait() const { return hub_wait_; }

 private:
  using Clock = std::chrono::steady_clock;
  using Sessions = std::map<std::string, Clock::time_point, std::less<>>;

  const Hub hub_;
  const std::shared_ptr<Replies> replies_;
  const std::chrono::milliseconds hub_wait_;
  net::AwaitedByteBudget budget_{kBytesInFlight};
  mutable std::mutex token_mutex_;
  std::string token_;
  mutable std::mutex sessions_mutex_;
  Sessions mcp_sessions_;
  Sessions control_sessions_;
  std::uint16_t port_ = 0;
  // Last: the loop stops before what it reaches goes.
  std::unique_ptr<net::IoThread> io_;
  std::shared_ptr<net::Server> server_;
  std::once_flag shut_down_;
};

// {"port", "running": true, "token", "url"} of a running server.
nlohmann::json control_server_info(const ControlServer& server);

}  // namespace control
