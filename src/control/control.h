#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/hand_over.h"

namespace control {

class ControlServer;

inline constexpr std::uint16_t kFirstPort = 47615;
inline constexpr int kPortCount = 20;
inline constexpr std::string_view kNoFreePort = "no free port near 47615";
inline constexpr std::string_view kHubNotListening = "Orvane's hub is not listening";

struct ControlOptions {
  std::uint16_t first_port = kFirstPort;  // tried in turn, kPortCount of them
  std::chrono::milliseconds hub_wait = kHubWait;
};

// The local control server's state: the token (in memory only), the running server, the requests
// waiting for the hub and their counter. Empty until the hub first starts the server.
//
// Lock order: the server lock before the token lock (start), and before the running server's
// token or sessions lock, one at a time. Request threads take those one at a time and never
// together, so no cycle exists.
class Control {
 public:
  explicit Control(ControlOptions options = {});
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The running server's information; a server already running is answered as it is.
  std::expected<nlohmann::json, std::string> start(Hub hub);
  // Closes the port and every connection, and returns once all that served them has ended.
  void stop();
  // The running server's information, or {"running": false}.
  nlohmann::json server();
  // Replaces the token (also in a running server, whose sessions all end) and answers it.
  std::string new_token();
  // The hub's reply to request `id`; missing: the hub has no listener.
  void reply(std::uint64_t id, std::optional<nlohmann::json> answer, bool missing);
  // Whether a session of the running server had that id and was removed.
  bool drop_session(std::string_view id);

  const std::shared_ptr<Replies>& replies() const { return replies_; }

 private:
  const ControlOptions options_;
  std::mutex token_mutex_;
  std::optional<std::string> token_;
  std::mutex server_mutex_;
  std::shared_ptr<ControlServer> server_;
  const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
};

}  // namespace control
