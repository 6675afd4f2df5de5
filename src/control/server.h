#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/hub_outcome.h"
#include "control/listener.h"

namespace control {

// Initializes beyond this many sessions (of either kind) first end the least recently used one.
inline constexpr std::size_t kMaxSessions = 32;

// One running server: shared by the control state, the accept thread and every request thread in
// flight, so its socket, token copy and sessions outlive a stop until the last of them lets go.
class ControlServer {
 public:
  ControlServer(std::unique_ptr<Listener> listener, std::string token, Forward forward);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  Listener& listener() { return *listener_; }
  std::uint16_t port() const { return port_; }
  // Hands a message to the hub; stands for the application in the request threads.
  const Forward& forward() const { return forward_; }

  std::string token() const;
  void set_token(std::string token);
  // Constant time in the stored token's length: where the texts differ does not show.
  bool token_matches(std::string_view presented) const;

  // A new MCP session, used now; at kMaxSessions or more the least recently used goes first.
  std::string begin_mcp_session();
  // Enters a "/control" session when it is not there yet.
  void enter_session(const std::string& id);
  bool has_session(const std::string& id) const;
  // Marks a session used now, only when it is still there.
  void touch_session(const std::string& id);
  bool drop_mcp_session(std::string_view id);
  void clear_sessions();
  std::size_t session_count() const;

 private:
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<Listener> listener_;
  const std::uint16_t port_;
  const Forward forward_;
  mutable std::mutex token_mutex_;
  std::string token_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, Clock::time_point, std::less<>> sessions_;
};

// {"port", "running": true, "token", "url"} of a running server.
nlohmann::json control_server_info(const ControlServer& server);

}  // namespace control
