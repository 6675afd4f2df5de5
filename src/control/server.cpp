#include "control/server.h"

#include <sodium.h>

#include <algorithm>

#include "control/ids.h"

namespace control {

ControlServer::ControlServer(std::unique_ptr<Listener> listener, std::string token, Forward forward)
    : listener_(std::move(listener)),
      port_(listener_->port()),
      forward_(std::move(forward)),
      token_(std::move(token)) {}

std::string ControlServer::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

void ControlServer::set_token(std::string token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

bool ControlServer::token_matches(std::string_view presented) const {
  std::lock_guard lock(token_mutex_);
  if (token_.empty() || presented.size() != token_.size()) return false;
  return sodium_memcmp(token_.data(), presented.data(), token_.size()) == 0;
}

std::string ControlServer::begin_mcp_session() {
  std::string id = new_session_id();
  std::lock_guard lock(sessions_mutex_);
  if (sessions_.size() >= kMaxSessions) {
    const auto oldest =
        std::ranges::min_element(sessions_, {}, [](const auto& entry) { return entry.second; });
    sessions_.erase(oldest);
  }
  sessions_.insert_or_assign(id, Clock::now());
  return id;
}

void ControlServer::enter_session(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.try_emplace(id, Clock::now());
}

bool ControlServer::has_session(const std::string& id) const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.contains(id);
}

void ControlServer::touch_session(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second = Clock::now();
}

bool ControlServer::drop_mcp_session(std::string_view id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

void ControlServer::clear_sessions() {
  std::lock_guard lock(sessions_mutex_);
  sessions_.clear();
}

std::size_t ControlServer::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

nlohmann::json control_server_info(const ControlServer& server) {
  const std::string port = std::to_string(server.port());
  return {{"running", true},
          {"url", "http://127.0.0.1:" + port + "/mcp"},
          {"port", server.port()},
          {"token", server.token()}};
}

}  // namespace control
