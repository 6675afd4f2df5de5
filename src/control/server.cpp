/*
 * Runs the control server on its own loop thread and keeps the token and the two session maps its
 * connections rely on. The constructor gives each connection to serve_control and posts the start
 * to the loop; shutdown stops the server, then joins the thread. The token and the sessions each
 * have their own mutex, so they can be used from threads other than the loop's.
 */
#include "control/server.h"

#include <sodium.h>

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

#include "control/connection.h"
#include "control/ids.h"

namespace control {
namespace {

// Makes room for one more entry under the cap by ending the least recently used one.
template <class Map>
void make_room(Map& sessions) {
  // Returning below the cap also means the map is not empty when the minimum is dereferenced. The
  // caller holds sessions_mutex_.
  if (sessions.size() < kMaxSessions) return;
  const auto oldest =
      std::ranges::min_element(sessions, {}, [](const auto& entry) { return entry.second; });
  sessions.erase(oldest);
}

}  // namespace

ControlServer::ControlServer(std::unique_ptr<net::IoThread> io,
                             boost::asio::ip::tcp::acceptor acceptor, std::string token, Hub hub,
                             std::shared_ptr<Replies> replies, std::chrono::milliseconds hub_wait)
    : hub_(std::move(hub)),
      replies_(std::move(replies)),
      hub_wait_(hub_wait),
      token_(std::move(token)),
      io_(std::move(io)) {
  // The handler captures this, so the loop must have ended before the members go; the destructor
  // sees to that through shutdown.
  server_ = net::Server::make(std::move(acceptor), kControlPolicy,
                              [this](net::Connection& c) { return serve_control(c, *this); });
  port_ = server_->port();
  // The posted task holds its own reference, which keeps the server alive until start has run.
  boost::asio::post(io_->executor(), [server = server_] { server->start(); });
}

ControlServer::~ControlServer() {
  shutdown();
}

void ControlServer::shutdown() {
  // The destructor may follow an explicit shutdown; the flag makes the second call do nothing, and
  // a concurrent call waits for the first to finish.
  std::call_once(shut_down_, [this] {
    server_->stop();
    // The loop ends once the stop has closed everything and each coroutine has ended.
    io_->join();
  });
}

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
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // An empty stored token matches nothing, not even an empty text.
  if (token_.empty() || presented.size() != token_.size()) return false;
  return sodium_memcmp(token_.data(), presented.data(), token_.size()) == 0;
}

std::string ControlServer::begin_mcp_session() {
  std::string id = new_session_id();
  std::lock_guard lock(sessions_mutex_);
  make_room(mcp_sessions_);
  mcp_sessions_.insert_or_assign(id, Clock::now());
  return id;
}

void ControlServer::enter_control_session(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  // A known name returns before make_room, so entering it again at the cap ends no other session.
  // Its time stays as it was; touch_session is what renews it.
  if (control_sessions_.contains(id)) return;
  make_room(control_sessions_);
  control_sessions_.emplace(id, Clock::now());
}

bool ControlServer::has_mcp_session(std::string_view id) const {
  std::lock_guard lock(sessions_mutex_);
  return mcp_sessions_.contains(id);
}

void ControlServer::touch_session(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  for (Sessions* sessions : {&mcp_sessions_, &control_sessions_})
    if (auto it = sessions->find(id); it != sessions->end()) it->second = Clock::now();
}

bool ControlServer::drop_mcp_session(std::string_view id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = mcp_sessions_.find(id);
  if (it == mcp_sessions_.end()) return false;
  mcp_sessions_.erase(it);
  return true;
}

bool ControlServer::drop_session(std::string_view id) {
  std::lock_guard lock(sessions_mutex_);
  // Stops at the first match, with MCP sessions searched first.
  for (Sessions* sessions : {&mcp_sessions_, &control_sessions_}) {
    if (auto it = sessions->find(id); it != sessions->end()) {
      sessions->erase(it);
      return true;
    }
  }
  return false;
}

void ControlServer::clear_sessions() {
  std::lock_guard lock(sessions_mutex_);
  mcp_sessions_.clear();
  control_sessions_.clear();
}

nlohmann::json control_server_info(const ControlServer& server) {
  const std::string port = std::to_string(server.port());
  return {{"running", true},
          {"url", "http://127.0.0.1:" + port + "/mcp"},
          {"port", server.port()},
          {"token", server.token()}};
}

}  // namespace control
